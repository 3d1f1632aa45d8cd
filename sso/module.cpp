// The module's entry: it creates the module, runs its imports and makes the
// class QorSsoFlask with the signature of its class method get_sso_blueprint.
#include <algorithm>
#include <new>
#include <string>

#include "blueprint.h"
#include "protocol.h"

namespace sso {
namespace {

const char kClassDoc[] =
    "QOR Login SSO Module for Flask\n"
    "\n"
    "    Logged in status:\n"
    "        * all user related information was retrieved by cookies.\n"
    "        * g.user_id: User Mail Address\n"
    "        * g.user_info: A dictionary holds the user related information\n"
    "        * g.acl: A dictionary holds the User's permissions for all requested applications.\n"
    "    ";

const char kFactoryDoc[] =
    "Get SSO Management Blueprint\n"
    "\n"
    "        Args:\n"
    "            home_path: homepage path of flask, like \"/\"\n"
    "            token_manager: Token Management Class, should be a subclass of FlaskToken\n"
    "            refresh_path: From which path could the access token be refreshed\n"
    "            role_manager: Role Management\n"
    "            matrix_manager: Role Matrix Management, will be used for permission detail\n"
    "            user_manager: User Management, only need to be assigned if want to get user's "
    "other information\n"
    "            app_name: The profile of which app should be retrieved\n"
    "            sso_provider_url: The QOR sso provider location\n"
    "            token_life: SSO token will expire in specified seconds\n"
    "            debug: Generate debug page: Weather the program should generate a debug "
    "endpoint\n"
    "\n"
    "        Returns:\n"
    "            Flask blueprint\n"
    "        ";

// The order matters: bound arguments reach get_sso_blueprint by position in this list, and the
// defaults built in make_class line up with its tail. Adding or moving a name also means changing
// the counts in factory_signature, the defaults and the annotations.
const char* const kFactoryParameters[] = {"cls",          "home_path",    "token_manager",
                                          "refresh_path", "role_manager", "matrix_manager",
                                          "user_manager", "app_name",     "sso_provider_url",
                                          "token_life",   "debug"};

// Eleven parameters, which is as many as kMaxArguments allows, the first of them (cls)
// positional-only. There is no ** parameter and no captured name. The object isn't const because
// varnames is filled on first use.
Signature factory_signature{"get_sso_blueprint", kFactoryParameters, 11, 1, false, nullptr};

// An annotation names either a built-in type or Type[<imported class>].
struct Annotation {
  const char* parameter;
  PyObject** name;                 // the name read as the class body reads it
  PyObject** subscript = nullptr;  // for Type[...], the name in the brackets
};

// The eleven import statements of the module body, in order.
struct ImportStatement {
  const char* module;
  std::initializer_list<const char*> names;  // empty for a plain import
};

// A failing entry stops the ones after it, and make_class relies on names bound here, such as
// Type, FlaskToken and UserRoles. Plain entries must be undotted: for a dotted one __import__
// returns the top package, which run_import would then store under the whole dotted text.
const ImportStatement kImports[] = {
    {"uuid", {}},
    {"json", {}},
    {"base64", {}},
    {"urllib.parse", {"urlparse"}},
    {"typing", {"Type"}},
    {"datetime", {"datetime"}},
    {"flask",
     {"Blueprint", "Response", "request", "g", "jsonify", "url_for", "redirect", "render_template",
      "make_response", "abort"}},
    {"qor_engine", {"QorError", "Acl"}},
    {"qor_token_flask", {"FlaskToken"}},
    {"qor_engine_rest", {"RestEngine"}},
    {"qor_user", {"User", "UserRoles", "RoleMatrix"}},
};

// The size -1 says that the module keeps its state in C globals, such as text, and so can't be set
// up separately for each sub-interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "sso", nullptr, -1};

// The attribute of a from-import, else the submodule already imported under
// that name, else the interpreter's ImportError.
Ref import_from(PyObject* from, PyObject* name) {
  PyObject* found = PyObject_GetAttr(from, name);
  if (found != nullptr) {
    return Ref::steal(found);
  }
  // Only a missing attribute leads to the submodule lookup; other errors raised by the attribute
  // access reach the importer unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    throw PythonError{};
  }
  PyErr_Clear();
  Ref package_name = Ref::steal(PyObject_GetAttr(from, text.__name__));
  if (package_name && PyUnicode_Check(package_name.get())) {
    Ref full_name = check(PyUnicode_FromFormat("%U.%U", package_name.get(), name));
    // For flask and g this looks up flask.g in sys.modules. It finds a submodule that is
    // registered but not yet set as an attribute of its package, as can happen in a circular
    // import. Null without an exception means there is no such entry.
    PyObject* submodule = PyImport_GetModule(full_name.get());
    if (submodule != nullptr) {
      return Ref::steal(submodule);
    }
    if (PyErr_Occurred()) {
      throw PythonError{};
    }
  } else {
    PyErr_Clear();  // a module without a text __name__ is reported as unknown
    package_name = Ref();
  }
  Ref path = Ref::steal(PyModule_GetFilenameObject(from));
  Ref shown_name =
      package_name ? package_name : check(PyUnicode_FromString("<unknown module name>"));
  Ref message;
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    message = check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name,
                                         shown_name.get()));
    PyErr_SetImportError(message.get(), package_name.get(), nullptr);
  } else {
    // The flag only picks the wording, so a missing __spec__, a missing flag or a failing truth
    // test counts as not initializing, and its exception is cleared below.
    Ref spec = Ref::steal(PyObject_GetAttr(from, text.__spec__));
    bool initializing = false;
    if (spec) {
      Ref flag = Ref::steal(PyObject_GetAttr(spec.get(), text._initializing));
      initializing = flag && PyObject_IsTrue(flag.get()) > 0;
    }
    PyErr_Clear();
    const char* format = initializing
                             ? "cannot import name %R from partially initialized module %R "
                               "(most likely due to a circular import) (%S)"
                             : "cannot import name %R from %R (%S)";
    message = check(PyUnicode_FromFormat(format, name, shown_name.get(), path.get()));
    PyErr_SetImportError(message.get(), package_name.get(), path.get());
  }
  throw PythonError{};
}

