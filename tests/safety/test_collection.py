"""What a Python function of this module would see when the world changes
under it mid-call: a collection that runs a finalizer at an allocation, a
captured cell rebound by a collaborator, a caller running under other
builtins, a first import that fails part-way. Each case runs on the native
module and on its Python twin, which must agree.

The collection cases run in a fresh interpreter with PYTHONMALLOC=debug, which
fills freed memory with a pattern, so that a reference the module failed to
hold shows as a crash or a wrong object instead of passing by luck.
"""

import builtins
import os
import subprocess
import sys
import textwrap

import flask
import pytest

import sso
from tests.support import CAPTURED
from tests.twin import sso_twin

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULES = {"native": sso, "twin": sso_twin}

# A finalizer on cyclic garbage that re-arms itself, with the collector at its
# most eager: nearly every allocation of a tracked object collects, and every
# collection runs `action`, which drops or rebinds what the module may hold.
ARMED_FINALIZER = """
import gc

class Trigger:
    active = True

    def __init__(self, action):
        self.action = action
        self.cycle = self

    def __del__(self):
        if Trigger.active:
            self.action()
            Trigger(self.action)

def arm(action):
    Trigger(action)
    gc.set_threshold(1)

def disarm():
    Trigger.active = False
    gc.set_threshold(700, 10, 10)
"""

FACTORY_ARGUMENTS = """
def build():
    return module.QorSsoFlask.get_sso_blueprint(
        home_path="/", token_manager=object(), refresh_path="/sso/refresh",
        role_manager=object(), matrix_manager=None, app_name="app",
        sso_provider_url="https://sso.example/login", debug=True)

def handlers(blueprint):
    app = flask.Flask("collection")
    app.register_blueprint(blueprint)
    return {name: view for name, view in app.view_functions.items() if name.startswith("sso.")}
"""

# name: script body; `module` is the module under test, the script prints "ok".
COLLECTION_SCRIPTS = {
    # __module__ of a new function is the namespace's __name__ as it was read,
    # even when a finalizer rebinds it while the function is allocated.
    "function module name": """
import itertools
counter = itertools.count()
def rebind():
    module.__dict__["__name__"] = "module-name-%d" % next(counter)

arm(rebind)
made = []
for _ in range(300):
    made.extend(handlers(build()).values())
disarm()
assert next(counter) > 100
for function in made:
    assert type(function.__module__) is str, type(function.__module__)
    assert function.__module__.startswith(("module-name-", "sso")), function.__module__
del made
gc.collect()
""",
    # The signature keeps the return annotation it read, even when a finalizer
    # removes it from the annotations before the signature is made. The last
    # parameter empties the free list of small tuples, so that the next tuple
    # made is a new, tracked object whose allocation collects.
    "signature return annotation": """
import inspect

class Marker:
    pass

kept = []
live = [False]

class Parameter(inspect.Parameter):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if self.kind is self.VAR_KEYWORD:
            live[0] = False
            kept.append([(i,) for i in range(3000)])
            live[0] = True

inspect.Parameter = Parameter
get_sso_url = handlers(build())["sso.refresh"].__closure__[1].cell_contents
annotations = get_sso_url.__annotations__
def drop():
    if live[0]:
        annotations.pop("return", None)

arm(drop)
for _ in range(300):
    annotations["return"] = Marker()
    returned = inspect.signature(get_sso_url).return_annotation
    live[0] = False
    assert returned is inspect.Signature.empty or type(returned) is Marker, type(returned)
    del kept[:]
disarm()
""",
}


def run_script(module_name, body):
    script = "\n".join(
        [
            "import flask, sso",
            "from tests.twin import sso_twin",
            "module = %s" % module_name,
            ARMED_FINALIZER,
            FACTORY_ARGUMENTS,
            textwrap.dedent(body),
            "print('ok')",
        ]
    )
    env = dict(os.environ, PYTHONMALLOC="debug", PYTHONFAULTHANDLER="1")
    return subprocess.run(
        [sys.executable, "-c", script],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )


