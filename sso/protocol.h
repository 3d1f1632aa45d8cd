// The steps of the interpreter's object protocol that the module repeats:
// names, globals, attributes, calls, truth tests, unpacking, dict building.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ref.h"

namespace sso {

// Every text the module uses: attribute and global names, dict keys, route
// rules, answers. Made once, interned, and kept for the life of the process.
#define SSO_TEXTS(X)                                      \
  X(ACCESS_TOKEN_NAME, "ACCESS_TOKEN_NAME")               \
  X(APP_HEADER_TOKEN_NAME, "APP_HEADER_TOKEN_NAME")       \
  X(FlaskToken, "FlaskToken")                             \
  X(REFRESH_SIGNAL_NAME, "REFRESH_SIGNAL_NAME")           \
  X(REFRESH_TOKEN_NAME, "REFRESH_TOKEN_NAME")             \
  X(ROOT_HEADER_TOKEN_NAME, "ROOT_HEADER_TOKEN_NAME")     \
  X(RoleMatrix, "RoleMatrix")                             \
  X(Type, "Type")                                         \
  X(User, "User")                                         \
  X(UserRoles, "UserRoles")                               \
  X(UUID, "UUID")                                         \
  X(X_Forwarded_Host, "X-Forwarded-Host")                 \
  X(Host, "Host")                                         \
  X(__import__, "__import__")                             \
  X(__spec__, "__spec__")                                 \
  X(_initializing, "_initializing")                       \
  X(access_token, "access_token")                         \
  X(acl, "acl")                                           \
  X(active_root_header_token, "active_root_header_token") \
  X(amp_callback, "&callback=")                           \
  X(app_header_token, "app_header_token")                 \
  X(app_name, "app_name")                                 \
  X(app_profile, "app_profile")                           \
  X(args, "args")                                         \
  X(bool_, "bool")                                        \
  X(classmethod, "classmethod")                           \
  X(cookies, "cookies")                                   \
  X(current_fqdn, "current_fqdn")                         \
  X(current_root_domain, "current_root_domain")           \
  X(decode, "decode")                                     \
  X(dumps, "dumps")                                       \
  X(empty, "")                                            \
  X(encode, "encode")                                     \
  X(get, "get")                                           \
  X(get_display_data, "get_display_data")                 \
  X(get_origin_fqdn, "get_origin_fqdn")                   \
  X(get_root_domain, "get_root_domain")                   \
  X(get_user_acl, "get_user_acl")                         \
  X(headers, "headers")                                   \
  X(int_, "int")                                          \
  X(items, "items")                                       \
  X(keys, "keys")                                         \
  X(load, "load")                                         \
  X(methods, "methods")                                   \
  X(next, "next")                                         \
  X(next_point, "next_point")                             \
  X(parse_access_token, "parse_access_token")             \
  X(parse_refresh_signal, "parse_refresh_signal")         \
  X(parse_refresh_token, "parse_refresh_token")           \
  X(pop, "pop")                                           \
  X(q_state, "?state=")                                   \
  X(refresh_signal, "refresh_signal")                     \
  X(refresh_token, "refresh_token")                       \
  X(remove_all_tokens, "remove_all_tokens")               \
  X(request_header, "request_header")                     \
  X(request_host_header, "request_host_header")           \
  X(request_url_root, "request_url_root")                 \
  X(root, "root")                                         \
  X(root_header_token, "root_header_token")               \
  X(route, "route")                                       \
  X(set_access_token, "set_access_token")                 \
  X(set_app_header_token, "set_app_header_token")         \
  X(set_refresh_token, "set_refresh_token")               \
  X(sso, "sso")                                           \
  X(sso_provider_url, "sso_provider_url")                 \
  X(sso_token, "sso_token")                               \
  X(state, "state")                                       \
  X(str_, "str")                                          \
  X(time, "time")                                         \
  X(token, "token")                                       \
  X(token_info, "token_info")                             \
  X(update, "update")                                     \
  X(urlsafe_b64encode, "urlsafe_b64encode")               \
  X(user, "user")                                         \
  X(user_fields, "user_fields")                           \
  X(user_id, "user_id")                                   \
  X(user_info, "user_info")                               \
  X(user_name, "user_name")                               \
  X(user_profile, "user_profile")                         \
  X(uuid1, "uuid1")

// The module globals that the factory and the handlers read; each keeps what
// its last lookup found (see `global`).
#define SSO_GLOBAL_NAMES(X) \
  X(Blueprint)              \
  X(__name__)               \
  X(base64)                 \
  X(g)                      \
  X(json)                   \
  X(jsonify)                \
  X(redirect)               \
  X(request)                \
  X(url_for)                \
  X(uuid)

// A global's name, with the result of its last lookup and the versions of the
// two dicts it was looked up in. The value is borrowed: it is used only while
// both versions are unchanged, which proves that the dict still holds it.
struct GlobalName {
  PyObject* name;
  PyObject* value = nullptr;
  PyObject* globals = nullptr;
  uint64_t globals_version = 0;
  uint64_t builtins_version = 0;

