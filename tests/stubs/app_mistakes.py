"""Two mistakes that the type checker must flag, each on its marked line."""

from flask import Flask
from qor_token_flask import FlaskToken
from qor_user import RoleMatrix, UserRoles

from sso import QorSsoFlask

app = Flask(__name__)
sso_url = "https://sso.example.org/login"
app.register_blueprint(
    QorSsoFlask.get_sso_blueprint("/", FlaskToken, "/r", UserRoles, RoleMatrix, sso_provider=sso_url)  # mistake: call-arg
)
app.register_blueprint(
    QorSsoFlask.get_sso_blueprint("/", FlaskToken, "/r", UserRoles, RoleMatrix, token_life="120"),  # mistake: arg-type
    name="sso_text_life",
)
