"""Tables and small collaborator fakes that several test folders share.

Only the standard library is imported here, never `sso`: the differential
runner's child processes load this before they know which module they test.
"""

import uuid as std_uuid

# What the module binds from flask, in import order.
FLASK_NAMES = [
    "Blueprint",
    "Response",
    "request",
    "g",
    "jsonify",
    "url_for",
    "redirect",
    "render_template",
    "make_response",
    "abort",
]

# The module's own globals after a load, in binding order.
NAMES = [
    "uuid",
    "json",
    "base64",
    "urlparse",
    "Type",
    "datetime",
    *FLASK_NAMES,
    "QorError",
    "Acl",
    "FlaskToken",
    "RestEngine",
    "User",
    "UserRoles",
    "RoleMatrix",
    "QorSsoFlask",
]

# The factory's parameters after `cls`, in order.
PARAMETERS = [
    "home_path",
    "token_manager",
    "refresh_path",
    "role_manager",
    "matrix_manager",
    "user_manager",
    "app_name",
    "sso_provider_url",
    "token_life",
    "debug",
]

# Names of a function's captured values, in the order of its `__closure__`.
CAPTURED = {
    "get_sso_url": ["sso_provider_url", "token_manager"],
    "provider": ["sso_provider_url", "token_manager"],
    "refresh": ["app_name", "get_sso_url", "home_path", "role_manager", "token_manager"],
    "callback": [
        "app_name",
        "home_path",
        "refresh_path",
        "role_manager",
        "token_life",
        "token_manager",
        "user_manager",
    ],
    "logout": ["home_path", "token_manager"],
    "debug": ["sso_provider_url", "token_manager"],
}

# The Token manager's operations that the handlers call.
TOKEN_OPERATIONS = [
    "get_origin_fqdn",
    "get_root_domain",
    "parse_refresh_token",
    "parse_access_token",
    "parse_refresh_signal",
    "active_root_header_token",
    "set_app_header_token",
    "set_access_token",
    "set_refresh_token",
    "remove_all_tokens",
]

# The Token manager's cookie-name attributes.
TOKEN_NAME_ATTRIBUTES = [
    "ACCESS_TOKEN_NAME",
    "REFRESH_TOKEN_NAME",
    "REFRESH_SIGNAL_NAME",
    "ROOT_HEADER_TOKEN_NAME",
    "APP_HEADER_TOKEN_NAME",
]

# The (text, status) answers with which "/callback" refuses a request.
MISSING = ("Missing User ID or SSO Token in callback request", 400)
WRONG_FORMAT = ("Wrong SSO Token Format", 400)
EXPIRED = ("Token has expired", 400)
INVALID = ("Invalid Token", 400)
NO_AUTHORIZATION = ("Application has no authorization to retrieve your personal data", 500)


class ShortTokenNames:
    """Cookie names of a light Token manager, short enough to write cookies by hand."""

    ACCESS_TOKEN_NAME = "at"
    REFRESH_TOKEN_NAME = "rt"
    REFRESH_SIGNAL_NAME = "rs"
    ROOT_HEADER_TOKEN_NAME = "rh"
    APP_HEADER_TOKEN_NAME = "ah"


class Falsy:
    """A role or user object that tests false."""

    def __bool__(self):
        return False


class TruthRaises:
    """A value whose truth test raises."""

    def __bool__(self):
        raise RuntimeError("no truth")


class Items:
    """Display data whose `items()` answers a chosen object."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


def uuid_with_time(ticks, version=1):
    """A UUID whose 60-bit time field is `ticks`."""
    return std_uuid.UUID(
        fields=(
            ticks & 0xFFFFFFFF,
            (ticks >> 32) & 0xFFFF,
            ((ticks >> 48) & 0x0FFF) | (version << 12),
            0x80,
            0x00,
            0x1234567890AB,
        )
    )
