"""The whole sign-in conversation over real HTTP on loopback: the demo application,
the sso blueprint and the stand-in provider, one redirect at a time."""

import base64
import time
import uuid

import pytest
import requests
from itsdangerous import TimestampSigner, URLSafeTimedSerializer

import qor_user
from e2e_flow import (
    TOKEN_COOKIES, aged_uuid1, callback_url, choose_user, follow, get, issue_token, query_of,
    set_cookies, state_of,
)


def sign_in(session, demo, user_id="alice"):
    """Signs in from a protected page; returns the answer of "/callback"."""
    to_refresh = get(session, demo.url("/reports"))
    to_provider = follow(session, to_refresh)
    page = follow(session, to_provider)
    back = choose_user(session, page, user_id)
    return follow(session, back)


def test_sign_in_renew_and_sign_out(demo):
    s = requests.Session()

    # A protected page sends a stranger through "/refresh", which sends them to the provider.
    r = get(s, demo.url("/reports"))
    assert (r.status_code, r.headers["Location"]) == (302, "/sso/refresh?next=reports")
    r = follow(s, r)
    state = state_of({"next": "reports"})
    assert r.status_code == 302
    assert r.headers["Location"] == (demo.provider_url + "?state=" + state
                                     + "&callback=" + demo.app.origin)

    page = follow(s, r)
    assert page.status_code == 200
    assert all(name in page.text for name in ("Alice Adams", "Bob Brown", "Carol Chen"))
    assert demo.app.origin in page.text

    # The provider sends the browser back to the blueprint's callback with a fresh token.
    back = choose_user(s, page, "alice")
    assert back.status_code == 302
    assert back.headers["Location"].startswith(demo.app.origin + "/sso/callback?")
    query = query_of(back.headers["Location"])
    assert query["user"] == "alice" and query["state"] == state
    assert uuid.UUID(query["token"]).version == 1

    r = follow(s, back)
    assert (r.status_code, r.headers["Location"]) == (302, "/")
    cookies = set_cookies(r)
    assert sorted(cookies) == sorted(TOKEN_COOKIES)
    for attributes in cookies.values():
        assert "httponly" in attributes and "samesite=lax" in attributes
        assert "secure" not in attributes  # plain HTTP

    home = follow(s, r)
    assert home.status_code == 200
    assert "Signed in as Alice Adams" in home.text
    assert "alice@example.org" in home.text  # display data the application may read
    assert "+1 555 0100" not in home.text  # the phone number is not among them
    assert "reports:write" in home.text and "dark" in home.text

    # "/refresh" renews the access token and goes on to the page asked for.
    r = get(s, demo.url("/sso/refresh?next=reports"))
    assert (r.status_code, r.headers["Location"]) == (302, "/reports")
    assert sorted(set_cookies(r)) == ["demo_access_token", "demo_app_header_token",
                                      "demo_refresh_signal"]
    page = follow(s, r)
    assert page.status_code == 200 and "Reports" in page.text and "alice" in page.text

    # Once the access token has run out, the refresh token brings it back without the provider.
    s.cookies.clear(domain="127.0.0.1", path="/", name="demo_access_token")
    r = get(s, demo.url("/reports"))
    r = follow(s, r)
    assert (r.status_code, r.headers["Location"]) == (302, "/reports")
    assert follow(s, r).status_code == 200

    # Signing out removes every token.
    r = get(s, demo.url("/sso/logout"))
    assert (r.status_code, r.headers["Location"]) == (302, "/")
    assert sorted(set_cookies(r)) == sorted(TOKEN_COOKIES)
    assert not [c for c in s.cookies if c.name in TOKEN_COOKIES]
    assert "You are not signed in" in follow(s, r).text
    r = follow(s, get(s, demo.url("/reports")))
    assert r.headers["Location"].startswith(demo.provider_url + "?state=")


def test_provider_route_carries_the_state_to_the_provider_and_back(demo):
    s = requests.Session()
    r = get(s, demo.url("/sso/provider"), params={"state": "a+b/c=="})
    assert r.headers["Location"] == (demo.provider_url + "?state=a%2Bb%2Fc==&callback="
                                     + demo.app.origin)
    back = choose_user(s, follow(s, r), "bob")
    assert query_of(back.headers["Location"])["state"] == "a+b/c=="
    assert "Signed in as Bob Brown" in follow(s, follow(s, back)).text


def replayed(s, demo):
    url = issue_token(s, demo, "alice")
    assert follow(s, get(s, url)).status_code == 200  # the first use signs in
    s.cookies.clear()
    q = query_of(url)
    return q["user"], q["token"]


def other_users(s, demo):
    return "bob", query_of(issue_token(s, demo, "alice"))["token"]


def expired(s, demo):
    token = str(aged_uuid1(130))
    qor_user.record_sso_token("alice", token)
    return "alice", token


def never_issued(s, demo):
    return "alice", str(uuid.uuid1())


def no_grant(s, demo):
    return "carol", query_of(issue_token(s, demo, "carol"))["token"]


