"""Reference counts stay put over thousands of requests.

Each case runs a handler many times inside one prepared request context, so
the query values and cookies are the same objects at every call, and the
collaborators answer the same fixed objects. A reference that the module keeps
(or drops too often) on any path shows as a count that moves with the number
of calls.
"""

import sys

import pytest

from .cases import CALLBACK_ERRORS, CALLS, FAILURES, SUCCESS, WARM_UP, run_case
from .light import Setup, fresh, refcounts


def assert_flat(before, after):
    moved = {name: (before[name], after[name]) for name in before if before[name] != after[name]}
    assert not moved, "reference counts moved over %d calls: %r" % (CALLS, moved)


@pytest.mark.parametrize("case", SUCCESS.values(), ids=SUCCESS.keys())
def test_success_paths_keep_counts(case, monkeypatch):
    before, after, result = run_case(case, monkeypatch)
    assert_flat(before, after)
    assert result.status_code == case[-1]
    # Nothing but the caller (and getrefcount's argument) holds the answer.
    assert sys.getrefcount(result) == 2


@pytest.mark.parametrize("case", CALLBACK_ERRORS.values(), ids=CALLBACK_ERRORS.keys())
def test_callback_error_answers_keep_counts(case, monkeypatch):
    before, after, result = run_case(case, monkeypatch)
    assert_flat(before, after)
    assert result == case[-1]


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_failures_keep_counts(case, monkeypatch):
    before, after, _ = run_case(case, monkeypatch)
    assert_flat(before, after)


# -- get_sso_url and the native callables themselves --------------------------


class NotJson:
    pass


GET_SSO_URL_CALLS = {
    "positional": (lambda v: ((v["point"],), {}), None),
    "keywords": (lambda v: ((v["point"],), {"a": v["value"], "next": v["value"]}), None),
    "next-point-by-keyword": (lambda v: ((), {"next_point": v["point"], "a": v["value"]}), None),
    "double-star-dict": (lambda v: ((v["point"],), v["mapping"]), None),
    "missing-next-point": (lambda v: ((), {"a": v["value"]}), TypeError),
    "next-point-twice": (lambda v: ((v["point"],), {"next_point": v["value"]}), TypeError),
    "two-positional": (lambda v: ((v["point"], v["value"]), {}), TypeError),
    "not-json": (lambda v: ((v["point"],), {"a": v["not_json"]}), TypeError),
    "self-containing": (lambda v: ((v["point"],), {"a": v["loop"]}), ValueError),
}


@pytest.mark.parametrize("make_args, expected", GET_SSO_URL_CALLS.values(), ids=GET_SSO_URL_CALLS.keys())
def test_get_sso_url_calls_keep_counts(make_args, expected):
    setup = Setup()
    get_sso_url = setup.handler("refresh").__closure__[1].cell_contents
    loop = []
    loop.append(loop)
    values = {"point": fresh("home"), "value": fresh("v"), "mapping": {"a": fresh("b"), "next": fresh("c")},
              "not_json": NotJson(), "loop": loop}
    args, kwargs = make_args(values)
    tracked = setup.tracked()
    tracked.update(values, args=args, kwargs=kwargs, get_sso_url=get_sso_url)
    tracked.update({"kwarg " + key: value for key, value in kwargs.items()})
    mapping_before = dict(values["mapping"])

    def once():
        if expected is None:
            return get_sso_url(*args, **kwargs)
        try:
            get_sso_url(*args, **kwargs)
        except expected:
            return None
        pytest.fail("no %s" % expected.__name__)

    with setup.app.test_request_context("/"):
        for _ in range(WARM_UP):
            once()
        before = refcounts(tracked)
        for _ in range(CALLS):
            url = once()
        after = refcounts(tracked)
    assert_flat(before, after)
    assert values["mapping"] == mapping_before
    if expected is None:
        assert url.startswith(setup.tracked()["provider_url"] + "?state=")
        assert sys.getrefcount(url) == 2


ATTRIBUTES = ["__name__", "__qualname__", "__module__", "__globals__", "__doc__", "__defaults__",
              "__kwdefaults__", "__annotations__", "__closure__", "__dict__", "__signature__"]


@pytest.mark.parametrize("name", ["provider", "refresh", "callback", "logout", "debug", "get_sso_url"])
def test_native_function_attributes_and_binding_errors_keep_counts(name):
    setup = Setup()
    refresh = setup.handler("refresh")
    function = refresh.__closure__[1].cell_contents if name == "get_sso_url" else setup.handler(name)
    cells = function.__closure__
    tracked = {"function": function, "cells": cells}
    tracked.update({"cell %d" % i: cell for i, cell in enumerate(cells)})
    tracked.update({"captured %d" % i: cell.cell_contents for i, cell in enumerate(cells)})
    tracked.update({name: getattr(function, name) for name in ATTRIBUTES if name != "__signature__"})
    stray = fresh("stray")
    tracked["stray"] = stray

    if name == "get_sso_url":
        wrong = [((), {}), ((stray, stray), {}), ((stray,), {"next_point": stray}), ((), {"stray": stray})]
    else:
        wrong = [((stray,), {}), ((), {"stray": stray}), ((stray, stray), {"stray": stray})]

    def once():
        for attribute in ATTRIBUTES:
            getattr(function, attribute)
        for args, kwargs in wrong:
            try:
                function(*args, **kwargs)
            except TypeError:
                pass
            else:
                pytest.fail("binding accepted %r %r" % (args, kwargs))

    for _ in range(WARM_UP):
        once()
    before = refcounts(tracked)
    for _ in range(CALLS):
        once()
    after = refcounts(tracked)
    assert_flat(before, after)
