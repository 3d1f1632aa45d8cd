// The blueprint factory behind QorSsoFlask.get_sso_blueprint, and the functions
// it makes: get_sso_url and the route handlers.
#pragma once

#include "function.h"

namespace sso {

// Makes the constants of the factory and the handlers; -1 with an exception set
// on failure.
int init_blueprint();

// The factory's body. `arguments` holds cls, home_path, token_manager,
// refresh_path, role_manager, matrix_manager, user_manager, app_name,
// sso_provider_url, token_life and debug, already bound.
Ref get_sso_blueprint(NativeFunction* self, PyObject* const* arguments, PyObject* kwargs);

}  // namespace sso
