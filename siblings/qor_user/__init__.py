"""Stand-in for the QOR user directory.

A small in-memory directory, shared by everything in one process: users and
their display data, each user's roles and profile per application, the
permissions of each role, and the SSO tokens that the provider has issued.

The provider records each token it issues with `record_sso_token(user_id,
token)`; `UserRoles.load(..., sso_token=token)` confirms it once, for that user
only. The module-level functions act on the shared `DIRECTORY`.
"""

import copy
import threading
import time
import uuid

from qor_engine import Acl, QorError


class Directory:
    """Users, grants, the role matrix and issued SSO tokens; safe to use from many threads."""

    # Seconds an issued but unused SSO token stays on record.
    SSO_TOKEN_KEEP = 3600

    def __init__(self):
        self._lock = threading.Lock()
        self.clear()

    def clear(self):
        with self._lock:
            self._users = {}  # user id -> display data
            self._grants = {}  # (user id, app name) -> {"roles", "profile", "user_fields"}
            self._matrix = {}  # (app name, role) -> permissions
            self._tokens = {}  # normalised token -> (user id, recorded at)

    def add_user(self, user_id, display_data=None):
        if not isinstance(user_id, str) or not user_id:
            raise QorError("a user id must be non-empty text")
        with self._lock:
            self._users[user_id] = dict(display_data or {})

    def grant(self, user_id, app_name, roles, profile=None, user_fields=()):
        """Gives a known user roles in an application, a profile there and the display
        fields that the application may read."""
        with self._lock:
            if user_id not in self._users:
                raise QorError("unknown user: %r" % (user_id,))
            self._grants[(user_id, app_name)] = {
                "roles": list(roles),
                "profile": dict(profile or {}),
                "user_fields": frozenset(user_fields),
            }

    def define_role(self, app_name, role, permissions):
        with self._lock:
            self._matrix[(app_name, role)] = list(permissions)

    def user_ids(self):
        with self._lock:
            return list(self._users)

    def display_data(self, user_id):
        with self._lock:
            data = self._users.get(user_id)
            return None if data is None else copy.deepcopy(data)

    def grant_of(self, user_id, app_name):
        with self._lock:
            grant = self._grants.get((user_id, app_name))
            return None if grant is None else copy.deepcopy(grant)

    def permissions(self, app_name, roles):
        with self._lock:
            found = set()
            for role in roles:
                found.update(self._matrix.get((app_name, role), ()))
            return sorted(found)

    def record_sso_token(self, user_id, token):
        now = time.monotonic()
        with self._lock:
            # Drop stale records so that abandoned sign-ins do not pile up.
            stale = [t for t, (_, at) in self._tokens.items() if now - at > self.SSO_TOKEN_KEEP]
            for t in stale:
                del self._tokens[t]
            self._tokens[_token_key(token)] = (user_id, now)

    def redeem_sso_token(self, user_id, token):
        """True once for a token recorded for this user. Any presentation uses the
        token up, so a token shown with the wrong user is gone for good."""
        with self._lock:
            record = self._tokens.pop(_token_key(token), None)
        if record is None:
            return False
        owner, at = record
        return owner == user_id and time.monotonic() - at <= self.SSO_TOKEN_KEEP


def _token_key(token):
    # Other spellings of the same UUID (upper case, no hyphens) name the same token.
    try:
        return str(uuid.UUID(token))
    except (ValueError, TypeError, AttributeError):
        return token


DIRECTORY = Directory()


def add_user(user_id, display_data=None):
    DIRECTORY.add_user(user_id, display_data)


def grant(user_id, app_name, roles, profile=None, user_fields=()):
    DIRECTORY.grant(user_id, app_name, roles, profile, user_fields)


def define_role(app_name, role, permissions):
    DIRECTORY.define_role(app_name, role, permissions)


def record_sso_token(user_id, token):
    """Called by the SSO provider for every token it issues."""
    DIRECTORY.record_sso_token(user_id, token)


def reset():
    DIRECTORY.clear()


class AppInfo:
    """A user's information in one application: `acl` and `user_profile`."""

    def __init__(self, acl, user_profile):
        self.acl = acl
        self.user_profile = user_profile

    def __repr__(self):
        return "AppInfo(acl=%r, user_profile=%r)" % (self.acl, self.user_profile)


class RoleMatrix:
    """Role matrix: the permissions of each role of an application."""

    directory = DIRECTORY

    @classmethod
    def define(cls, app_name, role, permissions):
        cls.directory.define_role(app_name, role, permissions)

    @classmethod
    def permissions(cls, app_name, roles):
        return cls.directory.permissions(app_name, roles)


class UserRoles:
    """Role manager: a user's roles in one application."""

    directory = DIRECTORY
    matrix = RoleMatrix

    def __init__(self, user_name, app_name, roles, profile, user_fields, permissions):
        self.user_name = user_name
        self.app_name = app_name
        self.roles = list(roles)
        self.user_fields = frozenset(user_fields)
        # One object for the lifetime of this role object: callers may update the
        # profile in place and read it back.
        self._app_info = AppInfo(
            Acl({app_name: {"roles": self.roles, "permissions": list(permissions)}}), profile
        )

    @classmethod
    def load(cls, user_name, app_name, sso_token=None):
        """The user's role object in the application, or None. With `sso_token`, also
        None unless the provider issued that token to this user and it is unused."""
        if sso_token is not None and not cls.directory.redeem_sso_token(user_name, sso_token):
            return None
        grant_ = cls.directory.grant_of(user_name, app_name)
        if grant_ is None:
            return None
        permissions = cls.matrix.permissions(app_name, grant_["roles"])
        return cls(user_name, app_name, grant_["roles"], grant_["profile"], grant_["user_fields"],
                   permissions)

    def get_user_acl(self):
        return self._app_info

    def __repr__(self):
        return "UserRoles(%r, %r, roles=%r)" % (self.user_name, self.app_name, self.roles)


class User:
    """User manager: a user's display data."""

    directory = DIRECTORY

    def __init__(self, user_id, display_data):
        self.user_id = user_id
        self._display_data = display_data

    @classmethod
    def load(cls, user_id):
        data = cls.directory.display_data(user_id)
        return None if data is None else cls(user_id, data)

    def get_display_data(self):
        return dict(self._display_data)

    def __repr__(self):
        return "User(%r)" % (self.user_id,)
