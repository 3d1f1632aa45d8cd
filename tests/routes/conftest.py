"""Recording collaborators and a small Flask host for the blueprint's routes.

Every collaborator writes what is done to it into one shared `Log`, so a test
can assert the exact order of calls across the Token manager, the Role
manager, the Role object, the application information and the User manager.
"""

import base64
import types
import uuid as std_uuid

import flask
import pytest

import sso
from tests.support import CAPTURED, TOKEN_OPERATIONS

HOME_PATH = "/home"
REFRESH_PATH = "/sso/refresh"
APP_NAME = "demo-app"
PROVIDER_URL = "https://sso.example/login"
ORIGIN = "https://app.example:8443"
USER_ID = "alice"

TOKEN_NAMES = {
    "ACCESS_TOKEN_NAME": "access",
    "REFRESH_TOKEN_NAME": "refresh",
    "REFRESH_SIGNAL_NAME": "signal",
    "ROOT_HEADER_TOKEN_NAME": "root_header",
    "APP_HEADER_TOKEN_NAME": "app_header",
}


class Log(list):
    """Entries are (name, args, kwargs)."""

    def names(self):
        return [name for name, _, _ in self]

    def calls(self, name):
        return [(args, kwargs) for entry, args, kwargs in self if entry == name]


def raising(exc):
    """An effect that raises `exc` when the operation is called."""

    def effect(*args, **kwargs):
        raise exc

    return effect


class Recording:
    """Base of the recording collaborators.

    `results[name]` is what operation `name` returns; `effects[name]`, when set,
    is called with the operation's arguments instead and gives the result.
    """

    prefix = "?"

    def __init__(self, log):
        self.log = log
        self.results = {}
        self.effects = {}

    def _call(self, name, *args, **kwargs):
        self.log.append((f"{self.prefix}.{name}", args, kwargs))
        if name in self.effects:
            return self.effects[name](*args, **kwargs)
        return self.results.get(name)

    def _read(self, name, value):
        self.log.append((f"{self.prefix}.{name}", (), {}))
        return value


def _operation(name):
    def operation(self, *args, **kwargs):
        return self._call(name, *args, **kwargs)

    operation.__name__ = name
    return operation


def _name_attribute(name):
    def get(self):
        return self._read(name, self.names[name])

    def set_(self, value):
        self.names[name] = value

    return property(get, set_)


class TokenManager(Recording):
    prefix = "token"

    def __init__(self, log):
        super().__init__(log)
        self.names = dict(TOKEN_NAMES)
        self.results.update(
            get_origin_fqdn=ORIGIN,
            get_root_domain="example",
            parse_refresh_token=(None, None),
            parse_access_token=(None, None, None, None),
            parse_refresh_signal=(None, None),
        )


for _name in TOKEN_OPERATIONS:
    setattr(TokenManager, _name, _operation(_name))
for _name in TOKEN_NAMES:
    setattr(TokenManager, _name, _name_attribute(_name))


class RoleManager(Recording):
    prefix = "roles"
    load = _operation("load")


class Role(Recording):
    """Role object; `user_fields` is logged at every read.

    With `fields_per_read`, each read answers the next container of that list.
    """

    prefix = "role"
    get_user_acl = _operation("get_user_acl")

    def __init__(self, log, user_fields=(), fields_per_read=None):
        super().__init__(log)
        self.fields = user_fields
        self.fields_per_read = list(fields_per_read) if fields_per_read else None

    @property
    def user_fields(self):
        value = self.fields_per_read.pop(0) if self.fields_per_read else self.fields
        return self._read("user_fields", value)


class AppInfo(Recording):
    """Application information; both attributes are logged at every read."""

    prefix = "info"

    def __init__(self, log, acl, user_profile):
        super().__init__(log)
        self._acl = acl
        self._profile = user_profile

    @property
    def acl(self):
        return self._read("acl", self._acl)

    @property
    def user_profile(self):
        return self._read("user_profile", self._profile)


class UserManager(Recording):
    prefix = "users"
    load = _operation("load")


class UserObject(Recording):
    prefix = "user"
    get_display_data = _operation("get_display_data")


