"""Stand-in for the QOR Flask token manager.

An application derives its token manager from `FlaskToken` and calls the
operations on the class itself. Every token is a cookie whose value is signed
with itsdangerous; the signing key is the Flask application's SECRET_KEY or,
outside an application, the environment variable named by `SECRET_ENV_NAME`.
A missing, expired or tampered token parses as nobody signed in.
"""

import ipaddress
import os
import time

from flask import current_app, has_app_context, request
from itsdangerous import BadData, SignatureExpired, URLSafeTimedSerializer

from qor_engine import Acl, QorError

_UNSET = object()


class FlaskToken:
    """Base class of an application's token manager; all operations are classmethods."""

    ACCESS_TOKEN_NAME = "qor_access_token"
    REFRESH_TOKEN_NAME = "qor_refresh_token"
    REFRESH_SIGNAL_NAME = "qor_refresh_signal"
    ROOT_HEADER_TOKEN_NAME = "qor_root_header_token"
    APP_HEADER_TOKEN_NAME = "qor_app_header_token"

    # Lifetimes in seconds. The access token is short so that "/refresh" runs often.
    ACCESS_TOKEN_LIFE = 15 * 60
    REFRESH_TOKEN_LIFE = 7 * 24 * 3600

    SECRET_ENV_NAME = "QOR_TOKEN_SECRET"
    SALT_PREFIX = "qor-token-flask."

    # --- where the request comes from -------------------------------------------------

    @classmethod
    def get_origin_fqdn(cls):
        """The application's origin as the browser sees it: scheme://host[:port]."""
        return request.scheme + "://" + request.host

    @classmethod
    def get_root_domain(cls):
        """The registrable part of the host: "a.b.example.com" gives "example.com".

        IP addresses and single-label names such as "localhost" are returned unchanged.
        """
        host = _host_without_port(request.host)
        labels = host.split(".")
        if _is_ip_address(host) or len(labels) < 3:
            return host
        return ".".join(labels[-2:])

    # --- reading tokens ----------------------------------------------------------------

    @classmethod
    def parse_refresh_token(cls, value=_UNSET):
        """(user id, token information); (None, {"error": ...}) when nobody is signed in."""
        if value is _UNSET:
            value = request.cookies.get(cls.REFRESH_TOKEN_NAME)
        payload, error = cls._load("refresh", value, cls.REFRESH_TOKEN_LIFE)
        if error:
            return None, {"error": error}
        return payload["uid"], payload["info"]

    @classmethod
    def parse_access_token(cls, value=_UNSET):
        """(user id, acl, user information, token information); user id None when not valid."""
        if value is _UNSET:
            value = request.cookies.get(cls.ACCESS_TOKEN_NAME)
        payload, error = cls._load("access", value, cls.ACCESS_TOKEN_LIFE)
        if error:
            return None, Acl(), {}, {"error": error}
        return payload["uid"], Acl(payload["acl"]), payload["user_info"], payload["info"]

    @classmethod
    def parse_refresh_signal(cls, value=_UNSET):
        """(user id, {"expires": epoch seconds of the access token}); user id None when not valid."""
        if value is _UNSET:
            value = request.cookies.get(cls.REFRESH_SIGNAL_NAME)
        payload, error = cls._load("signal", value, cls.ACCESS_TOKEN_LIFE)
        if error:
            return None, {"error": error}
        return payload["uid"], payload["info"]

    # --- writing tokens ----------------------------------------------------------------

    @classmethod
    def active_root_header_token(cls, resp):
        """Marks the browser as signed in for every application under the root domain."""
        token = cls._dump("root", {"uid": None, "info": {"active": True}})
        cls._set_cookie(resp, cls.ROOT_HEADER_TOKEN_NAME, token, cls.REFRESH_TOKEN_LIFE, root=True)

    @classmethod
    def set_app_header_token(cls, resp, app_name, header, profile):
        """Carries the application name, extra header values and the profile."""
        payload = {"uid": None, "info": {"app": app_name, "header": dict(header), "profile": profile}}
        cls._set_cookie(resp, cls.APP_HEADER_TOKEN_NAME, cls._dump("app", payload), cls.REFRESH_TOKEN_LIFE)

    @classmethod
    def set_access_token(cls, resp, user_id, acl, user_info, token_info):
        """Sets the access token and the refresh signal that tells when it runs out."""
        payload = {"uid": user_id, "acl": dict(acl or {}), "user_info": user_info, "info": token_info}
        cls._set_cookie(resp, cls.ACCESS_TOKEN_NAME, cls._dump("access", payload), cls.ACCESS_TOKEN_LIFE)
        signal = {"uid": user_id, "info": {"expires": int(time.time()) + cls.ACCESS_TOKEN_LIFE}}
        cls._set_cookie(resp, cls.REFRESH_SIGNAL_NAME, cls._dump("signal", signal), cls.ACCESS_TOKEN_LIFE)

    @classmethod
    def set_refresh_token(cls, resp, user_id, token_info):
        payload = {"uid": user_id, "info": token_info}
        cls._set_cookie(resp, cls.REFRESH_TOKEN_NAME, cls._dump("refresh", payload), cls.REFRESH_TOKEN_LIFE)

    @classmethod
    def remove_all_tokens(cls, resp):
        for name in (cls.ACCESS_TOKEN_NAME, cls.REFRESH_TOKEN_NAME, cls.REFRESH_SIGNAL_NAME,
                     cls.APP_HEADER_TOKEN_NAME):
            resp.delete_cookie(name, path="/", secure=request.is_secure, httponly=True, samesite="Lax")
        resp.delete_cookie(cls.ROOT_HEADER_TOKEN_NAME, path="/", domain=cls._cookie_domain(),
                           secure=request.is_secure, httponly=True, samesite="Lax")

    # --- helpers -----------------------------------------------------------------------

    @classmethod
    def _secret(cls):
        key = current_app.config.get("SECRET_KEY") if has_app_context() else None
        key = key or os.environ.get(cls.SECRET_ENV_NAME)
        if not key:
            raise QorError(
                "no token signing key: set the Flask app's SECRET_KEY or " + cls.SECRET_ENV_NAME
            )
        return key

    @classmethod
    def _serializer(cls, kind):
        # One salt per kind, so that one token cannot be passed off as another.
        return URLSafeTimedSerializer(cls._secret(), salt=cls.SALT_PREFIX + kind)

    @classmethod
    def _dump(cls, kind, payload):
        return cls._serializer(kind).dumps(payload)

    @classmethod
    def _load(cls, kind, value, max_age):
        """(payload, None) for a good token, (None, reason) otherwise."""
        if not value or not isinstance(value, str):
            return None, "missing"
        serializer = cls._serializer(kind)
        try:
            payload = serializer.loads(value, max_age=max_age)
        except SignatureExpired:
            return None, "expired"
        except BadData:
            return None, "invalid"
        if not isinstance(payload, dict) or "uid" not in payload or "info" not in payload:
            return None, "invalid"
        if kind in ("access", "refresh", "signal") and not payload["uid"]:
            return None, "invalid"
        return payload, None

    @classmethod
    def _cookie_domain(cls):
        """Domain attribute for the root header token; None keeps the cookie host-only."""
        root = cls.get_root_domain()
        return root if root != _host_without_port(request.host) else None

    @classmethod
    def _set_cookie(cls, resp, name, value, max_age, root=False):
        resp.set_cookie(
            name,
            value,
            max_age=max_age,
            path="/",
            domain=cls._cookie_domain() if root else None,
            secure=request.is_secure,
            httponly=True,
            samesite="Lax",
        )


def _host_without_port(host):
    if host.startswith("["):  # [::1]:5000
        return host[1:].split("]", 1)[0]
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


def _is_ip_address(host):
    try:
        ipaddress.ip_address(host)
    except ValueError:
        return False
    return True
