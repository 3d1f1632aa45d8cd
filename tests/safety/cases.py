"""The request cases of the safety tests, and a runner that calls a handler many
times inside one prepared request context.

A case is (route, path, configuration, setup options, expected): expected is a
status for a response, a (text, status) error answer, or an exception type. A
configuration changes the setup and returns further objects to track.
"""

import time
import types
import uuid as std_uuid

import flask
import pytest
from werkzeug.routing import BuildError

import sso
from tests.support import EXPIRED, INVALID, MISSING, NO_AUTHORIZATION, WRONG_FORMAT, Items

from .light import Setup, fresh, fresh_token, old_token, refcounts

CALLS = 3000
WARM_UP = 50

COOKIES = {"Cookie": "at=a1; rt=r1; rs=s1; rh=h1; ah=p1"}


def raises(exc_type):
    def effect(*args):
        raise exc_type("from a collaborator")

    return effect


def answers(value):
    def effect(*args):
        return value

    return effect


class RaisingFields:
    def __contains__(self, key):
        raise LookupError(key)


class FailingIteration:
    """Yields one item, then raises."""

    def __iter__(self):
        yield "u"
        raise KeyError("mid-iteration")


# -- configurations: each changes the setup and returns extra objects to track --


def nothing(setup, monkeypatch):
    return {}


def signed_out(setup, monkeypatch):
    setup.tokens.signed_in = False
    return {}


def token_effect(name, effect, signed_in=True):
    def configure(setup, monkeypatch):
        setup.tokens.signed_in = signed_in
        setup.tokens.effects[name] = effect
        return {}

    return configure


def parse_answer(name, make):
    """`name` answers the object that `make()` gives; it and its items are tracked."""

    def configure(setup, monkeypatch):
        value = make()
        setup.tokens.effects[name] = answers(value)
        items = list(value) if isinstance(value, (tuple, list)) else []
        return {"answer": value, **{"item %d" % i: item for i, item in enumerate(items)}}

    return configure


def role_answer(pick):
    def configure(setup, monkeypatch):
        setup.roles.answer = pick(setup.objects)
        return {}

    return configure


def role_raises(setup, monkeypatch):
    setup.roles.effect = raises(KeyError)
    return {}


def user_answer(pick):
    def configure(setup, monkeypatch):
        setup.users.answer = pick(setup.objects)
        return {}

    return configure


def display_items(make):
    def configure(setup, monkeypatch):
        items = make()
        setup.objects.user.display = Items(items)
        extra = {"items": items}
        if isinstance(items, list):
            extra.update({"pair %d" % i: pair for i, pair in enumerate(items)})
        return extra

    return configure


def raising_user_fields(setup, monkeypatch):
    setup.objects.role.user_fields = RaisingFields()
    return {"fields": setup.objects.role.user_fields}


def uuid_refusing_with(exc_type):
    """A module global `uuid` whose parser raises `exc_type`."""

    def configure(setup, monkeypatch):
        class Refusing:
            uuid1 = staticmethod(std_uuid.uuid1)

            @staticmethod
            def UUID(text):
                raise exc_type(text)

        monkeypatch.setattr(sso, "uuid", Refusing)
        return {}

    return configure


def callback_path(token=fresh_token, user="alice"):
    """A callback query: `token` makes the token text, False leaves it out."""

    def path():
        query = [] if user is None else ["user=" + user]
        if token is not False:
            query.append("token=" + (token() if callable(token) else token))
        return "/callback?" + "&".join(query)

    return path


# id: (route, path, configuration, setup options, expected). Expected is a
# status for a response, a (text, status) error answer, or an exception type.
SUCCESS = {
    "provider": ("provider", "/provider?state=eyJuZXh0IjogbnVsbH0%3D%26", nothing, {}, 302),
    "refresh-signed-out": ("refresh", "/refresh?next=item&item_id=5&x=1", signed_out, {}, 302),
    "refresh-signed-in-next": ("refresh", "/refresh?next=item&item_id=5&x=1", nothing, {}, 302),
    "refresh-signed-in-home": ("refresh", "/refresh?x=1", nothing, {}, 302),
    "callback-user-manager": ("callback", callback_path(), nothing, {}, 302),
    "callback-no-user-manager": ("callback", callback_path(), nothing, {"user_manager": False}, 302),
    "logout": ("logout", "/logout?next=x", nothing, {}, 302),
    "debug": ("debug", "/debug", nothing, {}, 200),
}

