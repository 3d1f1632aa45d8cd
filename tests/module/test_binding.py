"""How the arguments of `get_sso_blueprint` bind, and how a wrong call is refused.

The bound values are read back from the blueprint: each handler keeps the
arguments it uses as its captured values, and "/debug" exists only in debug mode.
Refused calls are compared with a Python function of the same signature on the
same interpreter, message for message.
"""

import flask
import pytest

import sso

from tests import support
from tests.support import PARAMETERS

# The handlers of every blueprint ("/debug" only comes with debug mode).
CAPTURED = {name: support.CAPTURED[name] for name in ["provider", "refresh", "callback", "logout"]}


class Tokens:
    removed = 0

    @classmethod
    def remove_all_tokens(cls, resp):
        cls.removed += 1


class Roles:
    pass


class Matrix:
    pass


class Users:
    pass


REQUIRED = ["/landing", Tokens, "/sso/refresh", Roles, Matrix]
# Values unlike every default, so a lost argument shows.
ALL = REQUIRED + [Users, "demo-app", "https://sso.example/login", 7, True]
DEFAULTS = {
    "user_manager": None,
    "app_name": "",
    "sso_provider_url": "",
    "token_life": 120,
    "debug": False,
}


def registered(blueprint):
    app = flask.Flask(__name__)
    app.testing = True
    app.config["PROPAGATE_EXCEPTIONS"] = True
    app.register_blueprint(blueprint)
    return app


def bound_values(blueprint):
    """The values the blueprint's handlers hold, by parameter name, and `debug` as the
    presence of the "/debug" route."""
    app = registered(blueprint)
    values = {}
    for handler, names in CAPTURED.items():
        cells = app.view_functions["sso." + handler].__closure__
        assert len(cells) == len(names), handler
        for name, cell in zip(names, cells):
            if name != "get_sso_url":
                values.setdefault(name, []).append(cell.cell_contents)
    for name, seen in values.items():
        # Every handler holding a value holds the same object.
        assert all(value is seen[0] for value in seen), name
    values = {name: seen[0] for name, seen in values.items()}
    values["debug"] = "sso.debug" in app.view_functions
    return values


def expected_values(arguments):
    expected = dict(arguments)
    del expected["matrix_manager"]  # accepted, never held
    expected["debug"] = bool(expected["debug"])
    return expected


def assert_bound(blueprint, arguments):
    values = bound_values(blueprint)
    expected = expected_values(arguments)
    assert sorted(values) == sorted(expected)
    for name, value in expected.items():
        assert values[name] is value, name


def split(count, order=None):
    """The first `count` values by position, the rest by keyword (in `order`)."""
    keywords = dict(zip(PARAMETERS[count:], ALL[count:]))
    if order is not None:
        keywords = {name: keywords[name] for name in order if name in keywords}
    return ALL[:count], keywords


@pytest.mark.parametrize(
    "args, kwargs",
    [
        split(10),
        split(0),
        split(0, order=reversed(PARAMETERS)),
        split(5, order=["debug", "app_name", "token_life", "user_manager", "sso_provider_url"]),
        split(2, order=["matrix_manager", "refresh_path", "debug", "role_manager"] + PARAMETERS),
    ],
    ids=["all by position", "all by keyword", "keywords reversed", "required by position", "mixed"],
)
def test_arguments_bind_by_position_and_keyword(args, kwargs):
    blueprint = sso.QorSsoFlask.get_sso_blueprint(*args, **kwargs)
    assert_bound(blueprint, dict(zip(PARAMETERS, ALL)))


@pytest.mark.parametrize(
    "args, kwargs",
    [(REQUIRED, {}), ([], dict(zip(PARAMETERS, REQUIRED)))],
    ids=["by position", "by keyword"],
)
def test_required_arguments_only_take_the_defaults(args, kwargs):
    blueprint = sso.QorSsoFlask.get_sso_blueprint(*args, **kwargs)
    arguments = dict(zip(PARAMETERS, REQUIRED), **DEFAULTS)
    assert_bound(blueprint, arguments)

    client = registered(blueprint).test_client()
    removed = Tokens.removed
    response = client.get("/logout")
    assert (response.status_code, response.headers["Location"]) == (302, "/landing")
    assert Tokens.removed == removed + 1
    assert client.get("/debug").status_code == 404


@pytest.mark.parametrize("debug", [1, "yes", [0]])
def test_any_true_debug_value_adds_the_debug_route(debug):
    blueprint = sso.QorSsoFlask.get_sso_blueprint(*REQUIRED, debug=debug)
    rules = registered(blueprint).url_map.iter_rules()
    assert [rule.rule for rule in rules if rule.endpoint == "sso.debug"] == ["/debug"]


class Derived(sso.QorSsoFlask):
    pass


