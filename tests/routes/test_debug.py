"""The "/debug" route: the token and request state shown as one JSON document."""

import inspect
import itertools

import flask
import pytest
from werkzeug.test import EnvironBuilder, run_wsgi_app

import sso

from .conftest import PROVIDER_URL, TOKEN_NAMES, TokenManager, raising

KEYS = [
    "current_fqdn",
    "current_root_domain",
    "root_header_token",
    "app_header_token",
    "request_header",
    "sso_provider_url",
    "request_url_root",
    "request_host_header",
    "access_token",
    "refresh_token",
    "refresh_signal",
]
NAME_READS = ["token.ACCESS_TOKEN_NAME", "token.REFRESH_TOKEN_NAME", "token.REFRESH_SIGNAL_NAME"]
PARSES = ["token.parse_access_token", "token.parse_refresh_token", "token.parse_refresh_signal"]
FULL_ORDER = NAME_READS + PARSES + [
    "token.get_origin_fqdn",
    "token.get_root_domain",
    "token.ROOT_HEADER_TOKEN_NAME",
    "token.APP_HEADER_TOKEN_NAME",
    "token.get_origin_fqdn",
    "jsonify",
]


@pytest.fixture
def shown(monkeypatch, log):
    """Records what the handler hands to `jsonify`, with the request headers of that moment."""
    seen = []

    def jsonify(*args, **kwargs):
        log.append(("jsonify", args, kwargs))
        seen.append((args, kwargs, dict(flask.request.headers)))
        return flask.jsonify(*args, **kwargs)

    monkeypatch.setattr(sso, "jsonify", jsonify)
    return seen


@pytest.fixture
def origins(token_manager):
    """Each get_origin_fqdn() call answers a new origin: origin-1, origin-2, ..."""
    counter = itertools.count(1)
    token_manager.effects["get_origin_fqdn"] = lambda: f"origin-{next(counter)}"


def set_cookie(client, name, value):
    # Werkzeug before 2.3 takes the server name first.
    if "server_name" in inspect.signature(client.set_cookie).parameters:
        client.set_cookie("localhost", name, value)
    else:
        client.set_cookie(name, value)


def set_cookies(client):
    for name in TOKEN_NAMES.values():
        set_cookie(client, name, f"{name}-cookie")


@pytest.mark.parametrize("kind", [tuple, list, iter])
def test_answer(client, log, token_manager, shown, origins, kind):
    token_manager.results.update(
        get_root_domain="example.com",
        parse_access_token=kind(["discarded-1", "discarded-2", "discarded-3", {"scope": ["read"]}]),
        parse_refresh_token=kind(["discarded-4", "refresh-info"]),
        parse_refresh_signal=kind(["discarded-5", 7]),
    )
    set_cookies(client)
    response = client.get("/debug", headers={"X-Extra": "1"})

    (args, kwargs, headers), = shown
    assert kwargs == {} and len(args) == 1
    answer = args[0]
    assert type(answer) is dict and list(answer) == KEYS
    assert answer == {
        "current_fqdn": "origin-1",
        "current_root_domain": "example.com",
        "root_header_token": "root_header-cookie",
        "app_header_token": "app_header-cookie",
        "request_header": headers,
        "sso_provider_url": PROVIDER_URL,
        "request_url_root": "origin-2",
        "request_host_header": "localhost",
        "access_token": {"scope": ["read"]},
        "refresh_token": "refresh-info",
        "refresh_signal": 7,
    }
    assert type(answer["request_header"]) is dict
    assert answer["request_header"]["X-Extra"] == "1"
    assert answer["request_header"]["Cookie"]

    assert log.names() == FULL_ORDER
    assert log.calls("token.parse_access_token") == [(("access-cookie",), {})]
    assert log.calls("token.parse_refresh_token") == [(("refresh-cookie",), {})]
    assert log.calls("token.parse_refresh_signal") == [(("signal-cookie",), {})]
    assert all(args == () and kwargs == {} for args, kwargs in log.calls("token.get_origin_fqdn"))
    assert response.status_code == 200
    assert response.get_json() == answer
    assert "discarded" not in response.get_data(as_text=True)


