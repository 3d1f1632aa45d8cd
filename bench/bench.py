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

With --instructions, each route of row (c) also runs under valgrind's
callgrind for the native module, the twin and a Cython build of the twin
(compiled by this script into a scratch folder; Cython comes from
bench/requirements.txt). Only the handler calls are counted: the measured calls
run inside itertools.starmap, which callgrind collects alone
(--toggle-collect), after warm-up calls from a Python loop. Wall times swing on
a shared machine; instruction counts move by about 2% with the hash seed, which
is fixed.

Usage: python bench/bench.py [--quick] [--instructions] [--check]
  --quick         a short run (a few seconds, plus the callgrind runs)
  --instructions  count instructions per call of row (c) under callgrind
  --check         exit with status 1 when a target is missed: in instructions,
                  native below the Cython build on every route of row (c);
                  in wall time (full runs only), (a) and (b) never slower than
                  the twin (3% allowed for timing noise).
"""

import argparse
import collections
import concurrent.futures
import gc
import importlib.util
import itertools
import operator
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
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
TARGETS = {"a": 1.0, "b": 1.0}  # least twin/native ratio in wall time
NOISE = 0.03  # a shared machine's timing noise, allowed below a target


# -- instructions per call of row (c), under callgrind --

# A minimal C sequence of only the steps each route must take, in order, every
# global and captured value read at its use, every call through the call
# protocol: what no implementation can go below (instructions per call).
FLOOR = {
    "provider": 2525,
    "refresh, signed out": 12333,
    "refresh, signed in": 12416,
    "callback": 18781,
    "logout": 855,
    "debug": 10791,
}
WARM_UP, MEASURED = 3000, 2000
COUNTED = "starmap_next"  # the C function whose calls callgrind counts alone


def build_cython(folder):
    """Compiles the twin with Cython, as `cythonize -3 -X annotation_typing=False`
    at -O3, into `folder`; returns the folder to put on sys.path."""
    source = os.path.join(folder, "sso_twin.py")
    shutil.copy(os.path.join(TWIN_DIR, "sso_twin.py"), source)
    c_file = os.path.join(folder, "sso_twin.c")
    subprocess.run([sys.executable, "-m", "cython", "-3", "-X", "annotation_typing=False", "-o", c_file, source],
                   check=True)
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    target = os.path.join(folder, "sso_twin" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(compiler + ["-O3", "-fPIC", "-shared", "-w", "-I", sysconfig.get_paths()["include"],
                               c_file, "-o", target], check=True)
    os.remove(source)  # the compiled module, not the source, must be found
    return folder


def instruction_driver(name, label, cython_folder):
    """Runs inside callgrind: warms one route of row (c) up from a Python loop,
    then makes the measured calls through itertools.starmap."""
    if name == "cython":
        sys.path.insert(0, cython_folder)
        sys.modules.pop("sso_twin", None)
        import sso_twin as module
    else:
        module = MODULES[name]
    handler, path, signed_in = ROUTES[label]
    app = host(module, builtin_collaborators(None if handler == "debug" else signed_in))
    view = app.view_functions["sso." + handler]
    for stand_in_name, value in plain_globals(path, {"Cookie": COOKIE_HEADER}).items():
        setattr(module, stand_in_name, value)
    for _ in range(WARM_UP):
        view()
    gc.collect()
    calls(view, MEASURED)


def callgrind_count(name, label, cython_folder, scratch):
    out_file = os.path.join(scratch, "callgrind.%s.%s.out" % (name, label.replace(" ", "").replace(",", "-")))
    command = ["valgrind", "--tool=callgrind", "--toggle-collect=" + COUNTED, "--callgrind-out-file=" + out_file,
               sys.executable, os.path.abspath(__file__), "--driver", name, label, cython_folder]
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    with open(out_file) as results:
        for line in results:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1]) / MEASURED
    raise SystemExit("callgrind wrote no totals to %s" % out_file)


def instruction_counts():
    """{route: {"native"|"twin"|"cython": instructions per call}} for row (c)."""
    if shutil.which("valgrind") is None:
        raise SystemExit("--instructions needs valgrind (apt-get install valgrind)")
    with tempfile.TemporaryDirectory() as scratch:
        cython_folder = build_cython(scratch)
        jobs = [(label, name) for label in ROUTES for name in ("native", "twin", "cython")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            counts = pool.map(lambda job: callgrind_count(job[1], job[0], cython_folder, scratch), jobs)
            results = collections.defaultdict(dict)
            for (label, name), count in zip(jobs, counts):
                results[label][name] = count
    return results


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
    if sys.argv[1:2] == ["--driver"]:
        instruction_driver(*sys.argv[2:5])
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="a short run")
    parser.add_argument("--instructions", action="store_true", help="count instructions of row (c) under callgrind")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    options = parser.parse_args()
    budget, rounds, import_runs, blueprints = (0.005, 3, 2, 100) if options.quick else (0.03, 21, 9, 1000)

    check_same_answers()
    counts = instruction_counts() if options.instructions else None
    rows = []  # (label, unit, native, twin, twin/native)
    missed = []
    for kind, make in KINDS.items():
        for label, (handler, path, signed_in) in ROUTES.items():
            runs = {name: make(module, handler, path, signed_in) for name, module in MODULES.items()}
            best, ratio = best_times(runs, budget, rounds)
            rows.append(("(%s) %s" % (kind, label), "µs", best["native"] * 1e6, best["twin"] * 1e6, ratio))
            if kind in TARGETS and not options.quick and ratio < TARGETS[kind] * (1 - NOISE):
                missed.append("(%s) %s: %.2f× in wall time" % (kind, label, ratio))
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
    if counts is not None:
        print("Instructions per call, row (c) (callgrind; %d calls after %d warm-up calls, PYTHONHASHSEED=0):"
              % (MEASURED, WARM_UP))
        print()
        print("| route (c) | native | twin | Cython | floor | Cython/native | native/floor |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for label, count in counts.items():
            print("| %s | %s | %s | %s | %s | %.2f× | %.2f× |" % (
                label, format(round(count["native"]), ","), format(round(count["twin"]), ","),
                format(round(count["cython"]), ","), format(FLOOR[label], ","),
                count["cython"] / count["native"], count["native"] / FLOOR[label]))
            if count["native"] >= count["cython"]:
                missed.append("(c) %s: native %d ≥ Cython %d instructions" % (
                    label, count["native"], count["cython"]))
        print()
    targets = []
    if counts is not None:
        targets.append("(c) fewer instructions than the Cython build on every route")
    if not options.quick:
        targets.append("(a) and (b) never slower than the twin (%d%% noise allowed)" % (NOISE * 100))
    if missed:
        print("Targets: %s. Missed: %s" % ("; ".join(targets), "; ".join(missed)))
    elif targets:
        print("Targets met: %s." % "; ".join(targets))
    if options.check and missed:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
