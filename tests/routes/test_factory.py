"""The blueprint factory: routes, handler objects, captured values and failures."""

import builtins

import flask
import pytest

import sso

from tests.support import CAPTURED, PARAMETERS, Falsy, TruthRaises

from .conftest import HOME_PATH, blueprint_kwargs, captured, host_app

HANDLERS = ["provider", "refresh", "callback", "logout", "debug"]
DEFAULT_METHODS = {"GET", "HEAD", "OPTIONS"}


def build(**overrides):
    return sso.QorSsoFlask.get_sso_blueprint(**blueprint_kwargs(**overrides))


def sso_rules(app):
    """The blueprint's rules in the order they were registered (Werkzeug before 2.2
    lists rules in its matching order)."""
    rules = {rule.endpoint: rule for rule in app.url_map.iter_rules()}
    return [rules[endpoint] for endpoint in app.view_functions if endpoint.startswith("sso.")]


def all_functions(app):
    """The five handlers and the get_sso_url of one blueprint, by name."""
    functions = {name: app.view_functions[f"sso.{name}"] for name in HANDLERS}
    functions["get_sso_url"] = captured(functions["refresh"])["get_sso_url"]
    return functions


class FakeBlueprint:
    """Records how the factory drives a blueprint: construction, `route` look-ups,
    `route` calls and decorator calls, in one list."""

    def __init__(self, *args, **kwargs):
        self.calls = [("Blueprint", args, kwargs)]
        self.fail = {}

    @property
    def route(self):
        self.calls.append(("fetch route", (), {}))
        return self._route

    def _route(self, *args, **kwargs):
        self.calls.append(("route", args, kwargs))
        if self.fail.get("route") == args[0]:
            raise RuntimeError("route refused")

        def decorator(*f_args, **f_kwargs):
            self.calls.append(("decorate", f_args, f_kwargs))
            if self.fail.get("decorate") == args[0]:
                raise RuntimeError("decorator refused")
            return "ignored"

        return decorator


@pytest.fixture
def fake_blueprint(monkeypatch):
    made = []

    def factory(*args, **kwargs):
        blueprint = FakeBlueprint(*args, **kwargs)
        blueprint.fail = dict(factory.fail)
        made.append(blueprint)
        return blueprint

    factory.fail = {}
    factory.made = made
    monkeypatch.setattr(sso, "Blueprint", factory)
    return factory


class Tripwire:
    """Records every attribute read, truth test, comparison, hash and call."""

    def __init__(self, touched):
        object.__setattr__(self, "_touched", touched)

    def _touch(self, what):
        object.__getattribute__(self, "_touched").append(what)

    def __getattribute__(self, name):
        Tripwire._touch(self, name)
        return object.__getattribute__(self, name)

    def __bool__(self):
        Tripwire._touch(self, "__bool__")
        return True

    def __len__(self):
        Tripwire._touch(self, "__len__")
        return 1

    def __eq__(self, other):
        Tripwire._touch(self, "__eq__")
        return False

    def __hash__(self):
        Tripwire._touch(self, "__hash__")
        return 0

    def __call__(self, *args, **kwargs):
        Tripwire._touch(self, "__call__")

    def __iter__(self):
        Tripwire._touch(self, "__iter__")
        return iter(())


def test_route_table(make_app):
    app = make_app(debug=True)
    table = [(rule.rule, rule.endpoint, rule.methods) for rule in sso_rules(app)]
    assert table == [
        ("/provider", "sso.provider", DEFAULT_METHODS),
        ("/refresh", "sso.refresh", DEFAULT_METHODS),
        ("/callback", "sso.callback", DEFAULT_METHODS | {"POST"}),
        ("/logout", "sso.logout", DEFAULT_METHODS),
        ("/debug", "sso.debug", DEFAULT_METHODS),
    ]
    blueprint = app.sso_blueprint
    assert isinstance(blueprint, flask.Blueprint)
    assert (blueprint.name, blueprint.import_name) == ("sso", "sso")
    assert (blueprint.url_prefix, blueprint.subdomain) == (None, None)
    assert len(blueprint.deferred_functions) == 5
    for name in HANDLERS:
        assert app.view_functions[f"sso.{name}"].__name__ == name


@pytest.mark.parametrize(
    "debug, registered",
    [
        (True, True),
        (False, False),
        (None, False),
        (0, False),
        ("", False),
        ([], False),
        ("False", True),
        (1, True),
        ([0], True),
        (Falsy(), False),
    ],
)
def test_debug_route_follows_truth_of_debug(make_app, debug, registered):
    app = make_app(debug=debug)
    rules = [rule.rule for rule in sso_rules(app)]
    expected = ["/provider", "/refresh", "/callback", "/logout"] + (["/debug"] if registered else [])
    assert rules == expected
    assert len(app.sso_blueprint.deferred_functions) == len(expected)
    assert ("sso.debug" in app.view_functions) is registered


def test_debug_truth_test_failure_reaches_caller(token_manager, role_manager):
    with pytest.raises(RuntimeError, match="no truth"):
        build(token_manager=token_manager, role_manager=role_manager, debug=TruthRaises())


@pytest.mark.parametrize("name", HANDLERS + ["get_sso_url"])
def test_function_attributes(app, name):
    function = all_functions(app)[name]
    assert function.__name__ == name
    assert function.__qualname__ == f"QorSsoFlask.get_sso_blueprint.<locals>.{name}"
    assert function.__module__ == "sso"
    assert function.__globals__ is vars(sso)
    assert function.__doc__ is None
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    expected = {"next_point": str} if name == "get_sso_url" else {}
    assert function.__annotations__ == expected
    assert type(function.__annotations__) is dict


