"""Runs one scenario against a module (the native `sso` or its Python twin) and records what happens.

A scenario is plain data (lists, dicts, texts, numbers), so that the very same collaborators can be
built twice, once for each module, and a failing case can be printed and replayed. Every object the
harness builds records what is done to it (attribute reads, calls, truth tests, iteration, `in`
tests, hashing) into the run's Recorder; values handed to collaborators are described by identity
labels, so that "the same object" and "a new object" can be compared between the two runs.
"""

import uuid as real_uuid

import flask
from flask import Flask

import qor_engine
from tests.support import CAPTURED


class HostileBase(BaseException):
    """A BaseException that is not an Exception, which Flask does not turn into a 500."""


EXCEPTIONS = {
    "KeyError": KeyError,
    "RuntimeError": RuntimeError,
    "ValueError": ValueError,
    "TypeError": TypeError,
    "AttributeError": AttributeError,
    "UnicodeDecodeError": lambda msg: UnicodeDecodeError("utf-8", b"\xff", 0, 1, msg),
    "StopIteration": StopIteration,
    "QorError": qor_engine.QorError,
    "HostileBase": HostileBase,
    "LookupError": LookupError,
}


def make_exc(name, msg="hostile"):
    return EXCEPTIONS[name](msg)


class Recorder:
    def __init__(self):
        self.events = []
        self.labels = {}
        self.keep = []
        self.counts = {}

    def ev(self, *event):
        self.events.append(event)

    def name(self, obj, prefix):
        n = self.counts.get(prefix, 0)
        self.counts[prefix] = n + 1
        label = "%s#%d" % (prefix, n)
        self.labels[id(obj)] = label
        self.keep.append(obj)
        return label

    def describe(self, x, depth=0, seen=None):
        """A text for `x` that holds for identity and content, without calling its hostile members."""
        if seen is None:
            seen = set()
        label = self.labels.get(id(x))
        is_dict = issubclass(type(x), dict) and id(x) not in seen and depth < 6
        if label is None:
            t = type(x)
            if x is None or t in (bool, int, float, str, bytes):
                return repr(x)
            if t is tuple and depth < 6:
                return "(" + ", ".join(self.describe(i, depth + 1, seen) for i in x) + ",)"
            label = self.name(x, "dict" if t is dict else t.__name__)
        if not is_dict:
            return label
        seen = seen | {id(x)}
        items = ", ".join(
            "%s: %s" % (self.describe(k, depth + 1, seen), self.describe(v, depth + 1, seen))
            for k, v in dict.items(x))
        return "%s{%s}" % (label, items)

    def args(self, args, kwargs):
        return ([self.describe(a) for a in args], [(k, self.describe(v)) for k, v in kwargs.items()])


class Collab:
    """A collaborator object whose members come from a scenario; every access is recorded."""

    def __init__(self, rec, label, members, truth=True):
        object.__setattr__(self, "_c_rec", rec)
        object.__setattr__(self, "_c_label", label)
        object.__setattr__(self, "_c_members", members)
        object.__setattr__(self, "_c_truth", truth)
        rec.labels[id(self)] = label
        rec.keep.append(self)

    def __getattribute__(self, name):
        if name.startswith("_c_"):
            return object.__getattribute__(self, name)
        rec = object.__getattribute__(self, "_c_rec")
        label = object.__getattribute__(self, "_c_label")
        members = object.__getattribute__(self, "_c_members")
        rec.ev("get", label, name)
        if name not in members:
            if name == "__class__":
                return type(self)
            raise AttributeError("%s has no %s" % (label, name))
        return members[name]()

    def __setattr__(self, name, value):
        rec = object.__getattribute__(self, "_c_rec")
        rec.ev("set", object.__getattribute__(self, "_c_label"), name, rec.describe(value))
        raise AttributeError("collaborators are read-only")

    def __bool__(self):
        rec = object.__getattribute__(self, "_c_rec")
        rec.ev("bool", object.__getattribute__(self, "_c_label"))
        truth = object.__getattribute__(self, "_c_truth")
        if truth == "raise":
            raise RuntimeError("truth test refused")
        return truth


class Rec:
    """Base of the hostile values: knows its recorder and label."""

    def __init__(self, rec, prefix):
        self.rec = rec
        self.label = rec.name(self, prefix)


