"""The "/refresh" route: sign-in start, token renewal and the state left on `g`."""

import types

import pytest
from werkzeug.routing import BuildError

from tests.support import TruthRaises

from .conftest import APP_NAME, HOME_PATH, USER_ID, json_of, provider_url, raising


class TokenInfo:
    """The opaque Token information that parse_refresh_token() hands out."""


class FalsyRole:
    def __init__(self, app_info):
        self.app_info = app_info

    def __bool__(self):
        return False

    def get_user_acl(self):
        return self.app_info


@pytest.fixture
def token_info():
    return TokenInfo()


@pytest.fixture
def signed_in(token_manager, token_info):
    token_manager.results["parse_refresh_token"] = (USER_ID, token_info)


@pytest.mark.parametrize(
    "query, json_text, state",
    [
        ("", '{"next": null}', "eyJuZXh0IjogbnVsbH0="),
        ("next=home", '{"next": "home"}', "eyJuZXh0IjogImhvbWUifQ=="),
        ("id=%3F&next=home", '{"id": "?", "next": "home"}', "eyJpZCI6ICI_IiwgIm5leHQiOiAiaG9tZSJ9"),
        ("q=caf%C3%A9&next=home", '{"q": "caf\\u00e9", "next": "home"}', "eyJxIjogImNhZlx1MDBlOSIsICJuZXh0IjogImhvbWUifQ=="),
        ("next=home&id=7", '{"id": "7", "next": "home"}', "eyJpZCI6ICI3IiwgIm5leHQiOiAiaG9tZSJ9"),
        ("next=", '{"next": ""}', "eyJuZXh0IjogIiJ9"),
        ("id=1&id=2&next=home", '{"id": "1", "next": "home"}', "eyJpZCI6ICIxIiwgIm5leHQiOiAiaG9tZSJ9"),
        ("next=a&next=b", '{"next": "a"}', "eyJuZXh0IjogImEifQ=="),
    ],
)
def test_not_signed_in_goes_to_the_provider(app, client, log, token_manager, token_info, query, json_text, state):
    token_manager.results["parse_refresh_token"] = (None, token_info)
    response = client.get(f"/refresh?{query}")
    assert (response.status_code, response.headers["Location"]) == (302, provider_url(state))
    assert json_of(state) == json_text
    assert log == [("token.parse_refresh_token", (), {}), ("token.get_origin_fqdn", (), {})]
    assert app.g_state == {"user_id": None, "token_info": token_info}


@pytest.mark.parametrize("user_id", [None, "", 0, False, []])
def test_false_user_id_means_nobody_is_signed_in(app, client, log, token_manager, token_info, user_id):
    token_manager.results["parse_refresh_token"] = [user_id, token_info]
    response = client.get("/refresh?next=home")
    assert response.headers["Location"] == provider_url("eyJuZXh0IjogImhvbWUifQ==")
    assert app.g_state["user_id"] is user_id and app.g_state["token_info"] is token_info
    assert "user_info" not in app.g_state
    assert "roles.load" not in log.names()


@pytest.mark.parametrize(
    "query, location",
    [
        ("", HOME_PATH),
        ("next=", HOME_PATH),
        ("next=&x=1&endpoint=e&next_point=n", HOME_PATH),
        ("x=1&next_point=n", HOME_PATH),
        ("next=home", "/home"),
        ("next=item&item_id=5&x=1", "/items/5?x=1"),
        ("next=item&item_id=5&next_point=z", "/items/5?next_point=z"),
        ("next=item&item_id=5&_anchor=top", "/items/5#top"),
        ("next=.provider&state=s", "/provider?state=s"),
    ],
)
def test_signed_in_redirects_to_the_target(client, signed_in, log, query, location):
    response = client.get(f"/refresh?{query}")
    assert (response.status_code, response.headers["Location"]) == (302, location)
    assert "token.set_access_token" in log.names()


def test_signed_in_renews_the_tokens(app, client, signed_in, log, acl, profile, token_info, record_redirect):
    client.get("/refresh?next=item&item_id=3")
    assert log.names() == [
        "token.parse_refresh_token",
        "redirect",
        "roles.load",
        "role.get_user_acl",
        "info.acl",
        "info.user_profile",
        "token.set_app_header_token",
        "token.set_access_token",
    ]
    assert log.calls("token.parse_refresh_token") == [((), {})]
    assert log.calls("redirect") == [(("/items/3",), {})]
    (load_args, load_kwargs), = log.calls("roles.load")
    assert load_args == () and list(load_kwargs.items()) == [("user_name", USER_ID), ("app_name", APP_NAME)]

    g = app.g_state
    assert list(g) == ["user_id", "token_info", "user_info"]
    assert g["user_id"] == USER_ID and g["token_info"] is token_info
    assert list(g["user_info"].items()) == [("user_name", USER_ID), ("app_name", APP_NAME), ("app_profile", profile)]
    assert g["user_info"]["app_profile"] is profile

    (resp,) = app.returned
    (app_args, app_kwargs), = log.calls("token.set_app_header_token")
    (access_args, access_kwargs), = log.calls("token.set_access_token")
    assert app_kwargs == access_kwargs == {}
    assert app_args[0] is resp and app_args[1:] == (APP_NAME, {}, profile)
    assert type(app_args[2]) is dict and app_args[3] is profile
    assert access_args[0] is resp and access_args[1] == USER_ID and access_args[2] is acl
    assert access_args[3] is g["user_info"]
    assert access_args[4] is token_info