@pytest.mark.parametrize("module_name", ["sso", "sso_twin"])
@pytest.mark.parametrize("case", sorted(COLLECTION_SCRIPTS))
def test_finalizer_at_an_allocation_frees_nothing_held(case, module_name):
    result = run_script(module_name, COLLECTION_SCRIPTS[case])
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "ok"


# ---- captured cells rebound while a handler runs ----


class Manager:
    """A token manager whose every member use is recorded under its label."""

    ACCESS_TOKEN_NAME = "at"
    REFRESH_TOKEN_NAME = "rt"
    REFRESH_SIGNAL_NAME = "rs"
    ROOT_HEADER_TOKEN_NAME = "rh"
    APP_HEADER_TOKEN_NAME = "ah"

    def __init__(self, label, events, on_first_origin=None):
        self.label = label
        self.events = events
        self.on_first_origin = on_first_origin

    def __getattribute__(self, name):
        if name.isupper():
            object.__getattribute__(self, "events").append((self.label, name))
        return object.__getattribute__(self, name)

    def _record(self, name, *args):
        self.events.append((self.label, name) + args)

    def get_origin_fqdn(self):
        self._record("get_origin_fqdn")
        if self.on_first_origin is not None:
            action, self.on_first_origin = self.on_first_origin, None
            action()
        return "https://app.example"

    def get_root_domain(self):
        self._record("get_root_domain")
        return "example"

    def parse_access_token(self, value):
        self._record("parse_access_token")
        return (None, None, None, {"a": 1})

    def parse_refresh_token(self, *value):
        self._record("parse_refresh_token")
        return ("alice", {"root": "/sso/refresh"})

    def parse_refresh_signal(self, value):
        self._record("parse_refresh_signal")
        return (None, {"s": 1})

    def set_app_header_token(self, resp, app_name, header, profile):
        self._record("set_app_header_token", app_name)

    def set_access_token(self, resp, user_id, acl, user_info, token_info):
        self._record("set_access_token", user_info["app_name"])

    def remove_all_tokens(self, resp):
        self._record("remove_all_tokens")


class Roles:
    class Info:
        acl = {"app": ["reader"]}
        user_profile = {"theme": "dark"}

    def load(self, user_name, app_name, sso_token=None):
        role = type("Role", (), {})()
        role.get_user_acl = lambda: Roles.Info()
        return role


def blueprint_app(module, token_manager, app_name="app"):
    blueprint = module.QorSsoFlask.get_sso_blueprint(
        home_path="/",
        token_manager=token_manager,
        refresh_path="/sso/refresh",
        role_manager=Roles(),
        matrix_manager=None,
        app_name=app_name,
        sso_provider_url="https://sso.example/login",
        debug=True,
    )
    app = flask.Flask("collection")
    app.register_blueprint(blueprint, url_prefix="/sso")
    return app


def cell(function, name):
    """The cell of `function` that captures `name`."""
    return function.__closure__[CAPTURED[function.__name__].index(name)]


@pytest.mark.parametrize("module", MODULES.values(), ids=MODULES.keys())
def test_debug_reads_its_token_manager_at_each_use(module):
    events = []
    second = Manager("second", events)
    first = Manager("first", events)
    app = blueprint_app(module, first)
    handler = app.view_functions["sso.debug"]
    first.on_first_origin = lambda: setattr(cell(handler, "token_manager"), "cell_contents", second)
    with app.test_request_context("/sso/debug"):
        handler()
    # Everything after the first origin call goes to the manager now captured.
    switch = events.index(("first", "get_origin_fqdn")) + 1
    assert {label for label, *_ in events[:switch]} == {"first"}
    assert [event[1] for event in events[switch:]] == [
        "get_root_domain",
        "ROOT_HEADER_TOKEN_NAME",
        "APP_HEADER_TOKEN_NAME",
        "get_origin_fqdn",
    ]
    assert {label for label, *_ in events[switch:]} == {"second"}


class RebindingInfo(dict):
    """g.user_info whose `get` rebinds the refresh handler's captured app_name."""

    rebind = None

    def get(self, *args):
        type(self).rebind()
        return dict.get(self, *args)