// One import statement, through the module's builtins' __import__ as it stands
// now.
void run_import(PyObject* globals, const ImportStatement& statement) {
  PyObject* import = PyDict_GetItemWithError(builtins(), text.__import__);
  if (import == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ImportError, "__import__ not found");
    }
    throw PythonError{};
  }
  Ref import_function = Ref::borrow(import);
  Ref module_name = check(PyUnicode_FromString(statement.module));
  Ref fromlist = Ref::borrow(Py_None);
  if (statement.names.size() != 0) {
    fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(statement.names.size())));
    Py_ssize_t index = 0;
    for (const char* name : statement.names) {
      PyObject* item = PyUnicode_InternFromString(name);
      if (item == nullptr) {
        throw PythonError{};
      }
      PyTuple_SET_ITEM(fromlist.get(), index++, item);
    }
  }
  Ref level = check(PyLong_FromLong(0));
  Ref imported = call(import_function, module_name, globals, Py_None, fromlist, level);
  if (statement.names.size() == 0) {
    check(PyDict_SetItem(globals, module_name.get(), imported.get()));
    return;
  }
  // We hold the fromlist, and a tuple cannot drop its items.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
    Ref value = import_from(imported.get(), name);
    check(PyDict_SetItem(globals, name, value.get()));
  }
}

// A docstring as the compiler stores it. From 3.13 on it strips the first
// line's leading blanks and the common indentation of the others.
Ref docstring(const char* source) {
#if PY_VERSION_HEX >= 0x030D0000
  std::string doc = source;
  std::string::size_type margin = std::string::npos;
  std::string::size_type start = doc.find('\n');
  while (start != std::string::npos) {
    std::string::size_type line = start + 1;
    std::string::size_type text = doc.find_first_not_of(' ', line);
    if (text != std::string::npos && doc[text] != '\n') {
      margin = std::min(margin, text - line);
    }
    start = doc.find('\n', line);
  }
  if (margin == std::string::npos) {
    margin = 0;
  }
  std::string cleaned;
  std::string::size_type line = doc.find_first_not_of(' ');
  line = line == std::string::npos ? doc.size() : line;
  while (line < doc.size()) {
    std::string::size_type end = doc.find('\n', line);
    end = end == std::string::npos ? doc.size() : end + 1;
    cleaned.append(doc, line, end - line);
    line = end;
    // Blank lines lose what blanks they have, up to the margin.
    for (std::string::size_type i = 0; i < margin && line < doc.size() && doc[line] == ' '; ++i) {
      ++line;
    }
  }
  return check(PyUnicode_FromStringAndSize(cleaned.data(), cleaned.size()));
#else
  return check(PyUnicode_FromString(source));
#endif
}

// A name as the class body reads it: its namespace, the module, the builtins.
Ref class_body_name(PyObject* namespace_dict, PyObject* globals, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(namespace_dict, name);
  if (found != nullptr) {
    return Ref::borrow(found);
  }
  if (PyErr_Occurred()) {
    throw PythonError{};
  }
  return global(globals, name);
}

