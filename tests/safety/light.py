"""Light collaborators and a host app for the reference and memory tests.

The collaborators record nothing: every operation answers a fixed object made
once here, so the same objects pass through the handlers at every request and
a reference kept or dropped by the module shows in their reference counts.
"""

import gc
import sys
import uuid as std_uuid

import flask

import sso
from tests.support import TOKEN_NAME_ATTRIBUTES, Falsy, uuid_with_time


def fresh(text):
    """A new, non-interned str equal to `text`, so that only our own holders count."""
    return "".join(list(text))


HOME_PATH = fresh("/home")
REFRESH_PATH = fresh("/sso/refresh")
APP_NAME = fresh("safety-app")
PROVIDER_URL = fresh("https://sso.example/login")
TOKEN_LIFE = int(fresh("3600"))
USER_ID = fresh("alice")
ORIGIN = fresh("https://app.example")


class Objects:
    """The fixed objects that the collaborators hand out; one set per test."""

    def __init__(self):
        self.acl = {"safety-app": ["reader"]}
        self.profile = {"theme": "dark"}
        self.token_info = {"root": "/sso/refresh", "seq": 1}
        self.signed_in = (USER_ID, self.token_info)
        self.signed_out = (None, self.token_info)
        self.access = (USER_ID, self.acl, {"user_name": USER_ID}, {"expires": 1})
        self.signal = (USER_ID, {"expires": 2})
        self.root_domain = fresh("example")
        self.display = {"email": "a@example", "name": "Alice", "phone": "555"}
        self.user_fields = frozenset({"email", "name"})
        self.app_info = AppInfo(self.acl, self.profile)
        self.role = Role(self.app_info, self.user_fields)
        self.user = UserObject(self.display)
        self.falsy = Falsy()

    def tracked(self):
        """Everything that flows through a handler, by name."""
        return dict(vars(self))


class AppInfo:
    def __init__(self, acl, profile):
        self.acl = acl
        self._profile = profile

    @property
    def user_profile(self):
        return self._profile


class Role:
    def __init__(self, app_info, user_fields):
        self.app_info = app_info
        self.user_fields = user_fields

    def get_user_acl(self):
        return self.app_info


class UserObject:
    def __init__(self, display):
        self.display = display

    def get_display_data(self):
        return self.display


class TokenManager:
    """Answers with the fixed objects; `signed_in` picks the refresh-token user.

    `effects[name]`, when set, replaces an operation (to raise, or to answer a
    result of another length)."""

    ACCESS_TOKEN_NAME = fresh("at")
    REFRESH_TOKEN_NAME = fresh("rt")
    REFRESH_SIGNAL_NAME = fresh("rs")
    ROOT_HEADER_TOKEN_NAME = fresh("rh")
    APP_HEADER_TOKEN_NAME = fresh("ah")

    def __init__(self, objects):
        self.objects = objects
        self.signed_in = True
        self.effects = {}

    def _effect(self, name, *args):
        return self.effects[name](*args)

    def get_origin_fqdn(self):
        if "get_origin_fqdn" in self.effects:
            return self._effect("get_origin_fqdn")
        return ORIGIN

    def get_root_domain(self):
        if "get_root_domain" in self.effects:
            return self._effect("get_root_domain")
        return self.objects.root_domain

    def parse_refresh_token(self, *value):
        if "parse_refresh_token" in self.effects:
            return self._effect("parse_refresh_token", *value)
        return self.objects.signed_in if self.signed_in else self.objects.signed_out

    def parse_access_token(self, value):
        if "parse_access_token" in self.effects:
            return self._effect("parse_access_token", value)
        return self.objects.access

    def parse_refresh_signal(self, value):
        if "parse_refresh_signal" in self.effects:
            return self._effect("parse_refresh_signal", value)
        return self.objects.signal

    def active_root_header_token(self, resp):
        if "active_root_header_token" in self.effects:
            self._effect("active_root_header_token", resp)

    def set_app_header_token(self, resp, app_name, header, profile):
        if "set_app_header_token" in self.effects:
            self._effect("set_app_header_token", resp, app_name, header, profile)

    def set_access_token(self, resp, user_id, acl, user_info, token_info):
        if "set_access_token" in self.effects:
            self._effect("set_access_token", resp, user_id, acl, user_info, token_info)

    def set_refresh_token(self, resp, user_id, token_info):
        if "set_refresh_token" in self.effects:
            self._effect("set_refresh_token", resp, user_id, token_info)

    def remove_all_tokens(self, resp):
        if "remove_all_tokens" in self.effects:
            self._effect("remove_all_tokens", resp)


class RoleManager:
    def __init__(self, objects):
        self.objects = objects
        self.answer = objects.role
        self.effect = None

    def load(self, user_name, app_name, sso_token=None):
        if self.effect:
            return self.effect()
        return self.answer


class UserManager:
    def __init__(self, objects):
        self.objects = objects
        self.answer = objects.user

    def load(self, user_id):
        return self.answer


class Setup:
    """One blueprint on one app, with its collaborators and fixed objects."""

    def __init__(self, user_manager=True, debug=True):
        self.objects = Objects()
        self.tokens = TokenManager(self.objects)
        self.roles = RoleManager(self.objects)
        self.users = UserManager(self.objects) if user_manager else None
        self.blueprint = sso.QorSsoFlask.get_sso_blueprint(
            home_path=HOME_PATH,
            token_manager=self.tokens,
            refresh_path=REFRESH_PATH,
            role_manager=self.roles,
            matrix_manager=None,
            user_manager=self.users,
            app_name=APP_NAME,
            sso_provider_url=PROVIDER_URL,
            token_life=TOKEN_LIFE,
            debug=debug,
        )
        self.app = flask.Flask(__name__)
        self.app.testing = True
        self.app.add_url_rule("/items/<int:item_id>", "item", lambda item_id: "item")
        self.app.register_blueprint(self.blueprint)

    def handler(self, name):
        return self.app.view_functions["sso." + name]

    def tracked(self):
        """The collaborators, the captured settings and the objects that flow."""
        refresh = self.handler("refresh")
        get_sso_url = refresh.__closure__[1].cell_contents
        objects = self.objects.tracked()
        objects.update(
            tokens=self.tokens,
            roles=self.roles,
            users=self.users,
            get_sso_url=get_sso_url,
            home_path=HOME_PATH,
            refresh_path=REFRESH_PATH,
            app_name=APP_NAME,
            provider_url=PROVIDER_URL,
            token_life=TOKEN_LIFE,
            origin=ORIGIN,
            user_id=USER_ID,
        )
        for name in TOKEN_NAME_ATTRIBUTES:
            objects[name] = getattr(TokenManager, name)
        return {name: value for name, value in objects.items() if value is not None}


def fresh_token():
    return str(std_uuid.uuid1())


def old_token():
    """A well-formed token dated at the start of the UUID epoch: long expired."""
    return str(uuid_with_time(1))


def refcounts(objects):
    """The reference counts by name, taken after a collection, so that garbage
    cycles (of earlier tests, or of the framework) holding an object do not count."""
    gc.collect()
    return {name: sys.getrefcount(value) for name, value in objects.items()}