class Falsy(Rec):
    def __bool__(self):
        self.rec.ev("bool", self.label)
        return False


class Truthy(Rec):
    def __bool__(self):
        self.rec.ev("bool", self.label)
        return True


class BoolRaise(Rec):
    def __bool__(self):
        self.rec.ev("bool", self.label)
        raise RuntimeError("no truth")


class LenZero(Rec):
    def __len__(self):
        self.rec.ev("len", self.label)
        return 0


class NonIter(Rec):
    pass


class IterRaise(Rec):
    def __iter__(self):
        self.rec.ev("iter", self.label)
        raise KeyError("no iteration")


class HashRaise(Rec):
    def __hash__(self):
        self.rec.ev("hash", self.label)
        raise TypeError("no hash")

    def __eq__(self, other):
        return self is other


class EqRaise(Rec):
    def __hash__(self):
        self.rec.ev("hash", self.label)
        return hash("email")

    def __eq__(self, other):
        self.rec.ev("eq", self.label)
        raise ValueError("no equality")


class Items(Rec):
    """An iterator over built items that may end with an exception (StopIteration merely ends it)."""

    def __init__(self, rec, prefix, items, exc=None):
        super().__init__(rec, prefix)
        self.items = list(items)
        self.exc = exc
        self.i = 0

    def __iter__(self):
        self.rec.ev("iter", self.label)
        return self

    def __next__(self):
        self.rec.ev("next", self.label, self.i)
        if self.i < len(self.items):
            self.i += 1
            return self.items[self.i - 1]
        if self.exc:
            raise make_exc(self.exc)
        raise StopIteration


class Container(Rec):
    def __init__(self, rec, prefix, keys, result=None):
        super().__init__(rec, prefix)
        self.keys_ = keys
        self.result = result

    def __contains__(self, key):
        self.rec.ev("contains", self.label, self.rec.describe(key))
        if self.result == "raise":
            raise LookupError("no membership")
        if callable(self.result):
            return self.result()
        if self.result is not None:
            return self.result
        return any(key is k or (type(key) is str and key == k) for k in self.keys_)


class Cmp(Rec):
    """A token lifetime that answers comparisons with a built value."""

    def __init__(self, rec, prefix, result):
        super().__init__(rec, prefix)
        self.result = result

    def __lt__(self, other):
        self.rec.ev("lt", self.label, self.rec.describe(other))
        return self.result

    def __gt__(self, other):
        self.rec.ev("gt", self.label, self.rec.describe(other))
        return self.result


class StrSub(str):
    """Text whose concatenations are recorded; `mode` "weird" answers them with a marker."""

    def __new__(cls, rec, value, mode="plain"):
        self = str.__new__(cls, value)
        self.rec = rec
        self.mode = mode
        self.label = rec.name(self, "strsub")
        return self

    def __add__(self, other):
        self.rec.ev("add", self.label, self.rec.describe(other))
        if self.mode == "weird":
            return StrSub(self.rec, str.__add__(self, "<+>") + str(other), "weird")
        return str.__add__(self, other)

    def __radd__(self, other):
        self.rec.ev("radd", self.label, self.rec.describe(other))
        if self.mode == "weird":
            return "<r+>" + str.__str__(self)
        return str.__add__(other, self)


class DictSub(dict):
    """A profile mapping whose update and key access are recorded."""

    def __init__(self, rec, pairs, iter_override=False):
        super().__init__(pairs)
        self.rec = rec
        self.iter_override = iter_override
        self.label = rec.name(self, "dictsub")

    def keys(self):
        self.rec.ev("keys", self.label)
        return dict.keys(self)

    def __getitem__(self, key):
        self.rec.ev("getitem", self.label, self.rec.describe(key))
        return dict.__getitem__(self, key)

    def update(self, *args, **kwargs):
        self.rec.ev("update", self.label, self.rec.args(args, kwargs))
        return dict.update(self, *args, **kwargs)

    def get(self, key, default=None):
        self.rec.ev("dget", self.label, self.rec.describe(key), self.rec.describe(default))
        return dict.get(self, key, default)


class IterDictSub(DictSub):
    # dict's fast merge path skips a subclass's keys/__getitem__ unless __iter__ is overridden too.
    def __iter__(self):
        self.rec.ev("iter", self.label)
        return dict.__iter__(self)


