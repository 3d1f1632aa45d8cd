"""Hostile states that a host can reach end in exceptions, never in a crash or
a leak: an emptied or rebound captured cell, and a collaborator that calls
back into the module until the interpreter's recursion limit."""

import functools
import sys
import types

import pytest

import sso

from .light import Setup, fresh_token, refcounts


@pytest.mark.parametrize("route", ["provider", "refresh", "callback", "logout", "debug"])
def test_emptied_captured_cells_raise_name_error(route):
    setup = Setup()
    handler = setup.handler(route)
    cells = handler.__closure__
    saved = [cell.cell_contents for cell in cells]
    tracked = {"value %d" % i: value for i, value in enumerate(saved) if value is not None}
    try:
        for cell in cells:
            del cell.cell_contents
        # A well-formed, fresh token, so that "/callback" gets as far as its captured values.
        with setup.app.test_request_context("/%s?state=s&user=u&token=%s" % (route, fresh_token())):
            before = refcounts(tracked)
            for _ in range(500):
                with pytest.raises(NameError, match="free variable"):
                    handler()
            assert refcounts(tracked) == before
    finally:
        for cell, value in zip(cells, saved):
            cell.cell_contents = value


def call_back_from_python(setup, get_sso_url, monkeypatch):
    setup.tokens.effects["get_origin_fqdn"] = lambda: get_sso_url("again")


def call_back_through_c_alone(setup, get_sso_url, monkeypatch):
    # functools.partial takes no recursion guard of its own: only the module's
    # entry counts the depth.
    monkeypatch.setattr(sso, "json", types.SimpleNamespace(dumps=functools.partial(get_sso_url)))


@pytest.mark.parametrize("call_back", [call_back_from_python, call_back_through_c_alone])
def test_collaborator_calling_back_stops_at_the_recursion_limit(call_back, monkeypatch):
    setup = Setup()
    get_sso_url = setup.handler("refresh").__closure__[1].cell_contents
    call_back(setup, get_sso_url, monkeypatch)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        with setup.app.test_request_context("/refresh"):
            for _ in range(20):
                with pytest.raises(RecursionError):
                    get_sso_url("first")
    finally:
        sys.setrecursionlimit(limit)
    setup.tokens.effects.clear()
    monkeypatch.undo()
    with setup.app.test_request_context("/refresh"):
        assert get_sso_url("home").endswith("&callback=https://app.example")
