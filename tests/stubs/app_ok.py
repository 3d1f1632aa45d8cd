"""A host application as a user writes it; the type checker must accept it as it is."""

from flask import Blueprint, Flask
from qor_token_flask import FlaskToken
from qor_user import RoleMatrix, User, UserRoles

from sso import QorSsoFlask


class AppTokens(FlaskToken):
    ACCESS_TOKEN_NAME = "app_access_token"


app = Flask(__name__)
blueprint: Blueprint = QorSsoFlask.get_sso_blueprint(
    home_path="/",
    token_manager=AppTokens,
    refresh_path="/sso/refresh",
    role_manager=UserRoles,
    matrix_manager=RoleMatrix,
    user_manager=User,
    app_name="myapp",
    sso_provider_url="https://sso.example.org/login",
    token_life=120,
    debug=False,
)
app.register_blueprint(blueprint, url_prefix="/sso")

# The required values by position, the optional ones left out or None.
app.register_blueprint(
    QorSsoFlask.get_sso_blueprint("/", AppTokens, "/sso/refresh", UserRoles, RoleMatrix, None),
    name="sso_plain",
)
