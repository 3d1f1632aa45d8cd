"""Stand-in for the QOR REST engine."""


class RestEngine:
    """Placeholder for the REST engine; nothing in this project calls it."""
