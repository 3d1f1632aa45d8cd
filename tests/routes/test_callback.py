"""The "/callback" route: token checks, role loading, the profile merge and the tokens set."""

import types
import uuid as std_uuid

import pytest

import sso

from tests.support import (
    EXPIRED,
    INVALID,
    MISSING,
    NO_AUTHORIZATION,
    WRONG_FORMAT,
    Falsy,
    Items,
    TruthRaises,
    uuid_with_time,
)

from .conftest import APP_NAME, HOME_PATH, NOW, REFRESH_PATH, TICKS_PER_SECOND, USER_ID, raising

FRESH = str(uuid_with_time(NOW - 10 * TICKS_PER_SECOND))
OLD = str(uuid_with_time(NOW - 121 * TICKS_PER_SECOND))


def answer(response):
    return response.get_data(as_text=True), response.status_code


@pytest.fixture
def token():
    return str(std_uuid.uuid1())


@pytest.mark.parametrize(
    "query, setup, expected, called",
    [
        ("", None, MISSING, []),
        (f"token={FRESH}", None, MISSING, []),
        (f"user=&token={FRESH}", None, MISSING, []),
        ("user=alice", None, MISSING, []),
        ("user=alice&token=", None, MISSING, []),
        ("user=alice&token=not-a-uuid", None, WRONG_FORMAT, []),
        (f"user=alice&token={OLD}", None, EXPIRED, []),
        (f"user=alice&token={FRESH}", "load None", INVALID, ["roles.load"]),
        (f"user=alice&token={FRESH}", "load falsy", INVALID, ["roles.load"]),
        (f"user=alice&token={FRESH}", "users load None", NO_AUTHORIZATION, ["roles.load", "role.get_user_acl", "info.acl", "users.load"]),
        (f"user=alice&token={FRESH}", "users load falsy", NO_AUTHORIZATION, ["roles.load", "role.get_user_acl", "info.acl", "users.load"]),
    ],
)
def test_error_answers(make_app, clock, log, role_manager, user_manager, query, setup, expected, called):
    if setup == "load None":
        role_manager.results["load"] = None
    if setup == "load falsy":
        role_manager.results["load"] = Falsy()
    if setup and setup.startswith("users load"):
        user_manager.results["load"] = None if setup == "users load None" else []
    app = make_app(user_manager=user_manager)
    response = app.test_client().get(f"/callback?{query}")
    assert answer(response) == expected
    assert "Location" not in response.headers
    assert log.names() == called


@pytest.mark.parametrize(
    "form, accepted",
    [
        (lambda t: t, True),
        (lambda t: t.upper(), True),
        (lambda t: t.replace("-", ""), True),
        (lambda t: "{" + t + "}", True),
        (lambda t: "urn:uuid:" + t, True),
        (lambda t: t[:-1], False),
        (lambda t: t + "0", False),
        (lambda t: "z" + t[1:], False),
        (lambda t: " " + t, False),
        (lambda t: "URN:UUID:" + t, False),
    ],
)
def test_token_forms(client, clock, log, form, accepted):
    token = form(FRESH)
    response = client.get("/callback", query_string={"user": USER_ID, "token": token})
    if accepted:
        assert response.status_code == 302
        assert log.calls("roles.load") == [((), {"user_name": USER_ID, "app_name": APP_NAME, "sso_token": token})]
    else:
        assert answer(response) == WRONG_FORMAT
        assert log == []


@pytest.mark.parametrize(
    "exception, caught",
    [(ValueError, True), (AttributeError, True), (TypeError, False), (RuntimeError, False)],
)
def test_only_value_and_attribute_errors_of_the_parser_are_caught(client, monkeypatch, log, exception, caught):
    seen = []

    def refusing(*args, **kwargs):
        seen.append((args, kwargs))
        raise exception("refused")

    monkeypatch.setattr(sso, "uuid", types.SimpleNamespace(UUID=refusing))
    if caught:
        assert answer(client.get(f"/callback?user=alice&token={FRESH}")) == WRONG_FORMAT
    else:
        with pytest.raises(exception):
            client.get(f"/callback?user=alice&token={FRESH}")
    assert seen == [((FRESH,), {})]
    assert log == []


