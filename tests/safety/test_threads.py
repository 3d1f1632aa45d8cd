"""Concurrent sign-ins on a threaded server each get their own answers.

Eight client threads run 200 sign-in conversations each, every one with a user
of its own, against a threaded werkzeug server on 127.0.0.1. The collaborators
answer per user, so an answer that reaches the wrong conversation (a mixed-up
captured value, `g`, a response or a profile) is seen by the client.
"""

import base64
import http.client
import http.cookies
import json
import threading
import time
import urllib.parse
import uuid

import flask
import pytest
from werkzeug.serving import make_server

import sso
from tests.support import ShortTokenNames

THREADS = 8
CONVERSATIONS = 200
DEADLINE = 120  # seconds for the whole run
REQUEST_TIMEOUT = 10
APP_NAME = "threads-app"
REFRESH_PATH = "/sso/refresh"


def encode(value):
    return json.dumps(value, sort_keys=True).encode().hex()


def decode(text):
    return None if text is None else json.loads(bytes.fromhex(text))


# SSO tokens handed out by the client before it comes back with them.
ISSUED = {}


class Tokens(ShortTokenNames):
    """Keeps the tokens in cookies; the refresh token is the user id itself."""

    @classmethod
    def get_origin_fqdn(cls):
        return flask.request.host_url.rstrip("/")

    @classmethod
    def parse_refresh_token(cls):
        user_id = flask.request.cookies.get(cls.REFRESH_TOKEN_NAME)
        return user_id, {"refresh_of": user_id}

    @classmethod
    def active_root_header_token(cls, resp):
        resp.set_cookie(cls.ROOT_HEADER_TOKEN_NAME, "on")

    @classmethod
    def set_app_header_token(cls, resp, app_name, header, profile):
        resp.set_cookie(cls.APP_HEADER_TOKEN_NAME, encode([app_name, header, profile]))

    @classmethod
    def set_access_token(cls, resp, user_id, acl, user_info, token_info):
        resp.set_cookie(cls.ACCESS_TOKEN_NAME, encode([user_id, acl, user_info, token_info]))

    @classmethod
    def set_refresh_token(cls, resp, user_id, token_info):
        resp.set_cookie(cls.REFRESH_TOKEN_NAME, user_id)


class AppInfo:
    def __init__(self, user_name):
        self.acl = {APP_NAME: ["role-" + user_name]}
        self.user_profile = {"owner": user_name}


class Role:
    user_fields = frozenset({"email"})

    def __init__(self, user_name):
        self.app_info = AppInfo(user_name)

    def get_user_acl(self):
        return self.app_info


class Roles:
    @staticmethod
    def load(user_name, app_name, sso_token=None):
        if sso_token is not None and ISSUED.pop(sso_token, None) != user_name:
            return None
        return Role(user_name)


class UserObject:
    def __init__(self, user_id):
        self.user_id = user_id

    def get_display_data(self):
        return {"email": self.user_id + "@example", "phone": "555-" + self.user_id}


class Users:
    @staticmethod
    def load(user_id):
        return UserObject(user_id)


@pytest.fixture
def server():
    app = flask.Flask(__name__)
    app.add_url_rule("/home", "home", lambda: "home")
    app.add_url_rule("/items/<int:item_id>", "item", lambda item_id: "item")
    app.register_blueprint(
        sso.QorSsoFlask.get_sso_blueprint(
            home_path="/home", token_manager=Tokens, refresh_path=REFRESH_PATH, role_manager=Roles,
            matrix_manager=None, user_manager=Users, app_name=APP_NAME,
            sso_provider_url="https://sso.example/login"),
        url_prefix="/sso")
    server = make_server("127.0.0.1", 0, app, threaded=True)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


def get(port, path, cookies=None):
    """One GET; gives the status, the Location and the cookies set."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
    try:
        headers = {"Cookie": "; ".join("%s=%s" % item for item in cookies.items())} if cookies else {}
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        response.read()
        jar = http.cookies.SimpleCookie()
        for header in response.headers.get_all("Set-Cookie") or []:
            jar.load(header)
        return response.status, response.headers.get("Location"), {k: m.value for k, m in jar.items()}
    finally:
        connection.close()


def conversation(port, origin, user, item):
    """Signed out to the provider, back through the callback, then a refresh;
    gives a list of what went wrong."""
    wrong = []

    def expect(what, got, want):
        if got != want:
            wrong.append("%s %s: %r, not %r" % (user, what, got, want))

    # Nobody signed in: the provider URL carries this user's values in its state.
    status, location, _ = get(port, "/sso/refresh?next=item&item_id=%d&who=%s" % (item, user))
    expect("signed-out status", status, 302)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(location or "").query)
    try:
        state = json.loads(base64.urlsafe_b64decode(query["state"][0]))
    except (KeyError, ValueError):
        state = None
    expect("state", state, {"item_id": str(item), "who": user, "next": "item"})
    expect("callback", query.get("callback"), [origin])

    token = str(uuid.uuid1())
    ISSUED[token] = user
    status, location, cookies = get(port, "/sso/callback?user=%s&token=%s&state=x" % (user, token))
    expect("callback status", status, 302)
    expect("callback location", location, "/home")
    profile = {"owner": user, "email": user + "@example"}
    expect("refresh token", cookies.get("rt"), user)
    expect("app header", decode(cookies.get("ah")), [APP_NAME, {}, profile])
    expect("access token", decode(cookies.get("at")), [
        user, {APP_NAME: ["role-" + user]},
        {"user_name": user, "app_name": APP_NAME, "app_profile": profile}, {"root": REFRESH_PATH}])

    status, location, renewed = get(port, "/sso/refresh?next=item&item_id=%d" % item, {"rt": cookies.get("rt")})
    expect("refresh status", status, 302)
    expect("refresh location", location, "/items/%d" % item)
    expect("renewed access token", decode(renewed.get("at")), [
        user, {APP_NAME: ["role-" + user]},
        {"user_name": user, "app_name": APP_NAME, "app_profile": {"owner": user}}, {"refresh_of": user}])
    return wrong


def test_concurrent_sign_ins_get_their_own_answers(server):
    port = server.server_port
    origin = "http://127.0.0.1:%d" % port
    deadline = time.monotonic() + DEADLINE
    results = [None] * THREADS

    def client(index):
        done, wrong = 0, []
        try:
            for number in range(CONVERSATIONS):
                if time.monotonic() > deadline:
                    break
                wrong += conversation(port, origin, "t%d-u%d" % (index, number), index * 1000 + number)
                done += 1
        except Exception as error:  # reported below with the thread's other findings
            wrong.append("t%d: %r" % (index, error))
        results[index] = (done, wrong)

    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=max(0.1, deadline - time.monotonic() + REQUEST_TIMEOUT))
    assert not any(thread.is_alive() for thread in threads), "client threads still running after the deadline"
    wrong = [line for _, lines in results for line in lines]
    assert not wrong, "%d wrong answers, first ones: %s" % (len(wrong), wrong[:5])
    assert [done for done, _ in results] == [CONVERSATIONS] * THREADS, "stopped at the deadline"
    assert not ISSUED