class FakeUuid:
    """Stands in for the module global `uuid`, with a clock under test control."""

    UUID = std_uuid.UUID

    def __init__(self, now):
        self.now = now
        self.uuid1_calls = []

    def uuid1(self, *args, **kwargs):
        self.uuid1_calls.append((args, kwargs))
        return types.SimpleNamespace(time=self.now)


# A fixed "now" of the fake clock, in 100-nanosecond ticks.
NOW = 0x1EE_0123_4567_89AB
TICKS_PER_SECOND = 10_000_000


def state_of(json_text):
    return base64.urlsafe_b64encode(json_text.encode()).decode()


def json_of(state):
    return base64.urlsafe_b64decode(state.encode()).decode()


def provider_url(state, origin=ORIGIN, base=PROVIDER_URL):
    return f"{base}?state={state}&callback={origin}"


def captured(handler):
    """The captured values of a native handler, by name."""
    names = CAPTURED[handler.__name__]
    return dict(zip(names, [cell.cell_contents for cell in handler.__closure__]))


def blueprint_kwargs(**overrides):
    settings = dict(
        home_path=HOME_PATH,
        token_manager=None,
        refresh_path=REFRESH_PATH,
        role_manager=None,
        matrix_manager=None,
        user_manager=None,
        app_name=APP_NAME,
        sso_provider_url=PROVIDER_URL,
        token_life=120,
        debug=True,
    )
    settings.update(overrides)
    return settings


def host_app(blueprint):
    """A Flask app that registers `blueprint` and records what each request leaves.

    `app.returned` collects the response objects that the views returned, and
    `app.g_state` holds the attributes of `g` as the last request left them,
    also when the view raised.
    """
    app = flask.Flask(__name__)
    app.testing = True
    app.config["PROPAGATE_EXCEPTIONS"] = True
    app.add_url_rule(HOME_PATH, "home", lambda: "home")
    app.add_url_rule("/items/<int:item_id>", "item", lambda item_id: "item")
    app.register_blueprint(blueprint)
    app.sso_blueprint = blueprint
    app.returned = []
    app.g_state = {}

    @app.after_request
    def keep_response(response):
        app.returned.append(response)
        return response

    @app.teardown_request
    def keep_g(exc):
        app.g_state.clear()
        app.g_state.update(vars(flask.g._get_current_object()))

    return app


@pytest.fixture
def log():
    return Log()


@pytest.fixture
def token_manager(log):
    return TokenManager(log)


@pytest.fixture
def profile():
    return {"theme": "dark"}


@pytest.fixture
def acl():
    return {"demo-app": ["reader"]}


@pytest.fixture
def app_info(log, acl, profile):
    return AppInfo(log, acl, profile)


@pytest.fixture
def role(log, app_info):
    role = Role(log, user_fields={"email", "name"})
    role.results["get_user_acl"] = app_info
    return role


@pytest.fixture
def role_manager(log, role):
    manager = RoleManager(log)
    manager.results["load"] = role
    return manager


@pytest.fixture
def user(log):
    user = UserObject(log)
    user.results["get_display_data"] = {}
    return user


@pytest.fixture
def user_manager(log, user):
    manager = UserManager(log)
    manager.results["load"] = user
    return manager


@pytest.fixture
def make_app(token_manager, role_manager):
    """Builds a host app around a new blueprint; keywords override the settings."""

    def make(**overrides):
        settings = blueprint_kwargs(token_manager=token_manager, role_manager=role_manager)
        settings.update(overrides)
        return host_app(sso.QorSsoFlask.get_sso_blueprint(**settings))

    return make


@pytest.fixture
def app(make_app):
    return make_app()


@pytest.fixture
def client(app):
    return app.test_client()


@pytest.fixture
def record_redirect(monkeypatch, log):
    """Logs every call of the module global `redirect` and passes it on."""
    real = sso.redirect

    def redirect(*args, **kwargs):
        log.append(("redirect", args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(sso, "redirect", redirect)


@pytest.fixture
def clock(monkeypatch):
    fake = FakeUuid(NOW)
    monkeypatch.setattr(sso, "uuid", fake)
    return fake


@pytest.fixture
def get_sso_url(app):
    return captured(app.view_functions["sso.refresh"])["get_sso_url"]