CALLBACK_ERRORS = {
    "missing-user": ("callback", callback_path(user=None), nothing, {}, MISSING),
    "empty-user": ("callback", callback_path(user=""), nothing, {}, MISSING),
    "missing-token": ("callback", callback_path(token=False), nothing, {}, MISSING),
    "empty-token": ("callback", callback_path(token=""), nothing, {}, MISSING),
    "wrong-format": ("callback", callback_path(token="zz-not-a-uuid"), nothing, {}, WRONG_FORMAT),
    "wrong-format-attribute-error": ("callback", callback_path(), uuid_refusing_with(AttributeError), {}, WRONG_FORMAT),
    "expired": ("callback", callback_path(token=old_token), nothing, {}, EXPIRED),
    "invalid-none": ("callback", callback_path(), role_answer(lambda o: None), {}, INVALID),
    "invalid-falsy": ("callback", callback_path(), role_answer(lambda o: o.falsy), {}, INVALID),
    "no-authorization-none": ("callback", callback_path(), user_answer(lambda o: None), {}, NO_AUTHORIZATION),
    "no-authorization-falsy": ("callback", callback_path(), user_answer(lambda o: o.falsy), {}, NO_AUTHORIZATION),
}

FAILURES = {
    # collaborators that raise or answer what cannot be used
    "provider-origin-raises": ("provider", "/provider?state=s", token_effect("get_origin_fqdn", raises(KeyError)),
                               {}, KeyError),
    "provider-no-state": ("provider", "/provider", nothing, {}, TypeError),
    "provider-origin-not-text": ("provider", "/provider?state=s", token_effect("get_origin_fqdn", answers(None)),
                                 {}, TypeError),
    "refresh-signed-out-origin-raises": ("refresh", "/refresh?next=a&b=c",
                                         token_effect("get_origin_fqdn", raises(KeyError), signed_in=False),
                                         {}, KeyError),
    "refresh-signed-out-next-point": ("refresh", "/refresh?next=a&next_point=c", signed_out, {}, TypeError),
    "refresh-url-for-fails": ("refresh", "/refresh?next=nowhere&x=1", nothing, {}, BuildError),
    "refresh-load-raises": ("refresh", "/refresh?next=item&item_id=5", role_raises, {}, KeyError),
    "refresh-load-none": ("refresh", "/refresh", role_answer(lambda o: None), {}, AttributeError),
    "refresh-set-app-header-raises": ("refresh", "/refresh", token_effect("set_app_header_token", raises(KeyError)),
                                      {}, KeyError),
    "refresh-set-access-raises": ("refresh", "/refresh?next=item&item_id=5",
                                  token_effect("set_access_token", raises(KeyError)), {}, KeyError),
    "callback-load-raises": ("callback", callback_path(), role_raises, {}, KeyError),
    "callback-user-fields-raise": ("callback", callback_path(), raising_user_fields, {}, LookupError),
    "callback-unhashable-key": ("callback", callback_path(), display_items(lambda: [(["k"], "v")]), {}, TypeError),
    "callback-root-header-raises": ("callback", callback_path(),
                                    token_effect("active_root_header_token", raises(KeyError)), {}, KeyError),
    "callback-set-refresh-raises": ("callback", callback_path(),
                                    token_effect("set_refresh_token", raises(KeyError)), {}, KeyError),
    "callback-uuid-other-error": ("callback", callback_path(), uuid_refusing_with(KeyError), {}, KeyError),
    "logout-remove-raises": ("logout", "/logout", token_effect("remove_all_tokens", raises(KeyError)), {},
                             KeyError),
    "debug-root-domain-raises": ("debug", "/debug", token_effect("get_root_domain", raises(KeyError)), {},
                                 KeyError),
    "debug-parse-raises": ("debug", "/debug", token_effect("parse_refresh_signal", raises(KeyError)), {},
                           KeyError),
    # parse results and display-data pairs of the wrong length or kind
    "refresh-parse-three": ("refresh", "/refresh",
                            parse_answer("parse_refresh_token", lambda: (fresh("u"), {"i": 1}, fresh("x"))), {},
                            ValueError),
    "refresh-parse-one": ("refresh", "/refresh", parse_answer("parse_refresh_token", lambda: (fresh("u"),)), {},
                          ValueError),
    "refresh-parse-list-three": ("refresh", "/refresh",
                                 parse_answer("parse_refresh_token", lambda: [fresh("u"), {}, []]), {}, ValueError),
    "refresh-parse-not-iterable": ("refresh", "/refresh", parse_answer("parse_refresh_token", object), {},
                                   TypeError),
    "refresh-parse-iteration-raises": ("refresh", "/refresh", parse_answer("parse_refresh_token", FailingIteration),
                                       {}, KeyError),
    "debug-access-five": ("debug", "/debug", parse_answer("parse_access_token", lambda: tuple("abcde")), {},
                          ValueError),
    "debug-access-three": ("debug", "/debug", parse_answer("parse_access_token", lambda: tuple("abc")), {},
                           ValueError),
    "debug-refresh-one": ("debug", "/debug", parse_answer("parse_refresh_token", lambda: (fresh("a"),)), {},
                          ValueError),
    "debug-signal-three": ("debug", "/debug", parse_answer("parse_refresh_signal", lambda: list("abc")), {},
                           ValueError),
    "debug-signal-not-iterable": ("debug", "/debug", parse_answer("parse_refresh_signal", object), {}, TypeError),
    "callback-pair-three": ("callback", callback_path(), display_items(lambda: [("email", "e", "x")]), {},
                            ValueError),
    "callback-pair-one": ("callback", callback_path(), display_items(lambda: [("name", "n"), ("email",)]), {},
                          ValueError),
    "callback-items-not-iterable": ("callback", callback_path(), display_items(object), {}, TypeError),
}


