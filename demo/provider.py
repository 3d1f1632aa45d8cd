"""Stand-in SSO provider.

The application sends the browser here with "state" and "callback" (the
application's origin). The sign-in page lists the users of the directory; picking
one issues a one-time version-1 UUID token, records it for that user in the
shared directory, and sends the browser to the application's callback with
"user", "token" and "state".
"""

import os
import uuid
from urllib.parse import urlencode, urlsplit

from flask import Blueprint, Flask, abort, current_app, redirect, render_template, request

import qor_user

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1")


def make_provider_blueprint(callback_path="/sso/callback", allowed_hosts=LOOPBACK_HOSTS,
                            directory=None):
    """The provider's routes: GET and POST "/signin".

    `callback_path` is where the application mounted the blueprint's "/callback";
    `allowed_hosts` are the hosts the provider sends tokens to, so that it is no
    open redirect.
    """
    bp = Blueprint("provider", __name__)

    def directory_():
        return directory or qor_user.DIRECTORY

    def checked_callback(value):
        parts = urlsplit(value or "")
        if (
            parts.scheme not in ("http", "https")
            or parts.hostname not in allowed_hosts
            or parts.path not in ("", "/")
            or parts.query
            or parts.fragment
            or parts.username is not None
        ):
            abort(400, "callback must be the origin of a known application")
        return parts.scheme + "://" + parts.netloc

    @bp.route("/signin", methods=["GET"])
    def signin_page():
        callback = checked_callback(request.args.get("callback"))
        state = request.args.get("state", "")
        users = []
        for user_id in directory_().user_ids():
            data = directory_().display_data(user_id) or {}
            users.append({"id": user_id, "name": data.get("display_name", user_id),
                          "email": data.get("email", "")})
        return render_template("provider/signin.html", users=users, state=state, callback=callback)

    @bp.route("/signin", methods=["POST"])
    def signin():
        callback = checked_callback(request.form.get("callback"))
        user_id = request.form.get("user", "")
        if user_id not in directory_().user_ids():
            abort(400, "unknown user")
        token = str(uuid.uuid1())
        directory_().record_sso_token(user_id, token)
        query = urlencode({"user": user_id, "token": token, "state": request.form.get("state", "")})
        current_app.logger.info("issued an SSO token to %s for %s", user_id, callback)
        return redirect(callback + callback_path + "?" + query)

    return bp


def create_provider_app(callback_path="/sso/callback", url_prefix="/idp", directory=None):
    """The provider as an application of its own, to serve on a port of its own."""
    app = Flask(__name__, template_folder=os.path.join(os.path.dirname(__file__), "templates"))
    app.register_blueprint(make_provider_blueprint(callback_path, directory=directory),
                           url_prefix=url_prefix)
    return app
