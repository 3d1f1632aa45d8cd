"""Stand-in for the QOR user directory.

A small in-memory directory, shared by everything in one process: users and
their display data, each user's roles and profile per application, the
permissions of each role, and the SSO tokens that the provider has issued.

The provider records each token it issues with `record_sso_token(user_id,
token)`; `UserRoles.load(..., sso_token=token)` confirms it once, for that user
only. The module-level functions act on the shared `DIRECTORY`.

Issued tokens are kept in memory by default. A server with several worker
processes gives the directory a `SqliteTokenStore` instead
(`DIRECTORY.use_token_store(...)`), so that a token issued in one process can
be redeemed, once, in any other.
"""

import contextlib
import copy
import os
import sqlite3
import threading
import time
import uuid

from qor_engine import Acl, QorError


# Seconds an issued but unused SSO token stays on record.
SSO_TOKEN_KEEP = 3600


class MemoryTokenStore:
    """Issued SSO tokens in this process's memory; safe to use from many threads."""

    def __init__(self, keep=SSO_TOKEN_KEEP):
        self.keep = keep
        self._lock = threading.Lock()
        self._tokens = {}  # token -> (user id, recorded at)

    def record(self, token, user_id):
        now = time.monotonic()
        with self._lock:
            # Drop stale records so that abandoned sign-ins do not pile up.
            stale = [t for t, (_, at) in self._tokens.items() if now - at > self.keep]
            for t in stale:
                del self._tokens[t]
            self._tokens[token] = (user_id, now)

    def take(self, token):
        """The token's owner, once: the record is gone afterwards. None when the
        token is unknown or stale."""
        with self._lock:
            record = self._tokens.pop(token, None)
        if record is None:
            return None
        owner, at = record
        return owner if time.monotonic() - at <= self.keep else None

    def clear(self):
        with self._lock:
            self._tokens.clear()


class SqliteTokenStore:
    """Issued SSO tokens in an SQLite file that several processes share.

    Every operation opens its own connection, so the store survives a fork and
    serves any number of threads. Taking a token deletes its row and counts on
    the deleted row count, so two processes that present the same token at
    once cannot both win.
    """

    BUSY_TIMEOUT = 10  # seconds to wait for another process's write

    def __init__(self, path, keep=SSO_TOKEN_KEEP):
        self.path = os.fspath(path)
        self.keep = keep
        # Created owner-only before SQLite sees it; its journal files take the same mode.
        os.close(os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600))
        with self._connect() as db:
            # Readers do not wait for the writer, and the setting stays with the file.
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("CREATE TABLE IF NOT EXISTS sso_tokens ("
                       "token TEXT PRIMARY KEY, user_id TEXT NOT NULL, recorded_at REAL NOT NULL)")

    @contextlib.contextmanager
    def _connect(self):
        # Autocommit mode, with explicit transactions; closing a connection whose
        # transaction failed half-way rolls it back.
        db = sqlite3.connect(self.path, timeout=self.BUSY_TIMEOUT, isolation_level=None)
        try:
            yield db
        finally:
            db.close()

    def record(self, token, user_id):
        # Wall-clock time: the records outlive any one process.
        now = time.time()
        with self._connect() as db:
            db.execute("BEGIN IMMEDIATE")
            db.execute("DELETE FROM sso_tokens WHERE recorded_at < ?", (now - self.keep,))
            db.execute("INSERT OR REPLACE INTO sso_tokens VALUES (?, ?, ?)", (token, user_id, now))
            db.execute("COMMIT")

    def take(self, token):
        """The token's owner, once: the record is gone afterwards. None when the
        token is unknown, stale or taken by someone else first."""
        with self._connect() as db:
            db.execute("BEGIN IMMEDIATE")
            row = db.execute("SELECT user_id, recorded_at FROM sso_tokens WHERE token = ?",
                             (token,)).fetchone()
            deleted = db.execute("DELETE FROM sso_tokens WHERE token = ?", (token,)).rowcount
            db.execute("COMMIT")
        if row is None or deleted != 1:
            return None
        owner, at = row
        return owner if time.time() - at <= self.keep else None

    def clear(self):
        with self._connect() as db:
            db.execute("DELETE FROM sso_tokens")


class Directory:
    """Users, grants, the role matrix and issued SSO tokens; safe to use from many threads."""

    SSO_TOKEN_KEEP = SSO_TOKEN_KEEP

    def __init__(self, token_store=None):
        self._lock = threading.Lock()
        self._token_store = token_store or MemoryTokenStore(self.SSO_TOKEN_KEEP)
        self.clear()

    def use_token_store(self, store):
        """Keeps issued SSO tokens in `store` from now on (a `MemoryTokenStore` or a
        `SqliteTokenStore`); tokens recorded in the previous store are not moved."""
        self._token_store = store

    def clear(self):
        with self._lock:
            self._users = {}  # user id -> display data
            self._grants = {}  # (user id, app name) -> {"roles", "profile", "user_fields"}
            self._matrix = {}  # (app name, role) -> permissions
        self._token_store.clear()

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
        if not isinstance(token, str) or not token:
            raise QorError("an SSO token must be non-empty text")
        self._token_store.record(_token_key(token), user_id)

    def redeem_sso_token(self, user_id, token):
        """True once for a token recorded for this user. Any presentation uses the
        token up, so a token shown with the wrong user is gone for good."""
        if not isinstance(token, str):
            return False
        owner = self._token_store.take(_token_key(token))
        return owner is not None and owner == user_id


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