def prepare(case, monkeypatch):
    """The setup, the request path and a function that makes one call and checks
    that it raised when the case expects an exception."""
    route, path, configure, options, expected = case
    setup = Setup(**options)
    extra = configure(setup, monkeypatch)
    handler = setup.handler(route)
    failing = isinstance(expected, type)

    def once():
        if not failing:
            return handler()
        try:
            handler()
        except expected:
            return None
        pytest.fail("the handler did not raise %s" % expected.__name__)

    return setup, path() if callable(path) else path, once, extra


def cheap_url_for(endpoint, **values):
    if endpoint != "item":
        raise BuildError(endpoint, values, "GET")
    return "/items/%s" % values.get("item_id")


class FastClock:
    """The module global `uuid` with the standard parser and a cheap `uuid1()`,
    whose `time` is the version-1 timestamp of now."""

    UUID = std_uuid.UUID

    @staticmethod
    def uuid1():
        return types.SimpleNamespace(time=time.time_ns() // 100 + UUID_EPOCH_OFFSET)


UUID_EPOCH_OFFSET = 0x01B21DD213814000  # 100-ns ticks from 1582-10-15 to 1970-01-01


def cheapen(monkeypatch):
    """Replaces what the module calls besides the collaborators with cheap
    stand-ins: the framework's redirect, url_for and jsonify, and the clock."""
    monkeypatch.setattr(sso, "redirect", str)
    monkeypatch.setattr(sso, "jsonify", dict)
    monkeypatch.setattr(sso, "url_for", cheap_url_for)
    monkeypatch.setattr(sso, "uuid", FastClock)


def plain_request(monkeypatch):
    """Inside a request context: replaces the module globals `request` and `g` by
    plain objects holding the same query values, cookies and headers."""
    plain = types.SimpleNamespace(args=dict(flask.request.args), cookies=dict(flask.request.cookies),
                                  headers=dict(flask.request.headers))
    monkeypatch.setattr(sso, "request", plain)
    monkeypatch.setattr(sso, "g", types.SimpleNamespace())


def request_context(setup, path):
    return setup.app.test_request_context(path, headers=COOKIES)


def run_case(case, monkeypatch):
    """Runs the case CALLS times; gives the counts before and after, and the last answer."""
    setup, path, once, extra = prepare(case, monkeypatch)
    handler = setup.handler(case[0])
    with request_context(setup, path):
        tracked = setup.tracked()
        tracked.update(extra, handler=handler)
        for key, values in flask.request.args.lists():
            tracked.update({"query %s %d" % (key, i): value for i, value in enumerate(values)})
        tracked.update({"cookie " + key: value for key, value in flask.request.cookies.items()})
        for _ in range(WARM_UP):
            probe = once()
        if isinstance(probe, tuple):
            # Error answers may be made once and kept; then they must stay flat too.
            tracked.update({"answer": probe, "answer text": probe[0]})
        # `probe` holds one answer while the counts are taken, as `result` does after.
        before = refcounts(tracked)
        for _ in range(CALLS):
            result = once()
        del probe
        after = refcounts(tracked)
    return before, after, result
