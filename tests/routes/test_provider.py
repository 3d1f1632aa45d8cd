"""The "/provider" route: the received state, percent-encoded, sent on to the provider."""

from urllib.parse import parse_qs, urlsplit

import pytest

import sso

from .conftest import ORIGIN, PROVIDER_URL, host_app, provider_url, raising


@pytest.mark.parametrize(
    "state, encoded",
    [
        ("eyJuZXh0IjogImhvbWUifQ==", "eyJuZXh0IjogImhvbWUifQ=="),
        ("eyJpZCI6ICI_IiwgIm5leHQiOiAiaG9tZSJ9", "eyJpZCI6ICI_IiwgIm5leHQiOiAiaG9tZSJ9"),
        ("Az09-._~=", "Az09-._~="),
        ("a&b", "a%26b"),
        ("a#b", "a%23b"),
        ("a+b", "a%2Bb"),
        ("a b", "a%20b"),
        ("100%", "100%25"),
        ("a/b", "a%2Fb"),
        ("é", "%C3%A9"),
        ("\U0001F600", "%F0%9F%98%80"),
        ("?:@!*'()", "%3F%3A%40%21%2A%27%28%29"),
        ("", ""),
    ],
)
def test_state_is_percent_encoded(client, log, state, encoded):
    response = client.get("/provider", query_string={"state": state})
    assert response.status_code == 302
    location = response.headers["Location"]
    assert location == provider_url(encoded)
    assert log == [("token.get_origin_fqdn", (), {})]
    # The provider reads back exactly one "state", equal to the text received.
    query = parse_qs(urlsplit(location).query, keep_blank_values=True)
    assert query["state"] == [state]
    assert list(query) == ["state", "callback"]


@pytest.mark.parametrize(
    "query, encoded",
    [
        ("state=first&state=second", "first"),
        ("state=s&next=home&callback=evil", "s"),
        ("x=1&state=s", "s"),
    ],
)
def test_only_the_first_state_is_passed_on(client, query, encoded):
    assert client.get(f"/provider?{query}").headers["Location"] == provider_url(encoded)


def test_missing_state_is_a_type_error(client, log):
    with pytest.raises(TypeError):
        client.get("/provider?next=home")
    assert log == []


def test_missing_state_answers_500_without_propagation(app, log):
    app.testing = False
    app.config["PROPAGATE_EXCEPTIONS"] = False
    response = app.test_client().get("/provider")
    assert response.status_code == 500
    assert "Location" not in response.headers
    assert log == []


@pytest.mark.parametrize(
    "base, expected",
    [
        ("", f"?state=abc&callback={ORIGIN}"),
        ("https://sso.example/x?a=1", f"https://sso.example/x?a=1?state=abc&callback={ORIGIN}"),
    ],
)
def test_provider_url_is_placed_unchanged(make_app, base, expected):
    response = make_app(sso_provider_url=base).test_client().get("/provider?state=abc")
    assert response.headers["Location"] == expected


def test_default_provider_url_is_empty(token_manager, role_manager):
    blueprint = sso.QorSsoFlask.get_sso_blueprint("/home", token_manager, "/r", role_manager, None)
    location = host_app(blueprint).test_client().get("/provider?state=abc").headers["Location"]
    assert location.startswith("?state=abc&callback=")


@pytest.mark.parametrize(
    "base, origin_effect, exception, origin_called",
    [
        (None, None, TypeError, False),
        (PROVIDER_URL, lambda: None, TypeError, True),
        (PROVIDER_URL, raising(ConnectionError("origin")), ConnectionError, True),
    ],
)
def test_failures_propagate(make_app, token_manager, log, base, origin_effect, exception, origin_called):
    if origin_effect:
        token_manager.effects["get_origin_fqdn"] = origin_effect
    with pytest.raises(exception):
        make_app(sso_provider_url=base).test_client().get("/provider?state=abc")
    assert log.names() == (["token.get_origin_fqdn"] if origin_called else [])


class Added(str):
    """Text whose + is its own, noting each right operand."""

    def __add__(self, other):
        Added.seen.append(other)
        return Added(str(self) + other)


class RightAdded:
    """An origin that joins the URL itself, from the right."""

    def __radd__(self, left):
        RightAdded.seen.append((type(left), left))
        return left + "<origin>"


@pytest.mark.parametrize(
    "base, origin, expected, expected_type",
    [
        ("https://sso.example/x", ORIGIN, f"https://sso.example/x?state=abc&callback={ORIGIN}", str),
        (
            "https://ßso.example/€",
            "https://app.example/😀",
            "https://ßso.example/€?state=abc&callback=https://app.example/😀",
            str,
        ),
        ("https://😀.example", "https://app.é", "https://😀.example?state=abc&callback=https://app.é", str),
        (Added("https://sso"), ORIGIN, f"https://sso?state=abc&callback={ORIGIN}", Added),
        ("https://sso", RightAdded(), "https://sso?state=abc&callback=<origin>", str),
    ],
)
def test_provider_url_joins_as_plus_would(make_app, token_manager, monkeypatch, base, origin, expected, expected_type):
    Added.seen, RightAdded.seen = [], []
    token_manager.results["get_origin_fqdn"] = origin
    urls = []
    monkeypatch.setattr(sso, "redirect", lambda url: urls.append(url) or "ok")
    make_app(sso_provider_url=base).test_client().get("/provider?state=abc")
    assert urls == [expected] and type(urls[0]) is expected_type
    if expected_type is Added:
        assert Added.seen == ["?state=", "abc", "&callback=", ORIGIN]
    if isinstance(origin, RightAdded):
        assert RightAdded.seen == [(str, "https://sso?state=abc&callback=")]
