"""The State value and the provider URL that get_sso_url builds."""

import json
import types

import pytest

import sso

from .conftest import ORIGIN, PROVIDER_URL, captured, json_of, provider_url, raising

STATE_TABLE = [
    ("home", [], '{"next": "home"}', "eyJuZXh0IjogImhvbWUifQ=="),
    (None, [], '{"next": null}', "eyJuZXh0IjogbnVsbH0="),
    ("home", [("id", "?")], '{"id": "?", "next": "home"}', "eyJpZCI6ICI_IiwgIm5leHQiOiAiaG9tZSJ9"),
    ("home", [("next", "x"), ("id", "7")], '{"next": "home", "id": "7"}', "eyJuZXh0IjogImhvbWUiLCAiaWQiOiAiNyJ9"),
    ("home", [("q", "café")], '{"q": "caf\\u00e9", "next": "home"}', "eyJxIjogImNhZlx1MDBlOSIsICJuZXh0IjogImhvbWUifQ=="),
]


def url_builder(make_app, **settings):
    return captured(make_app(**settings).view_functions["sso.refresh"])["get_sso_url"]


@pytest.mark.parametrize("next_point, keywords, json_text, state", STATE_TABLE)
def test_state_value(get_sso_url, log, next_point, keywords, json_text, state):
    assert get_sso_url(next_point, **dict(keywords)) == provider_url(state)
    assert json_of(state) == json_text
    assert log == [("token.get_origin_fqdn", (), {})]


def test_next_point_by_keyword(get_sso_url):
    assert get_sso_url(next_point="home") == provider_url("eyJuZXh0IjogImhvbWUifQ==")


@pytest.mark.parametrize(
    "value",
    [
        '"\\\b\f\n\r\t/~ \x7f',
        "\U0001F600",
        [1, 2.5, True, False, None],
        (1, "a"),
        {"1": {2: [3], True: None, None: 0.1}},
        float("nan"),
        float("-inf"),
        10**30,
    ],
)
def test_json_text_has_the_default_form(get_sso_url, value):
    state = get_sso_url("home", v=value).split("?state=")[1].split("&callback=")[0]
    assert json_of(state) == json.dumps({"v": value, "next": "home"})
    assert set(state.rstrip("=")) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def test_json_and_base64_are_module_globals_read_at_each_call(get_sso_url, monkeypatch):
    seen = []

    def dumps(*args, **kwargs):
        seen.append(("dumps", args, kwargs, list(args[0].items())))
        return json.dumps(*args, **kwargs)

    def urlsafe_b64encode(*args, **kwargs):
        seen.append(("urlsafe_b64encode", args, kwargs))
        return b"U1RBVEU="

    monkeypatch.setattr(sso, "json", types.SimpleNamespace(dumps=dumps))
    monkeypatch.setattr(sso, "base64", types.SimpleNamespace(urlsafe_b64encode=urlsafe_b64encode))
    assert get_sso_url("home", id="7") == provider_url("U1RBVEU=")
    assert seen == [
        ("dumps", ({"id": "7", "next": "home"},), {}, [("id", "7"), ("next", "home")]),
        ("urlsafe_b64encode", (b'{"id": "7", "next": "home"}',), {}),
    ]


def test_callers_mapping_is_unchanged(get_sso_url):
    values = {"next": "x", "id": "7"}
    get_sso_url("home", **values)
    assert list(values.items()) == [("next", "x"), ("id", "7")]
    values = {"id": "7"}
    get_sso_url("home", **values)
    assert values == {"id": "7"}


@pytest.mark.parametrize(
    "base, origin, expected",
    [
        ("", ORIGIN, f"?state=eyJuZXh0IjogImhvbWUifQ==&callback={ORIGIN}"),
        ("https://sso.example/x?a=1", ORIGIN, f"https://sso.example/x?a=1?state=eyJuZXh0IjogImhvbWUifQ==&callback={ORIGIN}"),
        (PROVIDER_URL, "", f"{PROVIDER_URL}?state=eyJuZXh0IjogImhvbWUifQ==&callback="),
        (PROVIDER_URL, "http://h:1/a b?c&d", f"{PROVIDER_URL}?state=eyJuZXh0IjogImhvbWUifQ==&callback=http://h:1/a b?c&d"),
    ],
)
def test_url_is_joined_unescaped(make_app, token_manager, base, origin, expected):
    token_manager.results["get_origin_fqdn"] = origin
    assert url_builder(make_app, sso_provider_url=base)("home") == expected


def test_each_join_uses_the_operands_own_addition(make_app, token_manager, log):
    class Url(str):
        def __add__(self, other):
            log.append(("add", (other,), {}))
            return Url(str(self) + other)

    class Origin:
        def __radd__(self, left):
            log.append(("radd", (left,), {}))
            return "joined"

    state = "eyJuZXh0IjogImhvbWUifQ=="
    assert url_builder(make_app, sso_provider_url=Url("P"))("home") == f"P?state={state}&callback={ORIGIN}"
    assert log == [
        ("add", ("?state=",), {}),
        ("add", (state,), {}),
        ("add", ("&callback=",), {}),
        ("token.get_origin_fqdn", (), {}),
        ("add", (ORIGIN,), {}),
    ]
    log.clear()
    token_manager.results["get_origin_fqdn"] = Origin()
    assert url_builder(make_app)("home") == "joined"
    assert log == [("token.get_origin_fqdn", (), {}), ("radd", (f"{PROVIDER_URL}?state={state}&callback=",), {})]


def self_containing():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize(
    "base, origin_effect, keywords, exception, origin_called",
    [
        (PROVIDER_URL, None, {"v": {1, 2}}, TypeError, False),
        (PROVIDER_URL, None, {"v": object()}, TypeError, False),
        (PROVIDER_URL, None, {"v": self_containing()}, ValueError, False),
        (None, None, {}, TypeError, False),
        (42, None, {}, TypeError, False),
        (PROVIDER_URL, lambda: None, {}, TypeError, True),
        (PROVIDER_URL, raising(ConnectionError("origin")), {}, ConnectionError, True),
    ],
)
def test_failures_propagate(make_app, token_manager, log, base, origin_effect, keywords, exception, origin_called):
    if origin_effect:
        token_manager.effects["get_origin_fqdn"] = origin_effect
    with pytest.raises(exception):
        url_builder(make_app, sso_provider_url=base)("home", **keywords)
    assert log.names() == (["token.get_origin_fqdn"] if origin_called else [])


class QorSsoFlask:
    """A Python get_sso_url under the same qualified name, for the interpreter's own errors."""

    @classmethod
    def get_sso_blueprint(cls):
        def get_sso_url(next_point: str, **kwargs):
            raise AssertionError("a refused call reached the body")

        return get_sso_url


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((), {"id": "7"}),
        (("home",), {"next_point": "x"}),
        (("home", "other"), {}),
    ],
)
def test_argument_binding_errors(get_sso_url, log, args, kwargs):
    with pytest.raises(TypeError) as python_error:
        QorSsoFlask.get_sso_blueprint()(*args, **kwargs)
    with pytest.raises(TypeError) as info:
        get_sso_url(*args, **kwargs)
    assert str(info.value) == str(python_error.value)
    assert log == []
