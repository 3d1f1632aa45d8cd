"""Stand-in for the QOR engine: the error type and the access-control list."""


class QorError(Exception):
    """Base error of the QOR packages."""


class Acl(dict):
    """A user's permissions, keyed by application name."""