class Mapping(Rec):
    """Mapping by protocol only: keys(), __getitem__ and get, all recorded."""

    def __init__(self, rec, prefix, pairs):
        super().__init__(rec, prefix)
        self.pairs = pairs

    def keys(self):
        self.rec.ev("keys", self.label)
        return [k for k, _ in self.pairs]

    def __getitem__(self, key):
        self.rec.ev("getitem", self.label, self.rec.describe(key))
        for k, v in self.pairs:
            if k == key:
                return v
        raise KeyError(key)

    def get(self, key, default=None):
        self.rec.ev("mget", self.label, self.rec.describe(key), self.rec.describe(default))
        for k, v in self.pairs:
            if k == key:
                return v
        return default

    def update(self, other):
        self.rec.ev("update", self.label, self.rec.describe(other))
        return "ignored"


class FakeG:
    """Stand-in for Flask's `g` that records every attribute read and write."""

    def __init__(self, rec, refuse=None):
        object.__setattr__(self, "_rec", rec)
        object.__setattr__(self, "_refuse", refuse)
        object.__setattr__(self, "_attrs", {})
        rec.labels[id(self)] = "g"
        rec.keep.append(self)

    def __getattr__(self, name):
        rec = object.__getattribute__(self, "_rec")
        rec.ev("g.get", name)
        attrs = object.__getattribute__(self, "_attrs")
        if name not in attrs:
            raise AttributeError(name)
        return attrs[name]

    def __setattr__(self, name, value):
        rec = object.__getattribute__(self, "_rec")
        rec.ev("g.set", name, rec.describe(value))
        if name == object.__getattribute__(self, "_refuse"):
            raise RuntimeError("g refuses " + name)
        object.__getattribute__(self, "_attrs")[name] = value

    def _snapshot(self):
        rec = object.__getattribute__(self, "_rec")
        return {k: rec.describe(v) for k, v in object.__getattribute__(self, "_attrs").items()}


