"""Each read of a module global sees the namespace and the builtins as they stand.

The native module answers repeated reads from what its last lookup found; these
tests change the namespace and the builtins between two requests and check
that the next request sees every change, as the pure-Python twin does.
"""

import builtins
import uuid

import pytest

import sso
from tests.routes.conftest import REFRESH_PATH, USER_ID, blueprint_kwargs, host_app
from tests.twin import sso_twin

# route: (path, signed in, the globals it reads)
ROUTES = {
    "provider": ("/provider?state=abc", False, ["request", "redirect"]),
    "refresh, signed out": (
        "/refresh?next=item&item_id=5",
        False,
        ["request", "g", "redirect", "json", "base64"],
    ),
    "refresh, signed in": ("/refresh?next=item&item_id=5", True, ["request", "g", "url_for", "redirect"]),
    "callback": ("/callback?user=%s&token=%s" % (USER_ID, uuid.uuid1()), True, ["request", "uuid", "redirect"]),
    "logout": ("/logout", False, ["redirect"]),
    "debug": ("/debug", False, ["request", "jsonify"]),
}
CASES = [(route, name) for route, (_, _, names) in ROUTES.items() for name in names]


class Seen:
    """Stands in for a global: notes each use under its tag and passes it on."""

    def __init__(self, real, uses, tag):
        object.__setattr__(self, "_real", real)
        object.__setattr__(self, "_uses", uses)
        object.__setattr__(self, "_tag", tag)

    def __getattr__(self, name):
        self._uses.append(self._tag)
        return getattr(self._real, name)

    def __setattr__(self, name, value):
        self._uses.append(self._tag)
        setattr(self._real, name, value)

    def __call__(self, *args, **kwargs):
        self._uses.append(self._tag)
        return self._real(*args, **kwargs)


@pytest.fixture
def namespace_order():
    """Puts the modules' names back in their order once monkeypatch is undone."""
    orders = {module: list(vars(module)) for module in (sso, sso_twin)}
    yield
    for module, order in orders.items():
        namespace = vars(module)
        for key in order:
            namespace[key] = namespace.pop(key)


@pytest.mark.parametrize("module", [sso, sso_twin], ids=["native", "twin"])
@pytest.mark.parametrize("route, name", CASES)
def test_each_read_sees_the_global_as_it_stands(
    namespace_order, monkeypatch, module, route, name, token_manager, role_manager
):
    path, signed_in, _ = ROUTES[route]
    if signed_in:
        token_manager.results["parse_refresh_token"] = (USER_ID, {"root": REFRESH_PATH})
    settings = blueprint_kwargs(token_manager=token_manager, role_manager=role_manager)
    client = host_app(module.QorSsoFlask.get_sso_blueprint(**settings)).test_client()
    real = getattr(module, name)
    uses = []

    def answer_using(tag):
        uses.clear()
        response = client.get(path)
        assert set(uses) == ({tag} if tag else set())
        return response.status_code, response.headers.get("Location")

    expected = answer_using(None)  # and whatever the module keeps of its reads

    monkeypatch.setattr(module, name, Seen(real, uses, "rebound"))
    assert answer_using("rebound") == expected

    monkeypatch.delattr(module, name)
    monkeypatch.setattr(builtins, name, Seen(real, uses, "builtin"), raising=False)
    assert answer_using("builtin") == expected

    monkeypatch.setattr(builtins, name, Seen(real, uses, "builtin rebound"))
    assert answer_using("builtin rebound") == expected

    monkeypatch.delattr(builtins, name)
    with pytest.raises(NameError, match="name '%s' is not defined" % name):
        client.get(path)

    monkeypatch.setattr(module, name, Seen(real, uses, "added again"), raising=False)
    assert answer_using("added again") == expected