def test_without_cookies_parsers_get_none(client, log, shown):
    client.get("/debug")
    for name in PARSES:
        assert log.calls(name) == [((None,), {})]
    answer = shown[0][0][0]
    assert answer["root_header_token"] is None and answer["app_header_token"] is None


@pytest.mark.parametrize(
    "request_kwargs, url_root, host",
    [
        ({}, "origin-2", "localhost"),
        ({"headers": {"X-Forwarded-Host": "proxy.example"}}, "proxy.example", "localhost"),
        ({"headers": {"X-Forwarded-Host": ""}}, "", "localhost"),
        ({"base_url": "http://app.example:8000"}, "origin-2", "app.example:8000"),
    ],
)
def test_host_values(client, log, shown, origins, request_kwargs, url_root, host):
    client.get("/debug", **request_kwargs)
    answer = shown[0][0][0]
    assert (answer["request_url_root"], answer["request_host_header"]) == (url_root, host)
    assert log.names().count("token.get_origin_fqdn") == 2
    assert log.names().count("token.get_root_domain") == 1


def test_without_host_header_host_is_empty(app, log, shown, origins):
    environ = EnvironBuilder(path="/debug").get_environ()
    del environ["HTTP_HOST"]
    app_iter, status, headers = run_wsgi_app(app, environ, buffered=True)
    assert status.startswith("200")
    answer = shown[0][0][0]
    assert answer["request_host_header"] == ""
    assert "Host" not in answer["request_header"]
    assert answer["request_url_root"] == "origin-2"


def results(**values):
    def setup(token_manager, monkeypatch):
        token_manager.results.update(values)

    return setup


def effect(name, exc):
    def setup(token_manager, monkeypatch):
        token_manager.effects[name] = raising(exc)

    return setup


def missing(name):
    def setup(token_manager, monkeypatch):
        monkeypatch.delattr(TokenManager, name)

    return setup


@pytest.mark.parametrize(
    "setup, exception, called",
    [
        (results(parse_access_token=(1, 2, 3, 4, 5)), ValueError, NAME_READS + PARSES[:1]),
        (results(parse_access_token=(1, 2, 3)), ValueError, NAME_READS + PARSES[:1]),
        (results(parse_access_token=None), TypeError, NAME_READS + PARSES[:1]),
        (results(parse_refresh_token=("only",)), ValueError, NAME_READS + PARSES[:2]),
        (results(parse_refresh_signal=("only",)), ValueError, NAME_READS + PARSES),
        (effect("parse_refresh_signal", KeyError("signal")), KeyError, NAME_READS + PARSES),
        (effect("get_origin_fqdn", OSError("origin")), OSError, NAME_READS + PARSES + ["token.get_origin_fqdn"]),
        (effect("get_root_domain", OSError("root")), OSError, FULL_ORDER[:8]),
        (missing("REFRESH_TOKEN_NAME"), AttributeError, NAME_READS[:1]),
        (missing("APP_HEADER_TOKEN_NAME"), AttributeError, FULL_ORDER[:9]),
        (results(parse_refresh_signal=(1, object())), TypeError, FULL_ORDER),
    ],
)
def test_failures_stop_at_the_first(client, log, token_manager, monkeypatch, shown, setup, exception, called):
    setup(token_manager, monkeypatch)
    with pytest.raises(exception):
        client.get("/debug")
    assert log.names() == called


def test_name_attributes_are_read_at_each_request(client, log, token_manager):
    set_cookie(client, "access", "old")
    set_cookie(client, "access-2", "new")
    client.get("/debug")
    token_manager.ACCESS_TOKEN_NAME = "access-2"
    client.get("/debug")
    assert log.calls("token.parse_access_token") == [(("old",), {}), (("new",), {})]


def test_only_a_debug_blueprint_has_the_route(make_app):
    assert make_app(debug=False).test_client().get("/debug").status_code == 404
