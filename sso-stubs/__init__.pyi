# Type information for the native module sso: the one class and its factory.
from typing import Optional, Type

from flask import Blueprint
from qor_token_flask import FlaskToken
from qor_user import RoleMatrix, User, UserRoles

class QorSsoFlask:
    @classmethod
    def get_sso_blueprint(
        cls,
        /,
        home_path: str,
        token_manager: Type[FlaskToken],
        refresh_path: str,
        role_manager: Type[UserRoles],
        matrix_manager: Type[RoleMatrix],
        user_manager: Optional[Type[User]] = None,
        app_name: str = "",
        sso_provider_url: str = "",
        token_life: int = 120,
        debug: bool = False,
    ) -> Blueprint: ...