  operator PyObject*() const { return name; }
};

struct Texts {
#define SSO_TEXT_FIELD(field, text) PyObject* field;
  SSO_TEXTS(SSO_TEXT_FIELD)
#undef SSO_TEXT_FIELD
#define SSO_GLOBAL_FIELD(field) GlobalName field;
  SSO_GLOBAL_NAMES(SSO_GLOBAL_FIELD)
#undef SSO_GLOBAL_FIELD
};
extern Texts text;

// Fills `text`; idempotent, and a retry after a failure makes only what is
// missing. Returns -1 with an exception set on failure.
int init_texts();

// Keeps the builtins in force while the module loads: the builtins that its own
// code runs with from then on, as a Python module's functions keep theirs,
// whoever calls them. Returns -1 with an exception set on failure.
int init_builtins();

inline PyObject* ptr(PyObject* object) { return object; }
inline PyObject* ptr(const Ref& ref) { return ref.get(); }

// A global as a function body reads it: the module's namespace first, then the
// module's builtins; a name in neither raises the interpreter's NameError.
Ref global(PyObject* globals, PyObject* name);

// The module's builtins, kept from load time for the life of the process.
extern PyObject* module_builtins;
inline PyObject* builtins() { return module_builtins; }

// Every write to a dict gives it a new version from one counter shared by all
// dicts, so an unchanged version proves an unchanged dict. From 3.12 on the
// field is deprecated, and every read probes.
#if PY_VERSION_HEX < 0x030C0000
#define SSO_DICT_VERSIONS 1
inline uint64_t dict_version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// The probe of a cached global, which also refills its cache.
Ref global_lookup(PyObject* globals, GlobalName& name);

// The same as global(globals, name), answered from the last lookup of `name`
// while neither dict has changed since, as the interpreter's own global cache
// answers.
inline Ref global(PyObject* globals, GlobalName& name) {
#ifdef SSO_DICT_VERSIONS
  // A value is kept only when both dicts were exact dicts, and the builtins
  // are the same dict for the life of the process. Every caller passes a
  // function's globals, which make_function holds to an exact dict.
  if (name.value != nullptr && name.globals == globals &&
      dict_version(globals) == name.globals_version &&
      dict_version(module_builtins) == name.builtins_version) {
    return Ref::borrow(name.value);
  }
#endif
  return global_lookup(globals, name);
}

template <class Object>
Ref attr(const Object& object, PyObject* name) {
  return check(PyObject_GetAttr(ptr(object), name));
}

template <class Object>
void set_attr(const Object& object, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(ptr(object), name, value));
}

// PyErr_Occurred(), read from the thread state in place where it is public.
inline bool error_pending() {
#if PY_VERSION_HEX < 0x030C0000
  return _PyThreadState_UncheckedGet()->curexc_type != nullptr;
#else
  return PyErr_Occurred() != nullptr;
#endif
}