class RecordingG:
    """A stand-in for flask.g that hands out user_info as a RebindingInfo."""

    def __setattr__(self, name, value):
        if name == "user_info":
            value = RebindingInfo(value)
        object.__setattr__(self, name, value)


@pytest.mark.parametrize("module", MODULES.values(), ids=MODULES.keys())
def test_refresh_reads_app_name_where_the_header_step_names_it(module, monkeypatch):
    events = []
    app = blueprint_app(module, Manager("tm", events), app_name="first-app")
    handler = app.view_functions["sso.refresh"]
    app_name_cell = cell(handler, "app_name")
    monkeypatch.setattr(module, "g", RecordingG())
    rebind = lambda: setattr(app_name_cell, "cell_contents", "second-app")  # noqa: E731
    monkeypatch.setattr(RebindingInfo, "rebind", rebind)
    with app.test_request_context("/sso/refresh"):
        handler()
    # The header token gets the app name read before g.user_info.get ran; the
    # access token's user information was filled before that.
    assert ("tm", "set_app_header_token", "first-app") in events
    assert ("tm", "set_access_token", "first-app") in events


# ---- the builtins that the module's code runs with ----


@pytest.mark.parametrize("module", MODULES.values(), ids=MODULES.keys())
def test_missing_global_comes_from_the_modules_builtins(module, monkeypatch):
    calls = []
    app = blueprint_app(module, Manager("tm", []))
    handler = app.view_functions["sso.logout"]
    monkeypatch.delattr(module, "redirect")
    module_redirect = lambda target: calls.append(("module's builtins", target))  # noqa: E731
    monkeypatch.setattr(builtins, "redirect", module_redirect, raising=False)
    caller_builtins = {"redirect": lambda target: calls.append(("caller's builtins", target))}
    with app.test_request_context("/sso/logout"):
        exec("handler()", {"__builtins__": caller_builtins, "handler": handler})
    assert calls == [("module's builtins", "/")]


# ---- a first import that fails part-way ----

# The import system runs the module's entry again after a failed first import;
# here the entry is run directly, with one allocation failing each time, later
# and later, so that the set-up fails at each of its steps in turn.
RETRIED_ENTRY = """
import ctypes, importlib.util, sys, _testcapi
import flask, qor_engine, qor_token_flask, qor_engine_rest, qor_user

texts = [sys.intern("".join(t)) for t in (["/pro", "vider"], ["GET"], ["user", "_fields"])]
before = [sys.getrefcount(t) for t in texts]
entry = ctypes.PyDLL(importlib.util.find_spec("sso").origin).PyInit_sso
entry.restype = ctypes.py_object
failures = 0
for start in range(400):
    _testcapi.set_nomemory(start, start + 1)
    try:
        entry()
    except MemoryError:
        failures += 1
    finally:
        _testcapi.remove_mem_hooks()
import sso
sso.QorSsoFlask
after = [sys.getrefcount(t) for t in texts]
print(failures, [a - b for a, b in zip(after, before)])
"""


# The same sweep over the one library step of the class creation, in plain
# Python: an interpreter that crashes here (CPython 3.13.0 does, inside typing's
# subscription) cannot run the sweep over the module either.
TYPING_SWEEP = """
import _testcapi, typing
class Tokens: pass
for start in range(400):
    _testcapi.set_nomemory(start, start + 1)
    try:
        typing.Type[Tokens]
    except Exception:
        pass
    finally:
        _testcapi.remove_mem_hooks()
"""


def test_retried_entry_makes_each_constant_once():
    pytest.importorskip("_testcapi")
    probe = subprocess.run([sys.executable, "-c", TYPING_SWEEP], capture_output=True, timeout=120)
    if probe.returncode < 0:
        pytest.skip("this interpreter crashes by itself when an allocation fails inside typing")
    result = subprocess.run(
        [sys.executable, "-c", RETRIED_ENTRY], cwd=ROOT, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stdout + result.stderr
    failures, growth = result.stdout.split(" ", 1)
    assert int(failures) > 50
    # Each text is held once, by the constant or interned text made for it.
    assert growth.strip() == "[1, 1, 1]"
