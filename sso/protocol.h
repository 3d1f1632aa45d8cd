// The steps of the interpreter's object protocol that the module repeats:
// names, globals, attributes, calls, truth tests, unpacking, dict building.
#pragma once

#include <array>
#include <cstddef>

#include "ref.h"

namespace sso {

// Every text the module uses: attribute and global names, dict keys, route
// rules, answers. Made once, interned, and kept for the life of the process.
#define SSO_TEXTS(X)                                      \
  X(ACCESS_TOKEN_NAME, "ACCESS_TOKEN_NAME")               \
  X(APP_HEADER_TOKEN_NAME, "APP_HEADER_TOKEN_NAME")       \
  X(Blueprint, "Blueprint")                               \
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
  X(__name__, "__name__")                                 \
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
  X(base64, "base64")                                     \
  X(bool_, "bool")                                        \
  X(classmethod, "classmethod")                           \
  X(cookies, "cookies")                                   \
  X(current_fqdn, "current_fqdn")                         \
  X(current_root_domain, "current_root_domain")           \
  X(decode, "decode")                                     \
  X(dumps, "dumps")                                       \
  X(empty, "")                                            \
  X(encode, "encode")                                     \
  X(g, "g")                                               \
  X(get, "get")                                           \
  X(get_display_data, "get_display_data")                 \
  X(get_origin_fqdn, "get_origin_fqdn")                   \
  X(get_root_domain, "get_root_domain")                   \
  X(get_user_acl, "get_user_acl")                         \
  X(headers, "headers")                                   \
  X(int_, "int")                                          \
  X(items, "items")                                       \
  X(json, "json")                                         \
  X(jsonify, "jsonify")                                   \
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
  X(redirect, "redirect")                                 \
  X(refresh_signal, "refresh_signal")                     \
  X(refresh_token, "refresh_token")                       \
  X(remove_all_tokens, "remove_all_tokens")               \
  X(request, "request")                                   \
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
  X(url_for, "url_for")                                   \
  X(urlsafe_b64encode, "urlsafe_b64encode")               \
  X(user, "user")                                         \
  X(user_fields, "user_fields")                           \
  X(user_id, "user_id")                                   \
  X(user_info, "user_info")                               \
  X(user_name, "user_name")                               \
  X(user_profile, "user_profile")                         \
  X(uuid, "uuid")                                         \
  X(uuid1, "uuid1")

struct Texts {
#define SSO_TEXT_FIELD(field, text) PyObject* field;
  SSO_TEXTS(SSO_TEXT_FIELD)
#undef SSO_TEXT_FIELD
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
PyObject* builtins();

template <class Object>
Ref attr(const Object& object, PyObject* name) {
  return check(PyObject_GetAttr(ptr(object), name));
}

template <class Object>
void set_attr(const Object& object, PyObject* name, PyObject* value) {
  check(PyObject_SetAttr(ptr(object), name, value));
}

// callable(args...), all positional.
template <class Callable, class... Args>
Ref call(const Callable& callable, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};
  return check(PyObject_Vectorcall(ptr(callable), stack + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(positional..., name=value...): the last len(kwnames) values are the
// keyword arguments, named in order by the tuple kwnames.
template <class Callable, class... Args>
Ref call_kw(const Callable& callable, PyObject* kwnames, const Args&... args) {
  PyObject* stack[] = {nullptr, ptr(args)...};
  size_t positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
  return check(PyObject_Vectorcall(ptr(callable), stack + 1,
                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name fetched for a call, as the interpreter's method call fetches it: a
// function found on the type comes back unbound, with obj to go first, so no
// bound method is made. Calling it is calling getattr(obj, name).
class Method {
 public:
  Method(PyObject* object, PyObject* name);
  Method(const Ref& object, PyObject* name) : Method(object.get(), name) {}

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
      return check(PyObject_Vectorcall(callable_.get(), stack + 1,
                                       (positional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }
    return check(PyObject_Vectorcall(callable_.get(), stack + 2,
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
  return check(PyObject_IsTrue(ptr(object))) != 0;
}

// a + b, with the operands' own __add__/__radd__ taking part.
template <class A, class B>
Ref add(const A& a, const B& b) {
  return check(PyNumber_Add(ptr(a), ptr(b)));
}

Ref new_dict();

template <class Dict, class Value>
void set_item(const Dict& dict, PyObject* key, const Value& value) {
  check(PyDict_SetItem(ptr(dict), key, ptr(value)));
}

// dict.update(arg) on a plain dict: merged as a mapping when arg has `keys`,
// else read as a sequence of key-value pairs.
void dict_update(PyObject* dict, PyObject* arg);

// dict(arg): a new plain dict built as the built-in constructor builds it.
Ref dict_from(PyObject* arg);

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