class Builder:
    """Turns value and behaviour plans into fresh recording objects."""

    def __init__(self, rec, mod=None):
        self.rec = rec
        self.mod = mod
        self.named = {}

    def value(self, plan):
        rec = self.rec
        kind = plan[0]
        if kind == "none":
            return None
        if kind == "named":
            self.named[plan[1]] = self.value(plan[2])
            return self.named[plan[1]]
        if kind == "gen":
            label = "gen#%d" % self.rec.counts.get("gen", 0)
            self.rec.counts["gen"] = self.rec.counts.get("gen", 0) + 1
            built = [self.value(i) for i in plan[1]]

            def generator():
                for i, item in enumerate(built):
                    rec.ev("yield", label, i)
                    yield item
                rec.ev("yield", label, "end")
            g = generator()
            rec.labels[id(g)] = label
            rec.keep.append(g)
            return g
        if kind in ("str", "int", "float", "bool"):
            return plan[1]
        if kind == "bytes":
            return plan[1].encode()
        if kind == "strsub":
            return StrSub(rec, plan[1], plan[2] if len(plan) > 2 else "plain")
        if kind == "tuple":
            t = tuple(self.value(s) for s in plan[1])
            rec.name(t, "tuple")
            return t
        if kind == "list":
            t = [self.value(s) for s in plan[1]]
            rec.name(t, "list")
            return t
        if kind == "set":
            t = set(self.value(s) for s in plan[1])
            rec.name(t, "set")
            return t
        if kind == "selfref":
            t = []
            t.append(t)
            rec.name(t, "selfref")
            return t
        if kind == "iter":
            return Items(rec, "iter", [self.value(s) for s in plan[1]], plan[2] if len(plan) > 2 else None)
        if kind == "dict":
            d = {self.value(k): self.value(v) for k, v in plan[1]}
            rec.name(d, "bdict")
            return d
        if kind == "dictsub":
            cls = IterDictSub if len(plan) > 2 and plan[2] else DictSub
            return cls(rec, [(self.value(k), self.value(v)) for k, v in plan[1]])
        if kind == "mapping":
            return Mapping(rec, "mapping", [(self.value(k), self.value(v)) for k, v in plan[1]])
        if kind == "container":
            result = plan[2] if len(plan) > 2 else None
            if isinstance(result, list) and result[0] == "clear":
                # Empties a container that the module is iterating over at that moment.
                target = result[1]
                result = lambda: self.named[target].clear()  # noqa: E731
            elif isinstance(result, list):
                result = self.value(result)
            return Container(rec, "container", [self.value(s) for s in plan[1]], result)
        if kind == "cmp":
            return Cmp(rec, "cmp", self.value(plan[1]))
        if kind == "obj":
            label = self.unique(plan[1])
            members = {name: self.behaviour(label, name, b) for name, b in plan[2].items()}
            return Collab(rec, label, members, plan[3] if len(plan) > 3 else True)
        simple = {"falsy": Falsy, "truthy": Truthy, "boolraise": BoolRaise, "lenzero": LenZero,
                  "noniter": NonIter, "iterraise": IterRaise, "hashraise": HashRaise, "eqraise": EqRaise}
        return simple[kind](rec, kind)

    def unique(self, base):
        n = self.rec.counts.get("obj:" + base, 0)
        self.rec.counts["obj:" + base] = n + 1
        return base if n == 0 else "%s#%d" % (base, n)

    def behaviour(self, owner, name, plan):
        """A zero-argument getter for the member `name`: the value, or a recording callable."""
        rec = self.rec
        kind = plan[0]
        if kind == "val":
            value = self.value(plan[1])
            return lambda: value
        if kind == "attrraise":
            def getter():
                raise make_exc(plan[1])
            return getter
        if kind == "uncallable":
            return lambda: 42
        if kind == "fresh":
            # A member that gives a new object at every read.
            return lambda: self.value(plan[1])
        if kind == "delete":
            # Removes a module global, then behaves as `inner`: probes when the module reads it.
            inner = self.behaviour(owner, name, plan[2])

            def deleting():
                member = inner()

                def call(*args, **kwargs):
                    rec.ev("delete", plan[1])
                    vars(self.mod).pop(plan[1], None)
                    return member(*args, **kwargs)
                return call
            return deleting
        # Callable members: a new function object at each read, like a bound method.
        def getter():
            def member(*args, **kwargs):
                rec.ev("call", "%s.%s" % (owner, name), rec.args(args, kwargs))
                if kind == "raise":
                    raise make_exc(plan[1])
                if kind == "mark" and args and issubclass(type(args[0]), flask.Response):
                    args[0].headers.add("X-Mark", "%s.%s" % (owner, name))
                if kind == "uuid":
                    return self.uuid_result(plan, args, kwargs)
                return self.value(plan[1])
            return member
        return getter

    def uuid_result(self, plan, args, kwargs):
        """`uuid.UUID` and `uuid.uuid1` of the fake uuid module: objects with a recorded `time`."""
        if plan[1] == "parse":
            parsed = real_uuid.UUID(*args, **kwargs)
            time = ["int", parsed.time] if plan[2] is None else plan[2]
        else:
            time = plan[2]
        return self.value(["obj", "uuid_value", {"time": ["val", time]}])


# ---------------------------------------------------------------------------------------------
# Running one scenario


BLUEPRINT_NAMES = CAPTURED["refresh"]


def patch_globals(mod, scen, rec, build):
    """Module globals replaced for one run; returns the originals for restoring."""
    saved = dict(vars(mod))

    def redirect(*args, **kwargs):
        rec.ev("redirect", rec.args(args, kwargs))
        resp = flask.redirect(*args, **kwargs)
        rec.name(resp, "resp")
        return resp

    def url_for(*args, **kwargs):
        rec.ev("url_for", rec.args(args, kwargs))
        return flask.url_for(*args, **kwargs)

    def jsonify(*args, **kwargs):
        rec.ev("jsonify", rec.args(args, kwargs))
        return flask.jsonify(*args, **kwargs)

    mod.redirect = redirect
    mod.url_for = url_for
    mod.jsonify = jsonify
    mod.uuid = build.value(scen["uuid"])
    fake_g = None
    if scen.get("g") is not None:
        fake_g = mod.g = FakeG(rec, scen["g"] or None)
    if scen.get("request") is not None:
        mod.request = build.value(scen["request"])
    for name in scen.get("delete_globals", ()):
        delattr(mod, name)
    return saved, fake_g


def restore_globals(mod, saved):
    for name in list(vars(mod)):
        if name not in saved:
            delattr(mod, name)
    for name, value in saved.items():
        if vars(mod).get(name, saved) is not value:
            setattr(mod, name, value)