def not_a_uuid(s, demo):
    return "alice", query_of(issue_token(s, demo, "alice"))["token"][:-1] + "z"


def missing_token(s, demo):
    return "alice", ""


@pytest.mark.parametrize("make, answer", [
    (replayed, "Invalid Token"),
    (other_users, "Invalid Token"),
    (never_issued, "Invalid Token"),
    (no_grant, "Invalid Token"),
    (expired, "Token has expired"),
    (not_a_uuid, "Wrong SSO Token Format"),
    (missing_token, "Missing User ID or SSO Token in callback request"),
])
def test_callback_refuses_bad_tokens(start_demo, make, answer):
    demo = start_demo()
    s = requests.Session()
    user_id, token = make(s, demo)
    r = get(s, callback_url(demo, user_id, token))
    assert (r.status_code, r.text) == (400, answer)
    assert set_cookies(r) == {}
    assert "You are not signed in" in get(s, demo.url("/")).text


def test_token_shown_with_the_wrong_user_is_used_up(start_demo):
    demo = start_demo()
    s = requests.Session()
    token = query_of(issue_token(s, demo, "alice"))["token"]
    assert get(s, callback_url(demo, "bob", token)).text == "Invalid Token"
    assert get(s, callback_url(demo, "alice", token)).text == "Invalid Token"


@pytest.mark.parametrize("age, status", [(100, 302), (125, 400)])
def test_token_age_against_token_life(start_demo, age, status):
    demo = start_demo(token_life=120)
    s = requests.Session()
    token = str(aged_uuid1(age))
    qor_user.record_sso_token("alice", token)
    assert get(s, callback_url(demo, "alice", token)).status_code == status


def forged(value, key, age=0):
    """A refresh token made as the token manager makes one, signed `age` seconds ago."""

    class Signer(TimestampSigner):
        def get_timestamp(self):
            return int(time.time()) - age

    return URLSafeTimedSerializer(key, salt="qor-token-flask.refresh", signer=Signer).dumps(value)


ALICE = {"uid": "alice", "info": {"root": "/sso/refresh"}}


def flip_signature(token):
    payload, _, signature = token.rpartition(".")
    return payload + "." + ("B" if signature[0] == "A" else "A") + signature[1:]


def swap_payload(token):
    """Another user's payload under the original timestamp and signature."""
    other = base64.urlsafe_b64encode(b'{"uid":"bob","info":{"root":"/sso/refresh"}}')
    return other.decode().rstrip("=") + token[token.index("."):]


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda token, key: flip_signature(token), id="signature-changed"),
    pytest.param(lambda token, key: swap_payload(token), id="payload-changed"),
    pytest.param(lambda token, key: forged(ALICE, "another key"), id="signed-with-another-key"),
    pytest.param(lambda token, key: forged(ALICE, key, age=8 * 24 * 3600), id="expired"),
    pytest.param(lambda token, key: "", id="empty"),
])
def test_spoiled_refresh_token_means_nobody(start_demo, spoil):
    demo = start_demo()
    s = requests.Session()
    assert sign_in(s, demo).status_code == 302
    token = s.cookies.get("demo_refresh_token")
    s.cookies.clear(domain="127.0.0.1", path="/", name="demo_access_token")
    # A good token made the same way renews; the spoiled one means nobody is signed in.
    key = demo.flask_app.config["SECRET_KEY"]
    s.cookies.set("demo_refresh_token", forged(ALICE, key, age=3600), domain="127.0.0.1", path="/")
    assert get(s, demo.url("/sso/refresh?next=reports")).headers["Location"] == "/reports"
    s.cookies.set("demo_refresh_token", spoil(token, key), domain="127.0.0.1", path="/")
    r = get(s, demo.url("/sso/refresh?next=reports"))
    assert r.headers["Location"].startswith(demo.provider_url + "?state=")


def test_debug_page_only_when_asked(start_demo):
    quiet = start_demo()
    assert get(requests.Session(), quiet.url("/sso/debug")).status_code == 404

    demo = start_demo(debug=True)
    s = requests.Session()
    nobody = get(s, demo.url("/sso/debug")).json()
    assert nobody["refresh_token"] == {"error": "missing"}
    assert nobody["root_header_token"] is None

    sign_in(s, demo)
    shown = get(s, demo.url("/sso/debug"), headers={"X-Forwarded-Host": "app.example.org"}).json()
    port = demo.app.server.server_port
    assert shown["current_fqdn"] == demo.app.origin
    assert shown["current_root_domain"] == "127.0.0.1"
    assert shown["request_host_header"] == "127.0.0.1:%d" % port
    assert shown["request_url_root"] == "app.example.org"
    assert shown["sso_provider_url"] == "/idp/signin"
    assert shown["refresh_token"] == {"root": "/sso/refresh"}
    assert shown["access_token"] == {"root": "/sso/refresh"}
    assert set(shown["refresh_signal"]) == {"expires"}
    assert shown["app_header_token"] == s.cookies.get("demo_app_header_token")