// PyObject_Vectorcall, with its result check made only when it can matter: a
// callee that answered NULL, or an error left set beside a result.
inline PyObject* vectorcall_of(PyObject* callable, PyObject* const* args, size_t nargsf,
                               PyObject* kwnames) {
#if PY_VERSION_HEX < 0x030D0000
  vectorcallfunc function = PyVectorcall_Function(callable);
  if (function != nullptr) {
    PyObject* result = function(callable, args, nargsf, kwnames);
    if (result == nullptr || error_pending()) {
      return _Py_CheckFunctionResult(PyThreadState_Get(), callable, result, nullptr);
    }
    return result;
  }
#endif
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// callable(args...), all positional.
template <class Callable, class... Args>
[[gnu::always_inline]] inline Ref call(const Callable& callable, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};
  return check(vectorcall_of(ptr(callable), stack + 1,
                             sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(positional..., name=value...): the last len(kwnames) values are the
// keyword arguments, named in order by the tuple kwnames.
template <class Callable, class... Args>
Ref call_kw(const Callable& callable, PyObject* kwnames, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};
  size_t positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return check(vectorcall_of(ptr(callable), stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                             kwnames));
}

// obj.name fetched for a call, as the interpreter's method call fetches it: a
// function found on the type comes back unbound, with obj to go first, so no
// bound method is made. Calling it is calling getattr(obj, name).
class Method {
 public:
  Method(PyObject* object, PyObject* name) {
#if PY_VERSION_HEX < 0x030D0000
    // Held before the lookup, which may run code that drops the caller's last
    // reference.
    Ref held = Ref::borrow(object);
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(object, name, &found);
    callable_ = check(found);
    if (unbound) {
      self_ = std::move(held);
    }
#else
    callable_ = check(PyObject_GetAttr(object, name));
#endif
  }
  Method(const Ref& object, PyObject* name) : Method(object.get(), name) {}
  // A temporary handle already holds the object through the lookup, and can
  // go on holding it as the object to go first.
  Method(Ref&& object, PyObject* name) {
#if PY_VERSION_HEX < 0x030D0000
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(object.get(), name, &found);
    callable_ = check(found);
    if (unbound) {
      self_ = std::move(object);
    }
#else
    callable_ = check(PyObject_GetAttr(object.get(), name));
#endif
  }

  template <class... Args>
  Ref operator()(const Args&... args) const {
    PyObject* stack[] = {nullptr, self_.get(), ptr(args)...};
    return vectorcall(stack, sizeof...(Args), nullptr);
  }

  // The last len(kwnames) values are keyword arguments, named by kwnames.
  template <class... Args>
  Ref with_keywords(PyObject* kwnames, const Args&... args) const {
    PyObject* stack[] = {nullptr, self_.get(), ptr(args)...};
    return vectorcall(stack, sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames)),
                      kwnames);
  }

 private:
  // stack[0] is scratch space, stack[1] the unbound method's object.
  Ref vectorcall(PyObject** stack, size_t positional, PyObject* kwnames) const {
    if (self_) {
      return check(vectorcall_of(callable_.get(), stack + 1,
                                 (positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }
    return check(vectorcall_of(callable_.get(), stack + 2,
                               positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  }

  Ref callable_;
  Ref self_;
};

// callable(first, **kwargs) with a dict of keyword arguments.
Ref call_with_kwargs(PyObject* callable, PyObject* first, PyObject* kwargs);

// The interpreter's truth test; an exception from it propagates.
template <class Object>
bool truth(const Object& object) {
  PyObject* value = ptr(object);
  if (value == Py_True) {
    return true;
  }
  if (value == Py_False || value == Py_None) {
    return false;
  }
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_READY(value)) {
#else
  if (PyUnicode_CheckExact(value)) {
#endif
    return PyUnicode_GET_LENGTH(value) != 0;
  }
  return check(PyObject_IsTrue(value)) != 0;
}

// a + b, with the operands' own __add__/__radd__ taking part.
template <class A, class B>
Ref add(const A& a, const B& b) {
  return check(PyNumber_Add(ptr(a), ptr(b)));
}

// Text built piece by piece with `+`, each step taking the text so far as its
// left operand. While every piece is exact text, whose `+` runs no code of its
// own, the pieces wait and are joined in one allocation; a piece of any other
// type first makes the text so far, then goes through the `+` protocol.
class Concat {
 public:
  explicit Concat(Ref first);
  Concat& operator+=(PyObject* piece);
  Concat& operator+=(const Ref& piece) { return *this += piece.get(); }
  Ref result();

 private:
  void join_waiting();

  static constexpr int kMaxWaiting = 5;
  Ref waiting_[kMaxWaiting];
  int count_ = 0;
  Ref made_;  // the text so far, once a piece was not exact text
};

Ref new_dict();

// a - b, a / b and a > b through the number and comparison protocols. Exact
// ints below 2**53 in size divide, and a float meets such an int, as doubles:
// exactly what the int and float types compute for them.
Ref subtract(const Ref& a, const Ref& b);
Ref true_divide(const Ref& a, PyObject* b);
Ref greater(const Ref& a, const Ref& b);

// Whether every key of the dict is exact text, whose comparisons run no code;
// given a text `name`, the first key equal to it also goes into `found`, held
// so that it outlives whatever later allocations run.
bool only_text_keys(PyObject* dict, PyObject* name = nullptr, Ref* found = nullptr);

// A new dict with room for `entries` items, so that it never grows on the way.
Ref new_dict(Py_ssize_t entries);

template <class Dict, class Value>
void set_item(const Dict& dict, PyObject* key, const Value& value) {
  check(PyDict_SetItem(ptr(dict), key, ptr(value)));
}

// dict.update(arg) on a plain dict: merged as a mapping when arg has `keys`,
// else read as a sequence of key-value pairs.
void dict_update(PyObject* dict, PyObject* arg);

// dict(arg): a new plain dict built as the built-in constructor builds it.
Ref dict_from(PyObject* arg);

// dict.pop(key, fallback) on a plain dict.
Ref dict_pop(const Ref& dict, PyObject* key, PyObject* fallback);

// value.encode() and value.decode(), with no arguments; exact text and exact
// bytes take the codec straight away, as those methods do.
Ref encode(const Ref& value);
Ref decode(const Ref& value);

// `for key, value in mapping.items()`: the items() call, the iteration and the
// unpacking of each pair, with their errors. An exact dict is walked in place,
// with the checks of its items iterator: a change of size, or more keys than
// at the start, raises RuntimeError at the next step.
class Items {
 public:
  explicit Items(const Ref& mapping);
  // The next pair into key and value; false at the end.
  bool next(Ref& key, Ref& value);

 private:
  Ref dict_;  // the exact dict walked in place, or empty
  Py_ssize_t position_ = 0;
  Py_ssize_t size_ = 0;
  Py_ssize_t left_ = 0;
  Ref iterator_;
};

// Fetches items of an iterable as an assignment to N names does, with the
// interpreter's errors for a non-iterable or a wrong number of items.
void unpack_into(PyObject* iterable, Ref* items, Py_ssize_t count);

template <std::size_t N, class Object>
std::array<Ref, N> unpack(const Object& iterable) {
  std::array<Ref, N> items;
  unpack_into(ptr(iterable), items.data(), static_cast<Py_ssize_t>(N));
  return items;
}

}  // namespace sso
