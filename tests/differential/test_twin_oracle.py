"""The twin is the oracle of the differential tests, so its own fixed points are checked here."""

import ast
import inspect
import os
import sys

import pytest
from flask import Flask

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.support import CAPTURED, NAMES  # noqa: E402
from tests.twin import sso_twin  # noqa: E402

NAMESPACE = NAMES
REFRESH_CELLS = CAPTURED["refresh"]


class TokenManager:
    @staticmethod
    def get_origin_fqdn():
        return "http://app.local"


@pytest.fixture
def app():
    app = Flask(__name__)
    app.register_blueprint(sso_twin.QorSsoFlask.get_sso_blueprint("/", TokenManager, "/r", None, None,
                                                                  sso_provider_url="http://sso"))
    return app


def as_docstring(text):
    """What this interpreter stores for `text` written as a docstring."""
    namespace = {}
    exec(compile('def f():\n    """' + text + '"""\n', "<docstring>", "exec"), namespace)
    return namespace["f"].__doc__


def test_namespace_and_docstrings():
    assert [k for k in vars(sso_twin) if not k.startswith("_")] == NAMESPACE
    assert sso_twin.__doc__ is None
    # The texts as written in the twin's source; the compiler may dedent them (3.13).
    source = ast.parse(inspect.getsource(sso_twin))
    twin_class = next(node for node in source.body if isinstance(node, ast.ClassDef))
    class_doc = ast.get_docstring(twin_class, clean=False)
    factory = next(node for node in twin_class.body if isinstance(node, ast.FunctionDef))
    factory_doc = ast.get_docstring(factory, clean=False)
    assert (len(class_doc), class_doc.count("\n"), class_doc[-5:]) == (324, 7, "\n    ")
    assert (len(factory_doc), factory_doc.count("\n"), factory_doc[-9:]) == (842, 16, "\n        ")
    assert sso_twin.QorSsoFlask.__doc__ == as_docstring(class_doc)
    assert sso_twin.QorSsoFlask.get_sso_blueprint.__doc__ == as_docstring(factory_doc)


@pytest.mark.parametrize("next_point, kwargs, state", [
    ("home", {}, "eyJuZXh0IjogImhvbWUifQ=="),
    (None, {}, "eyJuZXh0IjogbnVsbH0="),
    ("home", {"id": "?"}, "eyJpZCI6ICI_IiwgIm5leHQiOiAiaG9tZSJ9"),
    ("home", {"next": "x", "id": "7"}, "eyJuZXh0IjogImhvbWUiLCAiaWQiOiAiNyJ9"),
    ("home", {"q": "café"}, "eyJxIjogImNhZlx1MDBlOSIsICJuZXh0IjogImhvbWUifQ=="),
])
def test_state_values(app, next_point, kwargs, state):
    refresh = app.view_functions["sso.refresh"]
    get_sso_url = dict(zip(REFRESH_CELLS, [c.cell_contents for c in refresh.__closure__]))["get_sso_url"]
    passed = dict(kwargs)
    assert get_sso_url(next_point, **passed) == "http://sso?state=%s&callback=http://app.local" % state
    assert passed == kwargs


@pytest.mark.parametrize("query, state", [
    ("state=eyJuZXh0IjogbnVsbH0%3D", "eyJuZXh0IjogbnVsbH0="),
    ("state=a%26b%23c%2Bd%20e%25f%2Fg%C3%A9-._~&state=2", "a%26b%23c%2Bd%20e%25f%2Fg%C3%A9-._~"),
    ("state=", ""),
])
def test_provider_encodes_the_state(app, query, state):
    resp = app.test_client().get("/provider?" + query)
    assert resp.status_code == 302
    assert resp.location == "http://sso?state=%s&callback=http://app.local" % state


def test_provider_refuses_a_missing_state(app):
    app.testing = True
    app.config["PROPAGATE_EXCEPTIONS"] = True
    with pytest.raises(TypeError):
        app.test_client().get("/provider")
