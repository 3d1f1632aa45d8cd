"""Steps of the sign-in conversation over real HTTP, shared by the end-to-end tests."""

import base64
import json
import uuid
from html.parser import HTMLParser
from urllib.parse import parse_qs, urljoin, urlsplit

TIMEOUT = 10

TOKEN_COOKIES = ("demo_access_token", "demo_refresh_token", "demo_refresh_signal",
                 "demo_root_header_token", "demo_app_header_token")


def state_of(values):
    """The state the blueprint sends to the provider for these query values."""
    return base64.urlsafe_b64encode(json.dumps(values).encode()).decode()


def get(session, url, **kwargs):
    return session.get(url, allow_redirects=False, timeout=TIMEOUT, **kwargs)


def follow(session, response):
    """One redirect step, resolved against the URL that answered."""
    assert response.status_code == 302, (response.status_code, response.text[:300])
    return get(session, urljoin(response.url, response.headers["Location"]))


def set_cookies(response):
    """{cookie name: its Set-Cookie attributes, lower case} of one response."""
    found = {}
    for header in response.raw.headers.getlist("Set-Cookie"):
        name, _, rest = header.partition("=")
        found[name] = [part.strip().lower() for part in rest.split(";")[1:]]
    return found


class _Forms(HTMLParser):
    """The provider page's sign-in forms: {user id: (action, fields)}."""

    def __init__(self):
        super().__init__()
        self.forms = {}
        self._current = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form":
            self._current = (attrs.get("action", ""), {})
        elif tag == "input" and self._current is not None:
            self._current[1][attrs["name"]] = attrs.get("value", "")

    def handle_endtag(self, tag):
        if tag == "form" and self._current is not None:
            self.forms[self._current[1]["user"]] = self._current
            self._current = None


def provider_forms(html):
    parser = _Forms()
    parser.feed(html)
    return parser.forms


def choose_user(session, provider_page, user_id):
    """Submits the provider's form for `user_id`; returns the provider's answer."""
    assert provider_page.status_code == 200, provider_page.text[:300]
    action, fields = provider_forms(provider_page.text)[user_id]
    return session.post(urljoin(provider_page.url, action), data=fields,
                        allow_redirects=False, timeout=TIMEOUT)


def issue_token(session, demo, user_id, state="e30="):
    """Has the provider issue a token to `user_id`; returns the callback URL it sends back to."""
    page = get(session, demo.provider.url("/idp/signin"),
               params={"state": state, "callback": demo.app.origin})
    answer = choose_user(session, page, user_id)
    assert answer.status_code == 302
    return answer.headers["Location"]


def query_of(url):
    return {k: v[0] for k, v in parse_qs(urlsplit(url).query).items()}


def callback_url(demo, user_id, token, state="e30="):
    return demo.url("/sso/callback?" + "&".join(
        ["user=" + user_id, "token=" + token, "state=" + state]))


def aged_uuid1(seconds):
    """A version-1 UUID whose timestamp lies `seconds` in the past."""
    now = uuid.uuid1()
    t = now.time - int(seconds * 10_000_000)
    return uuid.UUID(fields=(t & 0xFFFFFFFF, (t >> 32) & 0xFFFF, ((t >> 48) & 0x0FFF) | 0x1000,
                             now.clock_seq_hi_variant, now.clock_seq_low, now.node))
