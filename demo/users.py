"""The demo users, their roles in the demo application and the role matrix."""

import qor_user

APP_NAME = "demo"

ROLES = {
    "admin": ["reports:read", "reports:write", "users:manage"],
    "viewer": ["reports:read"],
}

# user id -> (display data, grant in the demo application or None)
USERS = {
    "alice": (
        {"display_name": "Alice Adams", "email": "alice@example.org", "phone": "+1 555 0100"},
        {"roles": ["admin"], "profile": {"theme": "dark", "language": "en"}},
    ),
    "bob": (
        {"display_name": "Bob Brown", "email": "bob@example.org", "phone": "+1 555 0101"},
        {"roles": ["viewer"], "profile": {"theme": "light", "language": "de"}},
    ),
    # Known to the provider but not granted the demo application: her sign-in is refused.
    "carol": ({"display_name": "Carol Chen", "email": "carol@example.org"}, None),
}

# Display data the demo application may read; "phone" stays private.
USER_FIELDS = ("display_name", "email")


def seed(directory=None):
    """Fills the directory (the shared one by default) with the demo users, afresh."""
    directory = directory or qor_user.DIRECTORY
    directory.clear()
    for role, permissions in ROLES.items():
        directory.define_role(APP_NAME, role, permissions)
    for user_id, (display_data, grant) in USERS.items():
        directory.add_user(user_id, display_data)
        if grant:
            directory.grant(user_id, APP_NAME, grant["roles"], grant["profile"], USER_FIELDS)