def exc_outcome(e):
    return {"exc": type(e).__module__ + "." + type(e).__qualname__, "msg": str(e)}


def build_blueprint(mod, scen, build):
    cfg = scen["cfg"]
    tm = build.value(scen["tm"])
    rm = build.value(scen["rm"])
    um = build.value(scen["um"])
    kwargs = {name: build.value(cfg[name]) for name in ("app_name", "sso_provider_url", "token_life")
              if name in cfg}
    return mod.QorSsoFlask.get_sso_blueprint(
        build.value(cfg["home_path"]), tm, build.value(cfg["refresh_path"]), rm, None,
        user_manager=um, debug=True, **kwargs)


def new_app(blueprint, captured):
    app = Flask("diffapp", static_folder=None)
    app.testing = True
    app.config["PROPAGATE_EXCEPTIONS"] = True

    @app.route("/page")
    def page():
        return "page"

    @app.route("/item/<int:item_id>")
    def item(item_id):
        return "item %d" % item_id

    app.register_blueprint(blueprint)

    @app.teardown_request
    def keep_g(exc):
        captured["g"] = dict(vars(flask.g._get_current_object()))

    return app


class _SetupCapture:
    """Stands in for Flask's blueprint setup state to collect what a blueprint would register."""

    def __init__(self):
        self.views = []

    def add_url_rule(self, rule, endpoint=None, view_func=None, **options):
        self.views.append((rule, endpoint or view_func.__name__, view_func, sorted(options.get("methods") or [])))


def blueprint_views(blueprint):
    capture = _SetupCapture()
    for deferred in blueprint.deferred_functions:
        deferred(capture)
    return capture.views


_SHARED = {}


def make_app(blueprint, scen, captured):
    """An app serving `blueprint`. Compiling URL rules dominates the run time, so one app is kept
    and only its view functions are exchanged, as long as the new blueprint has the same rules;
    scenarios marked "fresh_app" get an app of their own."""
    views = blueprint_views(blueprint)
    shape = [(rule, endpoint, methods) for rule, endpoint, _, methods in views]
    if scen.get("fresh_app") or _SHARED.get("shape") != shape:
        app = new_app(blueprint, captured)
        if not scen.get("fresh_app"):
            _SHARED.update(shape=shape, app=app, captured=captured, wsgi_app=app.wsgi_app)
    else:
        app = _SHARED["app"]
        for _, endpoint, view, _ in views:
            app.view_functions["%s.%s" % (blueprint.name, endpoint)] = view
        _SHARED["captured"].clear()
        captured = _SHARED["captured"]
        app.wsgi_app = _SHARED["wsgi_app"]
    if scen.get("drop_host"):
        inner = app.wsgi_app

        def without_host(environ, start_response):
            environ.pop("HTTP_HOST", None)
            return inner(environ, start_response)

        app.wsgi_app = without_host
    return app, captured


def run_request(mod, scen):
    rec = Recorder()
    build = Builder(rec, mod)
    saved, fake_g = patch_globals(mod, scen, rec, build)
    captured = {}
    out = {}
    try:
        try:
            blueprint = build_blueprint(mod, scen, build)
        except BaseException as e:
            out = {"phase": "factory", **exc_outcome(e)}
            return out
        app, captured = make_app(blueprint, scen, captured)
        client = app.test_client(use_cookies=False)  # keeps the Cookie header as given
        req = scen["req"]
        headers = [tuple(h) for h in req["headers"]]
        if req["cookies"]:
            headers.append(("Cookie", "; ".join("%s=%s" % tuple(c) for c in req["cookies"])))
        try:
            resp = client.open(req["path"], method=req["method"], query_string=req["query"],
                               headers=headers, data=req.get("form"))
            out = {"status": resp.status_code, "headers": list(resp.headers), "body": resp.get_data()}
        except BaseException as e:
            out = exc_outcome(e)
    finally:
        restore_globals(mod, saved)
        out["events"] = rec.events
        out["g"] = {k: rec.describe(v) for k, v in captured.get("g", {}).items()}
        if fake_g is not None:
            out["fake_g"] = fake_g._snapshot()
    return out


def closure_of(handler, names):
    return dict(zip(names, [c.cell_contents for c in handler.__closure__]))


