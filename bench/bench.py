#!/usr/bin/env python
"""The native `sso` module against its pure-Python twin, side by side, per route.

Rows, per route:
  (a) end to end: a WSGI call of a Flask app that serves the blueprint;
  (b) the handler alone, inside a prepared request context, with no-op
      collaborators written in Python, and the real framework functions;
  (c) the module's own work: the handler alone with the module globals
      `redirect`, `url_for`, `jsonify`, `request`, `g`, `uuid`, `json` and
      `base64` replaced (on both module objects) by plain objects and C
      built-ins, and every collaborator member a C built-in, so that hardly
      anything but the module's own steps is left.
Also: the import time of each module (fresh interpreters, with the modules
that both import already loaded) and the memory of 1,000 blueprints.

Each time shown is the best of several rounds, native and twin taking turns;
the last column is the median of the rounds' twin/native ratios (for import
and memory, the ratio of the values shown): above 1, the native module is
faster (or smaller).
Usage: python bench/bench.py [--quick] [--check]
  --quick  a short smoke run (a few seconds)
  --check  exit with status 1 when a target is missed: (c) at least 3 times
           faster for native on every route; (a) and (b) never slower (both
           with 3% allowed for timing noise).
"""

import argparse
import collections
import gc
import importlib.util
import itertools
import operator
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types
import uuid
from importlib.metadata import version

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TWIN_DIR = os.path.join(ROOT, "tests", "twin")

import flask  # noqa: E402
from werkzeug.test import EnvironBuilder  # noqa: E402

import sso  # noqa: E402


