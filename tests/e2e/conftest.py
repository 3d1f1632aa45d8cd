"""Live servers for the end-to-end tests: the demo application and the stand-in
provider, each on a free port of 127.0.0.1, served by threaded werkzeug servers."""

import os
import sys
import threading

import pytest
from werkzeug.serving import make_server

import qor_user

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # the demo package lives in the work tree, not installed

from demo.app import create_app  # noqa: E402
from demo.provider import create_provider_app  # noqa: E402


class LiveServer:
    def __init__(self, app):
        self.server = make_server("127.0.0.1", 0, app, threaded=True)
        self.origin = "http://127.0.0.1:%d" % self.server.server_port
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def url(self, path):
        return self.origin + path

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


class Demo:
    """A running demo: `app` is the host application's server, `provider` the
    provider's (the same server when the provider is mounted in the application)."""

    def __init__(self, app_server, provider_server, flask_app, provider_url):
        self.app = app_server
        self.provider = provider_server
        self.flask_app = flask_app
        self.provider_url = provider_url  # as given to the blueprint

    def url(self, path):
        return self.app.url(path)


@pytest.fixture
def start_demo(tmp_path):
    """Starts demos; `separate=True` serves the provider on a port of its own."""
    servers = []

    def start(separate=False, **options):
        options.setdefault("instance_path", str(tmp_path / "instance"))
        if separate:
            provider = LiveServer(create_provider_app())
            servers.append(provider)
            provider_url = provider.url("/idp/signin")
            flask_app = create_app(sso_provider_url=provider_url, **options)
            app = LiveServer(flask_app)
        else:
            provider_url = "/idp/signin"
            flask_app = create_app(**options)
            app = provider = LiveServer(flask_app)
        servers.append(app)
        return Demo(app, provider, flask_app, provider_url)

    yield start
    for server in reversed(servers):
        server.stop()
    # The demo pointed the shared directory at a token file in this test's folder.
    qor_user.DIRECTORY.use_token_store(qor_user.MemoryTokenStore())


@pytest.fixture(params=["mounted", "separate"])
def demo(request, start_demo):
    """The demo with the provider mounted at "/idp" in the application, and with
    the provider as a server of its own."""
    return start_demo(separate=request.param == "separate")