def run_get_sso_url(mod, scen):
    """Calls the blueprint's `get_sso_url` directly with arbitrary values."""
    rec = Recorder()
    build = Builder(rec, mod)
    saved, _ = patch_globals(mod, scen, rec, build)
    out = {}
    try:
        blueprint = build_blueprint(mod, scen, build)
        refresh = [view for _, endpoint, view, _ in blueprint_views(blueprint) if endpoint == "refresh"][0]
        get_sso_url = closure_of(refresh, BLUEPRINT_NAMES)["get_sso_url"]
        args = [build.value(s) for s in scen["args"]]
        passed = {k: build.value(v) for k, v in scen["kwargs"]}
        before = rec.describe(passed)
        try:
            out = {"result": rec.describe(get_sso_url(*args, **passed))}
        except BaseException as e:
            out = exc_outcome(e)
        out["kwargs_before"] = before
        out["kwargs_after"] = rec.describe(passed)
    finally:
        restore_globals(mod, saved)
        out["events"] = rec.events
    return out


def run_factory(mod, scen):
    """Calls `get_sso_blueprint` with the scenario's arguments and reports the routes it made."""
    rec = Recorder()
    build = Builder(rec)
    args = [build.value(s) for s in scen["args"]]
    kwargs = {k: build.value(v) for k, v in scen["kwargs"]}
    try:
        blueprint = mod.QorSsoFlask.get_sso_blueprint(*args, **kwargs)
        app = Flask("diffapp")
        app.register_blueprint(blueprint)
        rules = [(r.rule, r.endpoint, sorted(r.methods)) for r in app.url_map.iter_rules()
                 if r.endpoint.startswith("sso.")]
        out = {"name": blueprint.name, "rules": rules}
    except BaseException as e:
        out = exc_outcome(e)
    out["events"] = rec.events
    return out


def run_structure(mod, scen):
    """What a host can see of the class, the factory and the functions one call makes."""
    import inspect
    rec = Recorder()
    build = Builder(rec)
    passed = {name: build.value(plan) for name, plan in scen["args"]}
    blueprint = mod.QorSsoFlask.get_sso_blueprint(**passed)
    app = Flask("diffapp")
    app.register_blueprint(blueprint)
    labels = {id(v): k for k, v in passed.items()}

    def function(fn):
        closure = fn.__closure__ or ()
        return {
            "name": fn.__name__, "qualname": fn.__qualname__, "defaults": fn.__defaults__,
            "kwdefaults": fn.__kwdefaults__, "doc": fn.__doc__, "annotations": repr(fn.__annotations__),
            "signature": str(inspect.signature(fn)), "module_is_name": fn.__module__ == mod.__name__,
            "globals_is_namespace": fn.__globals__ is vars(mod),
            "closure": [labels[id(c.cell_contents)] if id(c.cell_contents) in labels
                        else c.cell_contents.__qualname__ for c in closure],
        }

    factory = mod.QorSsoFlask.__dict__["get_sso_blueprint"].__func__
    out = {
        "namespace": [k for k in vars(mod) if not k.startswith("_")],
        "class_doc": mod.QorSsoFlask.__doc__,
        "class_dict": [k for k in vars(mod.QorSsoFlask)],
        "factory": function(factory),
        "factory_defaults": factory.__defaults__,
        "blueprint": (blueprint.name, blueprint.import_name == mod.__name__, blueprint.url_prefix),
        "handlers": {ep: function(fn) for ep, fn in app.view_functions.items() if ep.startswith("sso.")},
        "get_sso_url": function(closure_of(app.view_functions["sso.refresh"], BLUEPRINT_NAMES)["get_sso_url"]),
        "rules": [(r.rule, r.endpoint, sorted(r.methods)) for r in app.url_map.iter_rules()],
    }
    out["events"] = rec.events
    return out


RUNNERS = {"structure": run_structure, "request": run_request, "get_sso_url": run_get_sso_url, "factory": run_factory}


def run(mod, scen):
    return RUNNERS[scen["kind"]](mod, scen)


def compare(native, twin):
    """Hard differences (behaviour) and soft ones (exception messages only)."""
    hard, soft = [], []
    for key in sorted(set(native) | set(twin)):
        if key == "msg":
            continue
        if native.get(key) != twin.get(key):
            hard.append(key)
    if not hard and native.get("msg") != twin.get("msg"):
        soft.append("msg")
    return hard, soft