// class QorSsoFlask: with the class method get_sso_blueprint.
Ref make_class(PyObject* globals) {
  Ref namespace_dict = new_dict();
  Ref module_name = class_body_name(namespace_dict.get(), globals, text.__name__);
  check(PyDict_SetItemString(namespace_dict.get(), "__module__", module_name.get()));
  Ref class_name = check(PyUnicode_FromString("QorSsoFlask"));
#if PY_VERSION_HEX >= 0x030D0000
  // A 3.13 class statement records its line before the docstring: ours is the
  // body's twelfth statement, after the eleven imports.
  check(PyDict_SetItemString(namespace_dict.get(), "__qualname__", class_name.get()));
  Ref first_line = check(PyLong_FromLong(12));
  check(PyDict_SetItemString(namespace_dict.get(), "__firstlineno__", first_line.get()));
  Ref class_doc = docstring(kClassDoc);
  check(PyDict_SetItemString(namespace_dict.get(), "__doc__", class_doc.get()));
#else
  Ref class_doc = docstring(kClassDoc);
  check(PyDict_SetItemString(namespace_dict.get(), "__doc__", class_doc.get()));
  check(PyDict_SetItemString(namespace_dict.get(), "__qualname__", class_name.get()));
#endif

  Ref classmethod = class_body_name(namespace_dict.get(), globals, text.classmethod);
  Ref defaults = check(Py_BuildValue("(OssiO)", Py_None, "", "", 120, Py_False));
  const Annotation annotations_in_order[] = {
      {"home_path", &text.str_},
      {"token_manager", &text.Type, &text.FlaskToken},
      {"refresh_path", &text.str_},
      {"role_manager", &text.Type, &text.UserRoles},
      {"matrix_manager", &text.Type, &text.RoleMatrix},
      {"user_manager", &text.Type, &text.User},
      {"app_name", &text.str_},
      {"sso_provider_url", &text.str_},
      {"token_life", &text.int_},
      {"debug", &text.bool_},
  };
  Ref annotations = new_dict();
  for (const Annotation& annotation : annotations_in_order) {
    Ref value = class_body_name(namespace_dict.get(), globals, *annotation.name);
    if (annotation.subscript != nullptr) {
      Ref inner = class_body_name(namespace_dict.get(), globals, *annotation.subscript);
      value = check(PyObject_GetItem(value.get(), inner.get()));
    }
    check(PyDict_SetItemString(annotations.get(), annotation.parameter, value.get()));
  }
  Ref factory_name = check(PyUnicode_InternFromString("get_sso_blueprint"));
  Ref factory_qualname = check(PyUnicode_FromString("QorSsoFlask.get_sso_blueprint"));
  Ref factory_doc = docstring(kFactoryDoc);
  Ref factory = make_function({&factory_signature, get_sso_blueprint, factory_name.get(),
                               factory_qualname.get(), factory_doc.get(), globals, defaults.get(),
                               annotations.get(), nullptr});
  Ref class_method = call(classmethod, factory);
  check(PyDict_SetItem(namespace_dict.get(), factory_name.get(), class_method.get()));
#if PY_VERSION_HEX >= 0x030D0000
  // No method assigns to an attribute of self.
  Ref static_attributes = check(PyTuple_New(0));
  check(
      PyDict_SetItemString(namespace_dict.get(), "__static_attributes__", static_attributes.get()));
#endif

  Ref bases = check(PyTuple_New(0));
  return call(reinterpret_cast<PyObject*>(&PyType_Type), class_name, bases, namespace_dict);
}

// On failure the module leaves sys.modules again, and the failing step's own
// exception is what the importer sees.
PyObject* run_body(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);
  try {
    for (const ImportStatement& statement : kImports) {
      run_import(globals, statement);
    }
    Ref cls = make_class(globals);
    check(PyDict_SetItemString(globals, "QorSsoFlask", cls.get()));
    // PyInit_sso drops its own reference after this call, so success has to hand back a new one.
    Py_INCREF(module);
    return module;
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    // C++ exceptions must not cross into the interpreter's C frames. PythonError needs no handling
    // because its Python exception is already set; bad_alloc comes without one, so MemoryError is
    // set here.
    PyErr_NoMemory();
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);  // set aside while sys.modules is tidied
  PyObject* name = PyDict_GetItemWithError(globals, text.__name__);
  if (name != nullptr) {
    Py_INCREF(name);
    // A failure here, for example because the entry is already gone, is dropped so that it doesn't
    // hide the exception set aside above.
    if (PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) {
      PyErr_Clear();
    }
    Py_DECREF(name);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

// The name under which the import system loads us: for a submodule of a
// package, the dotted name.
const char* module_name() {
#if PY_VERSION_HEX < 0x030C0000
  // Static because module_def.m_name keeps pointing into this string after the function returns.
  // Loaded as a submodule of pkg, it holds pkg.sso.
  static std::string name;
  if (_Py_PackageContext != nullptr) {
    name = _Py_PackageContext;
    return name.c_str();
  }
#endif
  // Later interpreters give PyModule_Create2 the full name themselves.
  return "sso";
}

}  // namespace
}  // namespace sso

PyMODINIT_FUNC PyInit_sso(void) {
  using namespace sso;
  if (init_texts() < 0 || init_builtins() < 0 || init_function_type() < 0 || init_blueprint() < 0) {
    return nullptr;
  }
  module_def.m_name = module_name();
  PyObject* module = PyModule_Create2(&module_def, 1013);
  if (module == nullptr) {
    return nullptr;
  }
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr || PyObject_SetItem(PyImport_GetModuleDict(), name, module) < 0) {
    Py_XDECREF(name);
    Py_DECREF(module);
    return nullptr;
  }
  Py_DECREF(name);
  PyObject* result = run_body(module);
  Py_DECREF(module);
  return result;
}