def load_twin():
    spec = importlib.util.spec_from_file_location("sso_twin", os.path.join(TWIN_DIR, "sso_twin.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules["sso_twin"] = module
    spec.loader.exec_module(module)
    return module


twin = load_twin()
MODULES = {"native": sso, "twin": twin}

HOME = "/home"
APP_NAME = "bench-app"
PROVIDER_URL = "https://sso.example/login"
ORIGIN = "https://app.example"
USER = "alice"
TOKEN = str(uuid.uuid1())
TOKEN_LIFE = 10**9  # one token serves every call
COOKIES = {"at": "a1", "rt": "r1", "rs": "s1", "rh": "h1", "ah": "p1"}
COOKIE_HEADER = "; ".join("%s=%s" % item for item in COOKIES.items())

# route label: (handler, path and query, signed in)
ROUTES = {
    "provider": ("provider", "/provider?state=eyJuZXh0IjogImhvbWUifQ%3D%3D", False),
    "refresh, signed out": ("refresh", "/refresh?next=item&item_id=5&tab=a", False),
    "refresh, signed in": ("refresh", "/refresh?next=item&item_id=5&tab=a", True),
    "callback": ("callback", "/callback?user=%s&token=%s&state=x" % (USER, TOKEN), True),
    "logout": ("logout", "/logout", True),
    "debug": ("debug", "/debug", True),
}


# -- no-op collaborators in Python, as a host would write them: rows (a) and (b) --


def python_collaborators(signed_in):
    token_info = {"root": "/sso/refresh"}
    profile = {"theme": "dark"}
    app_info = types.SimpleNamespace(acl={APP_NAME: ["reader"]}, user_profile=profile)
    display = {"email": "alice@example", "name": "Alice", "phone": "555"}

    class Tokens:
        ACCESS_TOKEN_NAME = "at"
        REFRESH_TOKEN_NAME = "rt"
        REFRESH_SIGNAL_NAME = "rs"
        ROOT_HEADER_TOKEN_NAME = "rh"
        APP_HEADER_TOKEN_NAME = "ah"

        @classmethod
        def get_origin_fqdn(cls):
            return ORIGIN

        @classmethod
        def get_root_domain(cls):
            return "example"

        @classmethod
        def parse_refresh_token(cls, value=None):
            return (USER if signed_in else None), token_info

        @classmethod
        def parse_access_token(cls, value):
            return USER, None, None, token_info

        @classmethod
        def parse_refresh_signal(cls, value):
            return USER, token_info

        @classmethod
        def active_root_header_token(cls, resp):
            pass

        @classmethod
        def set_app_header_token(cls, resp, app_name, header, profile):
            pass

        @classmethod
        def set_access_token(cls, resp, user_id, acl, user_info, token_info):
            pass

        @classmethod
        def set_refresh_token(cls, resp, user_id, token_info):
            pass

        @classmethod
        def remove_all_tokens(cls, resp):
            pass

    class Role:
        user_fields = frozenset({"email", "name"})

        @staticmethod
        def get_user_acl():
            return app_info

    class Roles:
        @classmethod
        def load(cls, user_name, app_name, sso_token=None):
            return Role

    class UserObject:
        @staticmethod
        def get_display_data():
            return display

    class Users:
        @classmethod
        def load(cls, user_id):
            return UserObject

    return Tokens, Roles, Users


# -- collaborators of C built-ins, and plain module globals: row (c) --


def constant(value):
    """A C callable that takes no argument and answers `value`."""
    return itertools.repeat(value).__next__


def builtin_collaborators(signed_in):
    token_info = {"root": "/sso/refresh"}
    app_info = types.SimpleNamespace(acl={APP_NAME: ["reader"]}, user_profile={"theme": "dark"})
    role_type = type("Role", (types.SimpleNamespace,), {
        "get_user_acl": constant(app_info), "user_fields": frozenset({"email", "name"})})
    user_type = type("UserObject", (types.SimpleNamespace,), {
        "get_display_data": constant({"email": "alice@example", "name": "Alice", "phone": "555"})})
    tokens = types.SimpleNamespace(
        ACCESS_TOKEN_NAME="at", REFRESH_TOKEN_NAME="rt", REFRESH_SIGNAL_NAME="rs",
        ROOT_HEADER_TOKEN_NAME="rh", APP_HEADER_TOKEN_NAME="ah",
        get_origin_fqdn=constant(ORIGIN),
        get_root_domain=constant("example"),
        # "/refresh" asks with no argument; "/debug" passes the cookie, which
        # the plain request below holds as the parse result itself.
        parse_refresh_token=constant((USER if signed_in else None, token_info)) if signed_in is not None else tuple,
        parse_access_token=tuple,
        parse_refresh_signal=tuple,
        active_root_header_token=id,
        set_app_header_token=itertools.chain,
        set_access_token=itertools.chain,
        set_refresh_token=itertools.chain,
        remove_all_tokens=id,
    )
    roles = types.SimpleNamespace(load=role_type)  # load(**keywords) makes a role object in C
    users = types.SimpleNamespace(load=user_type)
    return tokens, roles, users


def plain_globals(path, headers):
    """The module globals of row (c), by name."""
    with flask.Flask(__name__).test_request_context(path, headers=headers):
        args = dict(flask.request.args)
        request_headers = dict(flask.request.headers)
    token_info = {"root": "/sso/refresh"}
    cookies = {"at": (USER, None, None, token_info), "rt": (USER, token_info), "rs": (USER, token_info),
               "rh": "h1", "ah": "p1"}
    parsed = uuid.UUID(TOKEN)
    return {
        "redirect": id,
        "url_for": operator.methodcaller,  # url_for(endpoint, **values) in C
        "jsonify": id,
        "request": types.SimpleNamespace(args=args, cookies=cookies, headers=request_headers),
        "g": types.SimpleNamespace(),
        "uuid": types.SimpleNamespace(UUID={TOKEN: types.SimpleNamespace(time=parsed.time)}.get,
                                      uuid1=constant(types.SimpleNamespace(time=parsed.time + 10))),
        "json": types.SimpleNamespace(dumps=repr),
        "base64": types.SimpleNamespace(urlsafe_b64encode=bytes),
    }


def host(module, collaborators):
    tokens, roles, users = collaborators
    app = flask.Flask(__name__)
    app.add_url_rule(HOME, "home", lambda: "home")
    app.add_url_rule("/items/<int:item_id>", "item", lambda item_id: "item")
    app.register_blueprint(module.QorSsoFlask.get_sso_blueprint(
        home_path=HOME, token_manager=tokens, refresh_path="/sso/refresh", role_manager=roles,
        matrix_manager=None, user_manager=users, app_name=APP_NAME, sso_provider_url=PROVIDER_URL,
        token_life=TOKEN_LIFE, debug=True))
    return app


# -- the three kinds of run; each gives run(count) --


def calls(function, count):
    """Calls `function()` `count` times from C, so that the loop costs next to nothing."""
    collections.deque(itertools.starmap(function, itertools.repeat((), count)), maxlen=0)


def end_to_end(module, handler, path, signed_in):
    app = host(module, python_collaborators(signed_in))
    environ = EnvironBuilder(path=path, headers={"Cookie": COOKIE_HEADER}).get_environ()

    def start_response(status, headers, exc_info=None):
        pass

    def run(count):
        for _ in range(count):
            body = app(dict(environ), start_response)
            for _ in body:
                pass
            body.close()

    return run


def handler_alone(module, handler, path, signed_in):
    app = host(module, python_collaborators(signed_in))
    view = app.view_functions["sso." + handler]

    def run(count):
        with app.test_request_context(path, headers={"Cookie": COOKIE_HEADER}):
            calls(view, count)

    return run


def own_work(module, handler, path, signed_in):
    app = host(module, builtin_collaborators(None if handler == "debug" else signed_in))
    view = app.view_functions["sso." + handler]
    stand_ins = plain_globals(path, {"Cookie": COOKIE_HEADER})

    def run(count):
        saved = {name: getattr(module, name) for name in stand_ins}
        for name, value in stand_ins.items():
            setattr(module, name, value)
        try:
            calls(view, count)
        finally:
            for name, value in saved.items():
                setattr(module, name, value)

    return run


KINDS = {"a": end_to_end, "b": handler_alone, "c": own_work}
TARGETS = {"a": 1.0, "b": 1.0, "c": 3.0}  # least twin/native ratio
NOISE = 0.03  # a shared machine's timing noise, allowed below a target


def per_call(run, count):
    gc.collect()
    start = time.perf_counter()
    run(count)
    return (time.perf_counter() - start) / count


def best_times(runs, budget, rounds):
    """Best time per call of each run, and the median of the twin/native ratios
    of the rounds. The runs take turns, in alternating order, `budget` seconds
    each a round, so that a slow spell of the machine falls on both."""
    counts = {}
    for name, run in runs.items():
        run(20)  # warm up
        counts[name] = max(10, int(budget / max(per_call(run, 50), 1e-9)))
    best = {name: float("inf") for name in runs}
    ratios = []
    for round_number in range(rounds):
        order = list(runs) if round_number % 2 == 0 else list(reversed(list(runs)))
        times = {name: per_call(runs[name], counts[name]) for name in order}
        for name, value in times.items():
            best[name] = min(best[name], value)
        ratios.append(times["twin"] / times["native"])
    return best, statistics.median(ratios)


def check_same_answers():
    """Both modules give the same answer for every route in rows (a) and (b)."""
    for label, (handler, path, signed_in) in ROUTES.items():
        answers = []
        for module in MODULES.values():
            app = host(module, python_collaborators(signed_in))
            response = app.test_client().get(path, headers={"Cookie": COOKIE_HEADER})
            answers.append((response.status_code, response.headers.get("Location"), response.get_data()))
        if answers[0] != answers[1]:
            raise SystemExit("the native module and the twin answer %s differently: %r" % (label, answers))


# -- import time and memory --


PRELOAD = ("import uuid, json, base64, urllib.parse, typing, datetime, flask, "
           "qor_engine, qor_token_flask, qor_engine_rest, qor_user")


def import_time(name, runs, cache):
    """Best time of the module's own import; the twin's byte code is compiled once
    beforehand into `cache`, as an installed module's would be."""
    script = ("import sys; sys.path.insert(0, %r); %s; import time; t = time.perf_counter(); import %s; "
              "print(time.perf_counter() - t)" % (TWIN_DIR, PRELOAD, name))
    env = dict(os.environ, PYTHONPYCACHEPREFIX=cache)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    times = []
    for _ in range(runs + 1):
        out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True, env=env)
        times.append(float(out.stdout))
    return min(times[1:])


class LightBlueprint:
    """Stands in for flask.Blueprint: keeps the handlers and nothing else."""

    def __init__(self, name, import_name):
        self.views = []

    def route(self, rule, **options):
        def decorator(function):
            self.views.append(function)
            return function

        return decorator


def blueprint_memory(module, count, light=False):
    """Traced bytes per blueprint, for `count` blueprints kept alive."""
    saved = module.Blueprint
    if light:
        module.Blueprint = LightBlueprint
    try:
        tokens, roles, users = python_collaborators(True)

        def build():
            return module.QorSsoFlask.get_sso_blueprint(HOME, tokens, "/sso/refresh", roles, None, users,
                                                        APP_NAME, PROVIDER_URL, 120, True)

        build()  # the module's first-use set-up is not part of a blueprint
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            kept = [build() for _ in range(count)]
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
        finally:
            tracemalloc.stop()
        del kept
        return (after - before) / count
    finally:
        module.Blueprint = saved


# -- report --


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "%s; %s %s; Flask %s, Werkzeug %s" % (
        model, platform.python_implementation(), platform.python_version(), version("flask"), version("werkzeug"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    options = parser.parse_args()
    budget, rounds, import_runs, blueprints = (0.005, 3, 2, 100) if options.quick else (0.03, 21, 9, 1000)

    check_same_answers()
    rows = []  # (label, unit, native, twin, twin/native)
    missed = []
    for kind, make in KINDS.items():
        for label, (handler, path, signed_in) in ROUTES.items():
            runs = {name: make(module, handler, path, signed_in) for name, module in MODULES.items()}
            best, ratio = best_times(runs, budget, rounds)
            rows.append(("(%s) %s" % (kind, label), "µs", best["native"] * 1e6, best["twin"] * 1e6, ratio))
            if ratio < TARGETS[kind] * (1 - NOISE):
                missed.append("(%s) %s: %.2f×" % (kind, label, ratio))
    with tempfile.TemporaryDirectory() as cache:
        native, twin_value = import_time("sso", import_runs, cache), import_time("sso_twin", import_runs, cache)
        rows.append(("import (own load)", "ms", native * 1e3, twin_value * 1e3, twin_value / native))
    for light, label in ((False, "with Flask's Blueprint"), (True, "handlers only")):
        native, twin_value = blueprint_memory(sso, blueprints, light), blueprint_memory(twin, blueprints, light)
        rows.append(("memory per blueprint, %s" % label, "KiB", native / 1024, twin_value / 1024,
                     twin_value / native))

    print("Machine: %s" % machine())
    print("Run: %s; memory over %d blueprints (tracemalloc)" % ("quick" if options.quick else "full", blueprints))
    print()
    print("| row | unit | native | twin | twin/native (above 1: native better) |")
    print("|---|---|---:|---:|---:|")
    for row in rows:
        print("| %s | %s | %.3g | %.3g | %.2f× |" % row)
    print()
    targets = "(c) ≥ 3× on every route; (a) and (b) never slower (%d%% noise allowed)" % (NOISE * 100)
    if missed:
        print("Targets: %s. Missed: %s" % (targets, "; ".join(missed)))
    else:
        print("Targets met: %s." % targets)
    if options.check and missed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