def test_role_object_is_used_without_a_truth_test(client, signed_in, log, role_manager, app_info):
    role_manager.results["load"] = FalsyRole(app_info)
    assert client.get("/refresh").status_code == 302
    assert "token.set_access_token" in log.names()


def parse_gives(result):
    def setup(ctx):
        ctx.token_manager.results["parse_refresh_token"] = result

    return setup


def parse_effect(effect):
    def setup(ctx):
        ctx.token_manager.effects["parse_refresh_token"] = effect

    return setup


def failing_iteration():
    yield USER_ID
    raise LookupError("iteration")


def signed_in_with(change=None):
    def setup(ctx):
        ctx.token_manager.results["parse_refresh_token"] = (USER_ID, ctx.token_info)
        if change:
            change(ctx)

    return setup


NOBODY = ["user_id", "token_info"]
USER = ["user_id", "token_info", "user_info"]


@pytest.mark.parametrize(
    "setup, query, exception, g_keys, user_info_keys, called",
    [
        (parse_gives(5), "", TypeError, [], None, ["token.parse_refresh_token"]),
        (parse_gives((USER_ID, 1, 2)), "", ValueError, [], None, ["token.parse_refresh_token"]),
        (parse_gives((USER_ID,)), "", ValueError, [], None, ["token.parse_refresh_token"]),
        (parse_effect(raising(RuntimeError("parse"))), "", RuntimeError, [], None, ["token.parse_refresh_token"]),
        (parse_effect(lambda: failing_iteration()), "", LookupError, [], None, ["token.parse_refresh_token"]),
        (parse_gives((None, None)), "next=home&next_point=x", TypeError, NOBODY, None, ["token.parse_refresh_token"]),
        (
            lambda ctx: ctx.token_manager.effects.update(get_origin_fqdn=raising(ConnectionError("origin"))),
            "",
            ConnectionError,
            NOBODY,
            None,
            ["token.parse_refresh_token", "token.get_origin_fqdn"],
        ),
        (parse_gives((TruthRaises(), None)), "", RuntimeError, NOBODY, None, ["token.parse_refresh_token"]),
        (signed_in_with(), "next=nowhere", BuildError, USER, ["user_name"], ["token.parse_refresh_token"]),
        (signed_in_with(), "next=item&item_id=1&endpoint=x", TypeError, USER, ["user_name"], ["token.parse_refresh_token"]),
        (
            signed_in_with(lambda ctx: ctx.role_manager.effects.update(load=raising(PermissionError("load")))),
            "",
            PermissionError,
            USER,
            ["user_name"],
            ["token.parse_refresh_token", "redirect", "roles.load"],
        ),
        (
            signed_in_with(lambda ctx: ctx.role_manager.results.update(load=None)),
            "",
            AttributeError,
            USER,
            ["user_name"],
            ["token.parse_refresh_token", "redirect", "roles.load"],
        ),
        (
            signed_in_with(lambda ctx: ctx.role.results.update(get_user_acl=types.SimpleNamespace(user_profile={}))),
            "",
            AttributeError,
            USER,
            ["user_name"],
            ["token.parse_refresh_token", "redirect", "roles.load", "role.get_user_acl"],
        ),
        (
            signed_in_with(lambda ctx: ctx.role.results.update(get_user_acl=types.SimpleNamespace(acl=[]))),
            "",
            AttributeError,
            USER,
            ["user_name", "app_name"],
            ["token.parse_refresh_token", "redirect", "roles.load", "role.get_user_acl"],
        ),
        (
            signed_in_with(lambda ctx: ctx.token_manager.effects.update(set_app_header_token=raising(OSError("app")))),
            "",
            OSError,
            USER,
            ["user_name", "app_name", "app_profile"],
            ["token.parse_refresh_token", "redirect", "roles.load", "role.get_user_acl", "info.acl",
             "info.user_profile", "token.set_app_header_token"],
        ),
        (
            signed_in_with(lambda ctx: ctx.token_manager.effects.update(set_access_token=raising(OSError("access")))),
            "",
            OSError,
            USER,
            ["user_name", "app_name", "app_profile"],
            ["token.parse_refresh_token", "redirect", "roles.load", "role.get_user_acl", "info.acl",
             "info.user_profile", "token.set_app_header_token", "token.set_access_token"],
        ),
    ],
)
def test_failures_and_the_state_left_on_g(
    app, client, log, token_manager, token_info, role, role_manager, record_redirect,
    setup, query, exception, g_keys, user_info_keys, called,
):
    ctx = types.SimpleNamespace(token_manager=token_manager, token_info=token_info, role=role, role_manager=role_manager)
    setup(ctx)
    with pytest.raises(exception):
        client.get(f"/refresh?{query}")
    assert list(app.g_state) == g_keys
    if user_info_keys is None:
        assert "user_info" not in app.g_state
    else:
        assert list(app.g_state["user_info"]) == user_info_keys
        assert app.g_state["user_info"]["user_name"] == USER_ID
    assert log.names() == called
    assert app.returned == []


def test_failure_answers_500_without_propagation(app, signed_in, role_manager):
    role_manager.results["load"] = None
    app.testing = False
    app.config["PROPAGATE_EXCEPTIONS"] = False
    assert app.test_client().get("/refresh").status_code == 500


@pytest.mark.parametrize("query", ["next_point=z", "next=home&next_point=z", "a=1&next_point=z&b=2"])
def test_signed_out_a_query_value_named_next_point_is_a_second_value(client, token_manager, token_info, query):
    token_manager.results["parse_refresh_token"] = (None, token_info)
    with pytest.raises(TypeError, match=r"get_sso_url\(\) got multiple values for argument 'next_point'"):
        client.get(f"/refresh?{query}")