@pytest.mark.parametrize(
    "owner",
    [Derived, Derived(), sso.QorSsoFlask()],
    ids=["subclass", "subclass instance", "instance"],
)
def test_binding_through_a_subclass_or_instance(owner):
    blueprint = owner.get_sso_blueprint(*ALL)
    assert_bound(blueprint, dict(zip(PARAMETERS, ALL)))


class QorSsoFlask:
    """The same signature in Python, for the interpreter's own binding errors."""

    @classmethod
    def get_sso_blueprint(
        cls,
        /,
        home_path,
        token_manager,
        refresh_path,
        role_manager,
        matrix_manager,
        user_manager=None,
        app_name="",
        sso_provider_url="",
        token_life=120,
        debug=False,
    ):
        raise AssertionError("a refused call reached the body")


def method(owner):
    return owner.get_sso_blueprint


def function(owner):
    return vars(owner)["get_sso_blueprint"].__func__


# (how the callable is reached, positional values, keyword values)
REFUSED = {
    "no arguments": (method, [], {}),
    "one missing": (method, ALL[:4], {}),
    "two missing": (method, ALL[:3], {}),
    "three missing": (method, ALL[:2], {}),
    "missing after keywords": (method, ALL[:1], {"refresh_path": "/r", "debug": True}),
    "only optional keywords": (method, [], {"debug": True, "app_name": "a"}),
    "eleven positional": (method, ALL + ["extra"], {}),
    "eleven positional and a keyword": (method, ALL + ["extra"], {"debug": False}),
    "unknown keyword": (method, REQUIRED, {"provider_url": "x"}),
    # From 3.13 on the interpreter suggests the closest parameter name.
    "mistyped keyword": (method, REQUIRED, {"sso_provider": "x"}),
    "keyword like no parameter": (method, REQUIRED, {"zzz": "x"}),
    "mistyped cls": (method, REQUIRED, {"clz": "x"}),
    "unknown keyword and missing": (method, [], {"provider_url": "x"}),
    "eleven positional and an unknown keyword": (method, ALL + ["extra"], {"provider_url": "x"}),
    "position and keyword": (method, REQUIRED, {"home_path": "/again"}),
    # The first offending keyword decides.
    "doubled before unknown": (method, ALL[:1], {"home_path": "/again", "provider_url": "x"}),
    "unknown before doubled": (method, ALL[:1], {"provider_url": "x", "home_path": "/again"}),
    "optional by position and keyword": (method, ALL[:7], {"app_name": "again"}),
    "cls by keyword": (method, REQUIRED, {"cls": QorSsoFlask}),
    "cls by keyword only": (method, [], {"cls": QorSsoFlask}),
    "unknown keyword before cls": (method, REQUIRED, {"provider_url": "x", "cls": QorSsoFlask}),
    "keyword not text": (method, REQUIRED, {1: 2}),
    "function without cls": (function, [], {}),
    "function with cls only": (function, ["cls"], {}),
    "function, cls by keyword": (function, [], dict(zip(PARAMETERS, ALL), cls=QorSsoFlask)),
    "function, twelve positional": (function, ["cls"] + ALL + ["extra"], {}),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_call_matches_the_interpreter(case):
    reach, args, kwargs = REFUSED[case]
    with pytest.raises(TypeError) as python_error:
        reach(QorSsoFlask)(*args, **kwargs)
    with pytest.raises(TypeError) as native_error:
        reach(sso.QorSsoFlask)(*args, **kwargs)
    assert type(native_error.value) is TypeError
    assert str(native_error.value) == str(python_error.value)


def test_refused_messages():
    # The interpreter's forms that the table above relies on.
    def message(*args, **kwargs):
        with pytest.raises(TypeError) as error:
            sso.QorSsoFlask.get_sso_blueprint(*args, **kwargs)
        return str(error.value)

    # The name as this interpreter's errors give it: the code name up to 3.9,
    # the qualified name from 3.10 on.
    with pytest.raises(TypeError) as error:
        QorSsoFlask.get_sso_blueprint()
    name = str(error.value).split("(", 1)[0]
    assert name in ("get_sso_blueprint", "QorSsoFlask.get_sso_blueprint")

    assert message(*ALL[:4]) == (
        f"{name}() missing 1 required positional argument: 'matrix_manager'"
    )
    assert message(*ALL[:3]) == (
        f"{name}() missing 2 required positional arguments: "
        "'role_manager' and 'matrix_manager'"
    )
    assert message() == (
        f"{name}() missing 5 required positional arguments: 'home_path', "
        "'token_manager', 'refresh_path', 'role_manager', and 'matrix_manager'"
    )
    assert message(*ALL, None) == (
        f"{name}() takes from 6 to 11 positional arguments but 12 were given"
    )
    assert message(*REQUIRED, cls=None) == (
        f"{name}() got some positional-only arguments passed as keyword arguments: 'cls'"
    )
    assert message(*REQUIRED, sso_provider="x").startswith(
        f"{name}() got an unexpected keyword argument 'sso_provider'"
    )
