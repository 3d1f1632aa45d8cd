"""Memory stays flat over tens of thousands of handler calls, and the cycles
that a host builds through the captured values are collected.

A leaked container shows in the number of objects that the garbage collector
tracks; a leaked text, number or buffer shows in tracemalloc's traced size.
Most runs replace the framework's redirect, url_for and jsonify, the clock and
the request proxies with cheap stand-ins, so that tens of thousands of calls
take a second or two and what is measured is the module's own work; the
success paths also run with the real ones.
"""

import contextlib
import gc
import sys
import tracemalloc
import uuid as std_uuid
import weakref

import flask
import pytest

import sso
from tests.support import TOKEN_OPERATIONS, ShortTokenNames, TruthRaises

from .cases import CALLBACK_ERRORS, FAILURES, SUCCESS, cheapen, plain_request, prepare, request_context
from .light import APP_NAME, HOME_PATH, PROVIDER_URL, REFRESH_PATH, Objects, RoleManager, TokenManager

CALLS = 20_000
REAL_CALLS = 10_000
WARM_UP = 200

# Enough slack for the interpreter's own caches, far below one object per call.
OBJECT_SLACK = 50
TRACED_SLACK = 16 * 1024  # bytes

FAILING = {name: FAILURES[name] for name in (
    "provider-origin-raises",
    "refresh-signed-out-next-point",
    "refresh-url-for-fails",
    "refresh-set-access-raises",
    "refresh-parse-three",
    "refresh-parse-iteration-raises",
    "callback-set-refresh-raises",
    "callback-pair-three",
    "callback-uuid-other-error",
    "debug-access-five",
    "logout-remove-raises",
)}
CASES = {**SUCCESS, **CALLBACK_ERRORS, **FAILING}


@contextlib.contextmanager
def serving(case, monkeypatch, real=False):
    """Gives the case's one-call function inside its request context; unless
    `real`, with the framework, the clock and the request proxies replaced."""
    if not real:
        cheapen(monkeypatch)
    setup, path, once, _ = prepare(case, monkeypatch)
    with request_context(setup, path):
        if not real:
            plain_request(monkeypatch)
        yield once


def calls(once, count):
    for _ in range(count):
        once()


GC_CASES = [pytest.param(case, False, CALLS, id=name) for name, case in CASES.items()]
GC_CASES += [pytest.param(case, True, REAL_CALLS, id=name + "-real") for name, case in SUCCESS.items()]


@pytest.mark.parametrize("case, real, count", GC_CASES)
def test_gc_tracked_objects_stay_flat(case, real, count, monkeypatch):
    with serving(case, monkeypatch, real) as once:
        calls(once, WARM_UP)
        gc.collect()
        before = len(gc.get_objects())
        calls(once, count)
        gc.collect()
        after = len(gc.get_objects())
    assert after - before < OBJECT_SLACK, (before, after)


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_traced_memory_stays_flat(case, monkeypatch):
    with serving(case, monkeypatch) as once:
        calls(once, WARM_UP)
        tracemalloc.start()
        try:
            calls(once, WARM_UP)
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            calls(once, CALLS)
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
    assert after - before < TRACED_SLACK, (before, after)


# -- cycles through the captured values ---------------------------------------


def host_with_cycle(make_token_manager, debug=True):
    """An app whose token manager holds the app; the app holds the handlers,
    and the handlers hold the token manager."""
    objects = Objects()
    token_manager = make_token_manager(objects)
    role_manager = RoleManager(objects)
    app = flask.Flask(__name__)
    app.testing = True
    app.register_blueprint(sso.QorSsoFlask.get_sso_blueprint(
        home_path=HOME_PATH, token_manager=token_manager, refresh_path=REFRESH_PATH,
        role_manager=role_manager, matrix_manager=None, app_name=APP_NAME,
        sso_provider_url=PROVIDER_URL, debug=debug))
    token_manager.app = app
    role_manager.app = app
    return app, token_manager, role_manager


def token_manager_class(objects):
    """A class, as the annotations have it, whose operations are class methods."""
    instance = TokenManager(objects)

    class Tokens(ShortTokenNames):
        pass

    for name in TOKEN_OPERATIONS:
        setattr(Tokens, name, staticmethod(getattr(instance, name)))
    return Tokens


@pytest.mark.parametrize("make_token_manager", [token_manager_class, TokenManager], ids=["class", "instance"])
def test_cycle_through_captured_values_is_collected(make_token_manager):
    app, token_manager, role_manager = host_with_cycle(make_token_manager)
    client = app.test_client()
    for path in ("/provider?state=s", "/refresh?next=", "/callback?user=a&token=" + str(std_uuid.uuid1()),
                 "/logout", "/debug"):
        assert client.get(path).status_code in (200, 302)
    handlers = [weakref.ref(app.view_functions["sso." + name])
                for name in ("provider", "refresh", "callback", "logout", "debug")]
    get_sso_url = weakref.ref(app.view_functions["sso.refresh"].__closure__[1].cell_contents)
    refs = [weakref.ref(token_manager), weakref.ref(role_manager), weakref.ref(app), get_sso_url, *handlers]
    del app, token_manager, role_manager, client
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


def test_blueprint_dropped_unregistered_is_collected():
    objects = Objects()
    tokens = TokenManager(objects)
    blueprint = sso.QorSsoFlask.get_sso_blueprint(HOME_PATH, tokens, REFRESH_PATH, RoleManager(objects), None,
                                                  debug=True)
    tokens.blueprint = blueprint  # blueprint -> handlers -> tokens -> blueprint
    refs = [weakref.ref(tokens), weakref.ref(blueprint)]
    del tokens, blueprint
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


@pytest.mark.parametrize("debug", [True, False, TruthRaises()], ids=["debug", "no-debug", "truth-raises"])
def test_factory_calls_leave_nothing_behind(debug):
    objects = Objects()
    tokens, roles = TokenManager(objects), RoleManager(objects)

    def build(count):
        for _ in range(count):
            try:
                sso.QorSsoFlask.get_sso_blueprint(HOME_PATH, tokens, REFRESH_PATH, roles, None, debug=debug)
            except RuntimeError:
                pass

    build(50)
    gc.collect()
    before = len(gc.get_objects())
    counts = [sys.getrefcount(value) for value in (tokens, roles, HOME_PATH, REFRESH_PATH)]
    build(2000)
    gc.collect()
    assert len(gc.get_objects()) - before < OBJECT_SLACK
    assert [sys.getrefcount(value) for value in (tokens, roles, HOME_PATH, REFRESH_PATH)] == counts
