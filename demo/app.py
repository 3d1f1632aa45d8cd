"""The demo host application.

Pages: "/" shows who is signed in and their profile; "/reports" needs a
signed-in user and, without a valid access token, goes through the SSO
blueprint's "/refresh" with "next". The SSO blueprint is mounted at "/sso";
its "/debug" page is on only when asked for.

What the worker processes of one server must share lives in the instance
folder ($DEMO_INSTANCE_PATH, by default "instance" beside the demo package):
the token signing key, unless DEMO_SECRET_KEY gives one, and the stand-in
provider's issued SSO tokens ($DEMO_TOKEN_STORE overrides that file).
"""

import functools
import os
import secrets
import tempfile

from flask import Flask, g, redirect, render_template, request, url_for

import qor_user
from qor_token_flask import FlaskToken
from sso import QorSsoFlask

from . import users
from .provider import make_provider_blueprint

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SSO_PREFIX = "/sso"
PROVIDER_PREFIX = "/idp"


class DemoToken(FlaskToken):
    """The demo's token manager: the stand-in's tokens under cookie names of its own."""

    ACCESS_TOKEN_NAME = "demo_access_token"
    REFRESH_TOKEN_NAME = "demo_refresh_token"
    REFRESH_SIGNAL_NAME = "demo_refresh_signal"
    ROOT_HEADER_TOKEN_NAME = "demo_root_header_token"
    APP_HEADER_TOKEN_NAME = "demo_app_header_token"


def env_flag(name):
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")


SECRET_KEY_FILE = "secret_key"
TOKEN_STORE_FILE = "sso_tokens.sqlite3"


def shared_secret_key(instance_path):
    """The signing key kept in the instance folder, made on first use.

    The key is written to a file of its own and then linked into place, which
    fails if another process got there first: every process that starts at
    once ends up reading the one key that won, never a half-written one.
    """
    path = os.path.join(instance_path, SECRET_KEY_FILE)
    if not os.path.exists(path):
        fd, draft = tempfile.mkstemp(dir=instance_path, prefix=".secret_key.")  # owner-only
        try:
            with os.fdopen(fd, "w") as f:
                f.write(secrets.token_urlsafe(32))
            os.link(draft, path)
        except FileExistsError:
            pass
        finally:
            os.unlink(draft)
    with open(path) as f:
        key = f.read().strip()
    if not key:
        raise RuntimeError("the signing key file %s is empty; remove it to have a new one made" % path)
    return key


def create_app(sso_provider_url=None, debug=None, token_life=120, secret_key=None,
               with_provider=None, token_manager=DemoToken, seed=True, instance_path=None,
               token_store=None):
    """Builds the demo application.

    Without `sso_provider_url` the stand-in provider is mounted in this
    application at "/idp" and used. `debug` defaults to the environment variable
    DEMO_SSO_DEBUG; `secret_key` to DEMO_SECRET_KEY, else the key kept in the
    instance folder. `instance_path` defaults to DEMO_INSTANCE_PATH, else Flask's
    "instance" folder; `token_store`, the SQLite file of issued SSO tokens, to
    DEMO_TOKEN_STORE, else a file in the instance folder.
    """
    if with_provider is None:
        with_provider = sso_provider_url is None
    if sso_provider_url is None:
        sso_provider_url = PROVIDER_PREFIX + "/signin"
    if debug is None:
        debug = env_flag("DEMO_SSO_DEBUG")
    if seed:
        users.seed()

    app = Flask(__name__, instance_path=os.path.abspath(
        instance_path or os.environ.get("DEMO_INSTANCE_PATH") or os.path.join(ROOT, "instance")))
    os.makedirs(app.instance_path, mode=0o700, exist_ok=True)
    app.config["SECRET_KEY"] = (secret_key or os.environ.get("DEMO_SECRET_KEY")
                                or shared_secret_key(app.instance_path))
    # Any worker may redeem a token that another issued.
    qor_user.DIRECTORY.use_token_store(qor_user.SqliteTokenStore(
        token_store or os.environ.get("DEMO_TOKEN_STORE")
        or os.path.join(app.instance_path, TOKEN_STORE_FILE)))
    app.config["SSO_DEBUG"] = bool(debug)

    blueprint = QorSsoFlask.get_sso_blueprint(
        home_path="/",
        token_manager=token_manager,
        refresh_path=SSO_PREFIX + "/refresh",
        role_manager=qor_user.UserRoles,
        matrix_manager=qor_user.RoleMatrix,
        user_manager=qor_user.User,
        app_name=users.APP_NAME,
        sso_provider_url=sso_provider_url,
        token_life=token_life,
        debug=bool(debug),
    )
    app.register_blueprint(blueprint, url_prefix=SSO_PREFIX)
    if with_provider:
        app.register_blueprint(make_provider_blueprint(SSO_PREFIX + "/callback"),
                               url_prefix=PROVIDER_PREFIX)

    def current_user():
        """The signed-in user from the access token, or None."""
        user_id, acl, user_info, _ = token_manager.parse_access_token()
        if not user_id:
            return None
        app_acl = acl.get(users.APP_NAME, {})
        return {
            "id": user_id,
            "profile": user_info.get("app_profile", {}),
            "roles": app_acl.get("roles", []),
            "permissions": app_acl.get("permissions", []),
        }

    def sign_in_required(view):
        @functools.wraps(view)
        def wrapper(**view_args):
            g.user = current_user()
            if g.user is None:
                # The blueprint renews the access token from the refresh token, or
                # starts a sign-in, and then comes back to this page.
                values = request.args.to_dict()
                values.update(view_args)
                values["next"] = request.endpoint
                return redirect(url_for("sso.refresh", **values))
            return view(**view_args)

        return wrapper

    @app.route("/")
    def home():
        return render_template("home.html", user=current_user(), debug=app.config["SSO_DEBUG"])

    @app.route("/reports")
    @sign_in_required
    def reports():
        return render_template("reports.html", user=g.user,
                               can_edit="reports:write" in g.user["permissions"],
                               debug=app.config["SSO_DEBUG"])

    return app