@pytest.mark.parametrize("name", HANDLERS + ["get_sso_url"])
def test_annotations_are_new_per_call(make_app, name):
    first, second = all_functions(make_app()), all_functions(make_app())
    assert first[name] is not second[name]
    assert first[name].__annotations__ is not second[name].__annotations__


@pytest.mark.parametrize("name", HANDLERS + ["get_sso_url"])
def test_captured_values_are_the_objects_passed(log, make_app, token_manager, role_manager, user_manager, name):
    settings = dict(
        home_path=type("Path", (str,), {})(HOME_PATH),
        refresh_path=type("Path", (str,), {})("/r"),
        app_name=type("Name", (str,), {})("app"),
        sso_provider_url=type("Url", (str,), {})("https://sso.example"),
        token_life=type("Life", (int,), {})(120),
        user_manager=user_manager,
    )
    functions = all_functions(make_app(**settings))
    settings.update(token_manager=token_manager, role_manager=role_manager, get_sso_url=functions["get_sso_url"])
    cells = captured(functions[name])
    assert list(cells) == CAPTURED[name]
    for key, value in cells.items():
        assert value is settings[key], key
    assert log == []


def test_blueprints_are_independent(token_manager, role_manager):
    apps = [
        host_app(build(home_path=path, token_manager=token_manager, role_manager=role_manager))
        for path in ("/first", "/second")
    ]
    assert apps[0].sso_blueprint is not apps[1].sso_blueprint
    assert [app.sso_blueprint.name for app in apps] == ["sso", "sso"]
    locations = [app.test_client().get("/logout").headers["Location"] for app in apps]
    assert locations == ["/first", "/second"]


def test_factory_drives_the_blueprint_in_order(fake_blueprint):
    result = build(debug=True)
    assert fake_blueprint.made == [result]
    calls = result.calls
    assert calls[0] == ("Blueprint", ("sso", "sso"), {})
    expected_routes = [
        ("/provider", {"methods": ["GET"]}),
        ("/refresh", {"methods": ["GET"]}),
        ("/callback", {"methods": ["GET", "POST"]}),
        ("/logout", {}),
        ("/debug", {"methods": ["GET"]}),
    ]
    assert [name for name, _, _ in calls[1:]] == ["fetch route", "route", "decorate"] * 5
    routes = [(args, kwargs) for name, args, kwargs in calls if name == "route"]
    assert routes == [((rule,), kwargs) for rule, kwargs in expected_routes]
    decorated = [args for name, args, kwargs in calls if name == "decorate"]
    assert [len(args) for args in decorated] == [1] * 5
    assert [args[0].__name__ for args in decorated] == HANDLERS
    assert all(kwargs == {} for name, _, kwargs in calls if name == "decorate")


def test_methods_lists_are_new_per_call(fake_blueprint):
    def methods_lists(blueprint):
        return [kwargs["methods"] for name, _, kwargs in blueprint.calls if name == "route" and kwargs]

    first = methods_lists(build())
    first[0].append("POST")
    first[2].clear()
    second = methods_lists(build(debug=True))
    assert second == [["GET"], ["GET"], ["GET", "POST"], ["GET"]]
    assert len({id(methods) for methods in first + second}) == 8


def test_import_name_is_the_module_global_name_at_call_time(fake_blueprint, monkeypatch):
    monkeypatch.setattr(sso, "__name__", "renamed")
    assert build().calls[0] == ("Blueprint", ("sso", "renamed"), {})


@pytest.mark.parametrize(
    "fail, debug, exception, calls_done",
    [
        ({"route": "/provider"}, True, RuntimeError, ["Blueprint", "fetch route", "route"]),
        ({"route": "/callback"}, True, RuntimeError, ["Blueprint"] + ["fetch route", "route", "decorate"] * 2 + ["fetch route", "route"]),
        ({"decorate": "/refresh"}, True, RuntimeError, ["Blueprint"] + ["fetch route", "route", "decorate"] * 2),
        ({"decorate": "/debug"}, True, RuntimeError, ["Blueprint"] + ["fetch route", "route", "decorate"] * 5),
        ({}, TruthRaises(), RuntimeError, ["Blueprint"] + ["fetch route", "route", "decorate"] * 4),
    ],
)
def test_failure_in_a_step_propagates(fake_blueprint, fail, debug, exception, calls_done):
    fake_blueprint.fail = fail
    with pytest.raises(exception):
        build(debug=debug)
    assert [name for name, _, _ in fake_blueprint.made[0].calls] == calls_done


def test_blueprint_call_failure_propagates(monkeypatch):
    calls = []

    def refusing(*args, **kwargs):
        calls.append(args)
        raise LookupError("no blueprint")

    monkeypatch.setattr(sso, "Blueprint", refusing)
    with pytest.raises(LookupError, match="no blueprint"):
        build()
    assert calls == [("sso", "sso")]


def test_blueprint_global_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.delattr(sso, "Blueprint")
    with pytest.raises(NameError):
        build()
    monkeypatch.setattr(builtins, "Blueprint", FakeBlueprint, raising=False)
    assert isinstance(build(), FakeBlueprint)


def test_factory_touches_no_argument():
    touched = []
    wires = {name: Tripwire(touched) for name in PARAMETERS[:-1]}  # all but `debug`
    factory = vars(sso.QorSsoFlask)["get_sso_blueprint"].__func__
    blueprint = factory(Tripwire(touched), **wires, debug=True)
    assert isinstance(blueprint, flask.Blueprint)
    assert len(blueprint.deferred_functions) == 5
    assert touched == []