@pytest.mark.parametrize(
    "age_ticks, token_life, version, accepted",
    [
        (120 * TICKS_PER_SECOND, 120, 1, True),
        (120 * TICKS_PER_SECOND + 1, 120, 1, False),
        (-TICKS_PER_SECOND, 120, 1, True),
        (-10**15, 120, 1, True),
        (0, 0, 1, True),
        (-1, 0, 1, True),
        (1, 0, 1, False),
        (60 * TICKS_PER_SECOND, 120, 4, True),
        (121 * TICKS_PER_SECOND, 120, 4, False),
        (5 * TICKS_PER_SECOND, 5.5, 1, True),
        (55 * TICKS_PER_SECOND // 10 + 1, 5.5, 1, False),
    ],
)
def test_token_age(make_app, clock, log, age_ticks, token_life, version, accepted):
    token = str(uuid_with_time(NOW - age_ticks, version))
    response = make_app(token_life=token_life).test_client().get(f"/callback?user=alice&token={token}")
    if accepted:
        assert response.status_code == 302
        assert log.names()[0] == "roles.load"
    else:
        assert answer(response) == EXPIRED
        assert log == []
    assert clock.uuid1_calls == [((), {})]


@pytest.mark.parametrize(
    "profile_items, display, fields, per_read, merged, reads",
    [
        ([("a", 1), ("b", 2)], [("c", 3), ("a", 9), ("x", 5), ("d", 4)], {"a", "c", "d"}, None,
         [("a", 1), ("b", 2), ("c", 3), ("d", 4)], 4),
        ([("a", 1)], [], {"a", "b"}, None, [("a", 1)], 0),
        ([], [("c", 1), ("d", 0), ("c", 2)], ["c", "d"], None, [("c", 2), ("d", 0)], 3),
        ([("a", 1)], [("x", 1), ("y", 2)], (), None, [("a", 1)], 2),
        ([], [("a", 1), ("b", 2)], ["a"], None, [("a", 1)], 2),
        ([], [("a", 1), ("b", 2)], None, [["a"], ["b"]], [("a", 1), ("b", 2)], 2),
        ([], [(str(i), i) for i in range(5)], "01234", None, [(str(i), i) for i in range(5)], 5),
        ([("k", None)], {"k": 1, "m": 2}, {"m", "k"}, None, [("k", None), ("m", 2)], 2),
    ],
)
def test_profile_merge(
    make_app, log, app_info, role, user, user_manager, token, profile_items, display, fields, per_read, merged, reads
):
    profile = app_info._profile = dict(profile_items)
    role.fields, role.fields_per_read = fields, per_read
    user.results["get_display_data"] = display if isinstance(display, dict) else Items(display)
    response = make_app(user_manager=user_manager).test_client().get(f"/callback?user=alice&token={token}")
    assert response.status_code == 302
    assert list(profile.items()) == merged
    assert log.names().count("role.user_fields") == reads
    (app_args, _), = log.calls("token.set_app_header_token")
    (access_args, _), = log.calls("token.set_access_token")
    assert app_args[3] is profile
    assert access_args[3]["app_profile"] is profile


@pytest.mark.parametrize("with_users", [False, True])
def test_token_manager_calls(make_app, log, acl, profile, user, user_manager, token, record_redirect, with_users):
    user.results["get_display_data"] = {"email": "a@example.com", "age": 3}
    app = make_app(user_manager=user_manager if with_users else None)
    response = app.test_client().get(f"/callback?user={USER_ID}&token={token}&state=s&next=elsewhere")
    assert response.status_code == 302
    assert response.headers["Location"] == HOME_PATH

    merge = ["users.load", "user.get_display_data", "role.user_fields", "role.user_fields",
             "info.user_profile", "info.user_profile"]
    assert log.names() == (
        ["roles.load", "role.get_user_acl", "info.acl"]
        + (merge if with_users else [])
        + ["info.user_profile", "redirect", "token.active_root_header_token", "info.user_profile",
           "token.set_app_header_token", "token.set_access_token", "token.set_refresh_token"]
    )
    assert log.calls("roles.load") == [((), {"user_name": USER_ID, "app_name": APP_NAME, "sso_token": token})]
    assert log.calls("users.load") == ([((), {"user_id": USER_ID})] if with_users else [])
    assert log.calls("redirect") == [((HOME_PATH,), {})]
    expected_profile = {"theme": "dark", "email": "a@example.com"} if with_users else {"theme": "dark"}
    assert profile == expected_profile

    (resp,) = app.returned
    (root_args, root_kwargs), = log.calls("token.active_root_header_token")
    (app_args, app_kwargs), = log.calls("token.set_app_header_token")
    (access_args, access_kwargs), = log.calls("token.set_access_token")
    (refresh_args, refresh_kwargs), = log.calls("token.set_refresh_token")
    assert root_kwargs == app_kwargs == access_kwargs == refresh_kwargs == {}
    assert root_args == (resp,) and root_args[0] is resp
    assert app_args[0] is resp and app_args[1:] == (APP_NAME, {}, profile)
    assert type(app_args[2]) is dict and app_args[3] is profile
    assert access_args[0] is resp and access_args[1] == USER_ID and access_args[2] is acl
    user_info = access_args[3]
    assert list(user_info.items()) == [("user_name", USER_ID), ("app_name", APP_NAME), ("app_profile", profile)]
    assert user_info["app_profile"] is profile
    assert access_args[4] == {"root": REFRESH_PATH}
    assert refresh_args[0] is resp and refresh_args[1:] == (USER_ID, {"root": REFRESH_PATH})
    assert refresh_args[2] is not access_args[4]
    assert app_args[2] is not access_args[4] and app_args[2] is not refresh_args[2]


def test_token_info_dicts_are_distinct(client, log, token_manager, token):
    token_manager.effects["set_access_token"] = lambda resp, user_id, acl, info, token_info: token_info.update(x=1)
    client.get(f"/callback?user=alice&token={token}")
    (refresh_args, _), = log.calls("token.set_refresh_token")
    assert refresh_args[2] == {"root": REFRESH_PATH}


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_query_values_are_read_for_both_methods(client, token, method):
    response = client.open(f"/callback?user=alice&token={token}&next=x", method=method)
    assert (response.status_code, response.headers["Location"]) == (302, HOME_PATH)


def test_post_body_is_not_read(client, log, token):
    response = client.post("/callback", data={"user": "alice", "token": token})
    assert answer(response) == MISSING
    assert log == []


def test_repeated_query_values_use_the_first(client, log, token):
    response = client.get(f"/callback?user=alice&user=bob&token={token}&token=bad")
    assert response.status_code == 302
    assert log.calls("roles.load")[0][1]["user_name"] == "alice"


def setup_display(items, fields=None):
    def setup(ctx):
        ctx.user.results["get_display_data"] = Items(items)
        if fields is not None:
            ctx.role.fields = fields
        return {"user_manager": ctx.user_manager}

    return setup


def setup_role_truth(ctx):
    ctx.role_manager.results["load"] = TruthRaises()
    return {}


def setup_users_truth(ctx):
    return {"user_manager": TruthRaises()}


def setup_user_truth(ctx):
    ctx.user_manager.results["load"] = TruthRaises()
    return {"user_manager": ctx.user_manager}


def setup_token_call(name):
    def setup(ctx):
        ctx.token_manager.effects[name] = raising(ConnectionError(name))
        return {}

    return setup


@pytest.mark.parametrize(
    "setup, exception, last_call",
    [
        (setup_display([("email",)]), ValueError, "user.get_display_data"),
        (setup_display([("email", 1, 2)]), ValueError, "user.get_display_data"),
        (setup_display([("name", "A"), 5]), TypeError, "role.user_fields"),
        (setup_display([(["email"], 1)], fields=[["email"]]), TypeError, "role.user_fields"),
        (setup_display(5), TypeError, "user.get_display_data"),
        (setup_display([("email", 1)], fields=5), TypeError, "role.user_fields"),
        (setup_role_truth, RuntimeError, "roles.load"),
        (setup_users_truth, RuntimeError, "info.acl"),
        (setup_user_truth, RuntimeError, "users.load"),
        (lambda ctx: {"token_life": "120"}, TypeError, None),
        (lambda ctx: {"token_life": None}, TypeError, None),
        (setup_token_call("set_access_token"), ConnectionError, "token.set_access_token"),
    ],
)
def test_failures_propagate(
    make_app, log, profile, role, role_manager, user, user_manager, token_manager, token, setup, exception, last_call
):
    ctx = types.SimpleNamespace(role=role, role_manager=role_manager, user=user, user_manager=user_manager,
                                token_manager=token_manager)
    app = make_app(**setup(ctx))
    with pytest.raises(exception):
        app.test_client().get(f"/callback?user=alice&token={token}")
    assert (log.names()[-1] if log else None) == last_call
    if exception is not ConnectionError:
        assert profile == {"theme": "dark"}
        assert not [name for name in log.names() if name.startswith("token.")]
    assert app.returned == []
