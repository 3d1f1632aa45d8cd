#include "blueprint.h"

#include <initializer_list>

#include "protocol.h"

namespace sso {
namespace {

// Route rules, methods, keyword names, answers: made once, like the constants
// of compiled code.
struct Constants {
  PyObject* rule_provider;
  PyObject* rule_refresh;
  PyObject* rule_callback;
  PyObject* rule_logout;
  PyObject* rule_debug;
  PyObject* get;
  PyObject* post;
  PyObject* methods_keyword;         // ("methods",)
  PyObject* callback_load_keywords;  // ("user_name", "app_name", "sso_token")
  PyObject* refresh_load_keywords;   // ("user_name", "app_name")
  PyObject* user_id_keyword;         // ("user_id",)
  // The five answers are (message, status) tuples, such as ("Invalid Token", 400), which Flask
  // turns into a response. The same tuple serves every request.
  PyObject* missing_answer;
  PyObject* wrong_format_answer;
  PyObject* expired_answer;
  PyObject* invalid_answer;
  PyObject* no_authorization_answer;
  PyObject* ticks_per_second;  // UUID timestamps count 100 ns ticks
};
// Static storage, so each pointer starts out null; init_blueprint fills them and the references
// are kept from then on.
Constants constant;

// One kind of function that the factory makes, with its signature and body.
struct Kind {
  // Not const, because make_function stores the interned parameter names in it when the first
  // function of the kind is made. Later functions of the same kind reuse them.
  Signature signature;
  Body body;
  const char* name;
  const char* qualname;
  // Null until init_blueprint interns name and qualname, so no function of this kind can be made
  // before that.
  PyObject* name_object;
  PyObject* qualname_object;
};

// A null value gives an empty cell, to be filled later with PyCell_Set. Reading a cell that is
// still empty through captured() raises NameError.
Ref new_cell(PyObject* value) { return check(PyCell_New(value)); }

// The cells must stand in the order of the kind's captures enum and freevars array, since
// captured() finds them by index alone. Nothing checks the order, so a swap would hand a handler
// the wrong object.
Ref closure_of(std::initializer_list<PyObject*> cells) {
  Ref closure = check(PyTuple_New(static_cast<Py_ssize_t>(cells.size())));
  Py_ssize_t index = 0;
  for (PyObject* cell : cells) {
    // PyTuple_SET_ITEM steals a reference, and the caller's handle still owns its own.
    Py_INCREF(cell);
    PyTuple_SET_ITEM(closure.get(), index++, cell);
  }
  return closure;
}

// Passes neither a docstring nor defaults, so __doc__ starts as None and each declared parameter
// is required.
Ref make(Kind& kind, PyObject* globals, const Ref& closure, PyObject* annotations) {
  return make_function({&kind.signature, kind.body, kind.name_object, kind.qualname_object, nullptr,
                        globals, nullptr, annotations, closure.get()});
}

// A null fallback calls get with the key alone, so a missing key then yields None, the default of
// Flask's args. The request is looked up at each call, since it belongs to the request being
// served.
Ref request_args_get(PyObject* globals, PyObject* key, PyObject* fallback) {
  Ref request = global(globals, text.request);
  Ref args = attr(request, text.args);
  Method get(args, text.get);
  return fallback != nullptr ? get(key, fallback) : get(key);
}

// Besides the characters that URLs leave unreserved, "=" passes, because URL-safe base64 pads with
// it and the state made by get_sso_url is such base64.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '=';
}

// The received state as one query value: every UTF-8 byte outside the
// unreserved characters and "=" is percent-encoded, so a State value passes
// unchanged.
Ref encode_state(PyObject* state) {
  // None, which provider gets from a request without a state, is not text and ends here as a
  // TypeError.
  if (!PyUnicode_Check(state)) {
    PyErr_Format(PyExc_TypeError, "the state must be text, not %.200s", Py_TYPE(state)->tp_name);
    throw PythonError{};
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the state object and lives as long as it does, so it is not freed here.
  // Null means that the text has no UTF-8 form, as with a lone surrogate.
  const char* utf8 = PyUnicode_AsUTF8AndSize(state, &size);
  if (utf8 == nullptr) {
    throw PythonError{};
  }
  // A first pass finds the exact length, as the string must be allocated at its final size. An
  // escaped byte takes three characters: "a b" has 3 bytes and needs 1 + 3 + 1 = 5, for "a%20b".
  Py_ssize_t encoded_size = 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    encoded_size += unreserved(static_cast<unsigned char>(utf8[i])) ? 1 : 3;
  }
  // Equal sizes mean that nothing needs escaping, so the same object goes back. An instance of a
  // str subclass is copied all the same, which makes the result a plain str.
  if (encoded_size == size && PyUnicode_CheckExact(state)) {
    return Ref::borrow(state);
  }
  // A maximum character of 127 gives the compact ASCII form with one byte per character, which is
  // what allows writing through a Py_UCS1 pointer. The escapes and the unreserved characters all
  // stay within that range.
  Ref encoded = check(PyUnicode_New(encoded_size, 127));
  auto* out = static_cast<Py_UCS1*>(PyUnicode_DATA(encoded.get()));
  static const char hex[] = "0123456789ABCDEF";
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Unsigned, so that a byte above 127 gives valid indices into hex: 0xC3 splits into 12 and 3
    // and comes out as "%C3".
    auto c = static_cast<unsigned char>(utf8[i]);
    if (unreserved(c)) {
      *out++ = c;
    } else {
      *out++ = '%';
      *out++ = static_cast<Py_UCS1>(hex[c >> 4]);
      *out++ = static_cast<Py_UCS1>(hex[c & 0xF]);
    }
  }
  return encoded;
}

// uuid.UUID(token); an empty handle when the parser rejects the text.
Ref parse_sso_token(PyObject* globals, const Ref& token) {
  Ref uuid = global(globals, text.uuid);
  // A failure here or in the call below does not throw at once. The Python error stays pending, so
  // that the single test further down can sort the errors of both steps.
  Ref id_content = Ref::steal(PyObject_GetAttr(uuid.get(), text.UUID));
  if (id_content) {
    id_content = Ref::steal(PyObject_CallOneArg(id_content.get(), token.get()));
  }
  if (id_content) {
    return id_content;
  }
  // uuid.UUID raises ValueError for badly formed text. The error must be cleared before the empty
  // handle is returned, since callback then gives a normal answer and no exception may be left
  // pending beside it. Other errors, such as TypeError, go on to the caller.
  if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Ref();
  }
  throw PythonError{};
}

// Makes a new dict at each call, so the two calls in callback hand separate dicts to
// set_access_token and set_refresh_token.
Ref token_information(const Ref& refresh_path) {
  Ref info = new_dict();
  set_item(info, text.root, refresh_path);
  return info;
}

// Takes a new reference, so that giving the result away does not use up the one held by the
// constant.
Ref answer(PyObject* constant_answer) { return Ref::borrow(constant_answer); }

// request.cookies.get(<captured token manager>.<name_attribute>), the token
// manager read after the lookup of `get`, as the expression reads it.
Ref cookie(NativeFunction* self, Py_ssize_t token_manager_capture, PyObject* name_attribute) {
  Ref request = global(self->globals, text.request);
  Ref cookies = attr(request, text.cookies);
  Method get(cookies, text.get);
  Ref name = attr(captured(self, token_manager_capture), name_attribute);
  return get(name);
}

// ---- get_sso_url(next_point, **kwargs) ----

namespace get_sso_url_captures {
enum { sso_provider_url, token_manager };
}

// The state is the JSON text of the keyword arguments and next_point, as URL-safe base64. It is
// joined to the provider URL, and the origin reported by the token manager follows as the callback
// part.
Ref get_sso_url(NativeFunction* self, PyObject* const* arguments, PyObject* kwargs) {
  using namespace get_sso_url_captures;
  PyObject* globals = self->globals;
  PyObject* next_point = arguments[0];

  // kwargs is not null, because this kind's signature takes extra keywords and bind then makes a
  // new dict for each call. Writing to it therefore leaves the caller's dict alone. A "next"
  // passed as a keyword would be replaced by next_point.
  set_item(kwargs, text.next, next_point);
  Ref base64 = global(globals, text.base64);
  Method urlsafe_b64encode(base64, text.urlsafe_b64encode);
  Ref json = global(globals, text.json);
  Method dumps(json, text.dumps);
  Ref json_text = dumps(kwargs);
  Ref json_bytes = Method(json_text, text.encode)();
  Ref encoded = urlsafe_b64encode(json_bytes);
  Ref state = Method(encoded, text.decode)();

  // The state is joined as it is, since URL-safe base64 contains only letters, digits, "-", "_"
  // and "=", none of which encode_state would change either.
  Ref url = add(captured(self, sso_provider_url), text.q_state);
  url = add(url, state);
  url = add(url, text.amp_callback);
  Ref origin = Method(captured(self, token_manager), text.get_origin_fqdn)();
  return add(url, origin);
}

// ---- "/provider" ----

namespace provider_captures {
enum { sso_provider_url, token_manager };
}

// Builds a URL of the same shape as get_sso_url does, but passes on the state found in the request
// instead of making one.
Ref provider(NativeFunction* self, PyObject* const*, PyObject*) {
  using namespace provider_captures;
  PyObject* globals = self->globals;

  Ref state = request_args_get(globals, text.state, nullptr);
  // Flask has already decoded the query, so the state must be encoded again before it is joined.
  // Otherwise "a&b" would end the value at "a"; encoded, it goes out as "a%26b".
  Ref encoded_state = encode_state(state.get());
  Ref url = add(captured(self, sso_provider_url), text.q_state);
  url = add(url, encoded_state);
  url = add(url, text.amp_callback);
  Ref origin = Method(captured(self, token_manager), text.get_origin_fqdn)();
  url = add(url, origin);
  Ref redirect = global(globals, text.redirect);
  return call(redirect, url);
}

// ---- "/callback" ----

namespace callback_captures {
// Alphabetical, like callback_freevars. A new capture shifts the indices after it, so the enum,
// the array and the closure_of list must change together.
enum { app_name, home_path, refresh_path, role_manager, token_life, token_manager, user_manager };
}

// Runs its checks in order, and the first that fails returns a constant answer before any response
// exists or any token is set. Only a request that passes them all reaches the redirect and the
// token manager calls.
Ref callback(NativeFunction* self, PyObject* const*, PyObject*) {
  using namespace callback_captures;
  PyObject* globals = self->globals;

  // 1. The query string only, for POST too.
  Ref user_id = request_args_get(globals, text.user, text.empty);
  Ref token = request_args_get(globals, text.token, text.empty);

  // 2.
  if (!truth(user_id) || !truth(token)) {
    return answer(constant.missing_answer);
  }

  // 3.
  Ref id_content = parse_sso_token(globals, token);
  // Only a rejected text gives the empty handle; other parser errors have already thrown.
  if (!id_content) {
    return answer(constant.wrong_format_answer);
  }

  // 4. Age in seconds, unrounded; only strictly older than token_life expires.
  Ref uuid = global(globals, text.uuid);
  // uuid1 stamps the current time into its time field in the same units and from the same epoch as
  // a time-based token, so the two subtract without conversion.
  Ref now = Method(uuid, text.uuid1)();
  Ref now_time = attr(now, text.time);
  Ref token_time = attr(id_content, text.time);
  Ref ticks = check(PyNumber_Subtract(now_time.get(), token_time.get()));
  // True division keeps the fraction. With a token_life of 3600, a difference of 36005000000 ticks
  // gives 3600.5 and expires, while 36000000000 gives exactly 3600.0 and passes.
  Ref age = check(PyNumber_TrueDivide(ticks.get(), constant.ticks_per_second));
  Ref expired = check(PyObject_RichCompare(age.get(), captured(self, token_life).get(), Py_GT));
  if (truth(expired)) {
    return answer(constant.expired_answer);
  }

  // 5.
  Method load(captured(self, role_manager), text.load);
  // The keyword tuple names the arguments in order, so user_id goes in as user_name, followed by
  // app_name and sso_token. Reordering either side alone would mix them up.
  Ref user_role =
      load.with_keywords(constant.callback_load_keywords, user_id, captured(self, app_name), token);
  if (!truth(user_role)) {
    return answer(constant.invalid_answer);
  }

  // 6.
  Ref user_app_info = Method(user_role, text.get_user_acl)();
  Ref user_acl = attr(user_app_info, text.acl);

  // 7. Permitted display data joins the profile; the profile's values win.
  Ref user_manager_value = captured(self, user_manager);
  // A falsy user manager skips this step, and the profile stays as the role object delivered it.
  if (truth(user_manager_value)) {
    Method load_user(user_manager_value, text.load);
    Ref user_obj = load_user.with_keywords(constant.user_id_keyword, user_id);
    if (!truth(user_obj)) {
      return answer(constant.no_authorization_answer);
    }
    Ref user_info = new_dict();
    Ref display_data = Method(user_obj, text.get_display_data)();
    Ref display_items = Method(display_data, text.items)();
    Ref iterator = check(PyObject_GetIter(display_items.get()));
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
      auto [key, value] = unpack<2>(item);
      // Read inside the loop, so the role's user_fields is not touched when there is no display
      // data.
      Ref user_fields = attr(user_role, text.user_fields);
      // A failed membership test throws through check() and does not count as "not contained".
      // Keys that user_fields lacks are dropped.
      if (check(PySequence_Contains(user_fields.get(), key.get()))) {
        set_item(user_info, key.get(), value);
      }
    }
    // PyIter_Next returns null both at the end and on an error, so only this test tells a finished
    // loop from a broken one.
    if (PyErr_Occurred()) {
      throw PythonError{};
    }
    Ref profile = attr(user_app_info, text.user_profile);
    // Copying the profile over the display data makes its values win. Display data {"name": "A",
    // "mail": "m"} with profile {"name": "B"} gives {"name": "B", "mail": "m"}, which the update
    // below writes back into the profile.
    dict_update(user_info.get(), profile.get());
    // Changes the profile in place instead of replacing the attribute. Steps 8 and 11 read
    // user_profile again and see the merged data as long as the attribute gives the same object.
    Method profile_update(attr(user_app_info, text.user_profile), text.update);
    profile_update(user_info);
  }

  // 8.
  Ref app_profile = attr(user_app_info, text.user_profile);
  // A new dict, unrelated to the one in the block above: it carries the identity and the whole
  // profile for the access token.
  Ref user_info = new_dict();
  set_item(user_info, text.user_name, user_id);
  set_item(user_info, text.app_name, captured(self, app_name));
  set_item(user_info, text.app_profile, app_profile);

  // 9.
  Ref redirect = global(globals, text.redirect);
  // The response has to exist before steps 10 to 13, since each of those calls receives it as its
  // first argument.
  Ref resp = call(redirect, captured(self, home_path));

  // 10.
  Method active_root_header_token(captured(self, token_manager), text.active_root_header_token);
  active_root_header_token(resp);

  // 11.
  Method set_app_header_token(captured(self, token_manager), text.set_app_header_token);
  Ref app_name_value = captured(self, app_name);
  Ref empty_header = new_dict();
  Ref header_profile = attr(user_app_info, text.user_profile);
  set_app_header_token(resp, app_name_value, empty_header, header_profile);

  // 12.
  Method set_access_token(captured(self, token_manager), text.set_access_token);
  set_access_token(resp, user_id, user_acl, user_info,
                   token_information(captured(self, refresh_path)));

  // 13.
  Method set_refresh_token(captured(self, token_manager), text.set_refresh_token);
  // Of the handlers, only this one sets a refresh token; refresh uses the existing one and leaves
  // it as it is.
  set_refresh_token(resp, user_id, token_information(captured(self, refresh_path)));

  // 14.
  return resp;
}

// ---- "/refresh" ----

namespace refresh_captures {
enum { app_name, get_sso_url, home_path, role_manager, token_manager };
}

// refresh reads its values back through g instead of keeping locals, so a change that a
// collaborator makes to g in between takes effect in the later steps.
Ref g_attr(PyObject* globals, PyObject* name) {
  Ref g = global(globals, text.g);
  return attr(g, name);
}

void set_g_attr(PyObject* globals, PyObject* name, const Ref& value) {
  Ref g = global(globals, text.g);
  set_attr(g, name, value.get());
}

Ref refresh(NativeFunction* self, PyObject* const*, PyObject*) {
  using namespace refresh_captures;
  PyObject* globals = self->globals;

  // 1.
  Ref request = global(globals, text.request);
  Ref query = attr(request, text.args);
  Ref next_values = dict_from(query.get());

  // 2.
  Ref next_point = Method(next_values, text.pop)(text.next, Py_None);

  // 3. Nothing reaches g until the whole result has unpacked.
  Method parse_refresh_token(captured(self, token_manager), text.parse_refresh_token);
  Ref parsed = parse_refresh_token();
  auto [user_id, token_info] = unpack<2>(parsed);
  set_g_attr(globals, text.user_id, user_id);
  set_g_attr(globals, text.token_info, token_info);

  // 4.
  if (!truth(g_attr(globals, text.user_id))) {
    // 5., 6.
    Ref redirect = global(globals, text.redirect);
    Ref sso_url = call_with_kwargs(captured(self, refresh_captures::get_sso_url).get(),
                                   next_point.get(), next_values.get());
    return call(redirect, sso_url);
  }

  // 7.
  Ref signed_in_user = g_attr(globals, text.user_id);
  Ref user_info = new_dict();
  set_item(user_info, text.user_name, signed_in_user);
  set_g_attr(globals, text.user_info, user_info);

  // 8.
  Ref next_hoop;
  if (truth(next_point)) {
    Ref url_for = global(globals, text.url_for);
    next_hoop = call_with_kwargs(url_for.get(), next_point.get(), next_values.get());
  } else {
    next_hoop = captured(self, home_path);
  }

  // 9. The response exists before any collaborator of this branch is asked.
  Ref redirect = global(globals, text.redirect);
  Ref resp = call(redirect, next_hoop);

  // 10. The role object is used without a test.
  Method load(captured(self, role_manager), text.load);
  Ref user_name = g_attr(globals, text.user_id);
  Ref user_role =
      load.with_keywords(constant.refresh_load_keywords, user_name, captured(self, app_name));

  // 11., 12.
  Ref user_app_info = Method(user_role, text.get_user_acl)();
  Ref user_acl = attr(user_app_info, text.acl);

  // 13.
  Ref app_name_value = captured(self, app_name);
  check(
      PyObject_SetItem(g_attr(globals, text.user_info).get(), text.app_name, app_name_value.get()));

  // 14.
  Ref profile = attr(user_app_info, text.user_profile);
  check(PyObject_SetItem(g_attr(globals, text.user_info).get(), text.app_profile, profile.get()));

  // 15.
  Method set_app_header_token(captured(self, token_manager), text.set_app_header_token);
  Ref header_app_name = captured(self, app_name);
  Ref empty_header = new_dict();
  Method info_get(g_attr(globals, text.user_info), text.get);
  Ref header_profile = info_get(text.app_profile, new_dict());
  set_app_header_token(resp, header_app_name, empty_header, header_profile);

  // 16.
  Method set_access_token(captured(self, token_manager), text.set_access_token);
  Ref access_user_id = g_attr(globals, text.user_id);
  Ref access_user_info = g_attr(globals, text.user_info);
  Ref access_token_info = g_attr(globals, text.token_info);
  set_access_token(resp, access_user_id, user_acl, access_user_info, access_token_info);

  // 17.
  return resp;
}

// ---- "/logout" ----

namespace logout_captures {
enum { home_path, token_manager };
}

// The redirect is made first because remove_all_tokens works on the response it is given.
Ref logout(NativeFunction* self, PyObject* const*, PyObject*) {
  using namespace logout_captures;
  Ref redirect = global(self->globals, text.redirect);
  Ref resp = call(redirect, captured(self, home_path));
  Method remove_all_tokens(captured(self, token_manager), text.remove_all_tokens);
  remove_all_tokens(resp);
  return resp;
}

// ---- "/debug" ----

namespace debug_captures {
enum { sso_provider_url, token_manager };
}

Ref debug(NativeFunction* self, PyObject* const*, PyObject*) {
  using namespace debug_captures;
  PyObject* globals = self->globals;

  // 1.-3.
  Ref access_token = cookie(self, token_manager, text.ACCESS_TOKEN_NAME);
  Ref refresh_token = cookie(self, token_manager, text.REFRESH_TOKEN_NAME);
  Ref refresh_signal = cookie(self, token_manager, text.REFRESH_SIGNAL_NAME);

  // 4.-6. Only the last item of each parse result is shown.
  Method parse_access_token(captured(self, token_manager), text.parse_access_token);
  Ref access_token_info = unpack<4>(parse_access_token(access_token))[3];
  Method parse_refresh_token(captured(self, token_manager), text.parse_refresh_token);
  Ref refresh_token_info = unpack<2>(parse_refresh_token(refresh_token))[1];
  Method parse_refresh_signal(captured(self, token_manager), text.parse_refresh_signal);
  Ref refresh_signal_info = unpack<2>(parse_refresh_signal(refresh_signal))[1];

  // 7.
  Ref jsonify = global(globals, text.jsonify);

  // 8.-16., each entry made and inserted before the next is computed.
  Ref current_fqdn = Method(captured(self, token_manager), text.get_origin_fqdn)();
  Ref answer_dict = new_dict();
  set_item(answer_dict, text.current_fqdn, current_fqdn);
  set_item(answer_dict, text.current_root_domain,
           Method(captured(self, token_manager), text.get_root_domain)());
  set_item(answer_dict, text.root_header_token,
           cookie(self, token_manager, text.ROOT_HEADER_TOKEN_NAME));
  set_item(answer_dict, text.app_header_token,
           cookie(self, token_manager, text.APP_HEADER_TOKEN_NAME));
  Ref headers = attr(global(globals, text.request), text.headers);
  set_item(answer_dict, text.request_header, dict_from(headers.get()));
  set_item(answer_dict, text.sso_provider_url, captured(self, sso_provider_url));
  Method forwarded_get(attr(global(globals, text.request), text.headers), text.get);
  Ref origin = Method(captured(self, token_manager), text.get_origin_fqdn)();
  set_item(answer_dict, text.request_url_root, forwarded_get(text.X_Forwarded_Host, origin));
  Method host_get(attr(global(globals, text.request), text.headers), text.get);
  set_item(answer_dict, text.request_host_header, host_get(text.Host, text.empty));
  set_item(answer_dict, text.access_token, access_token_info);
  set_item(answer_dict, text.refresh_token, refresh_token_info);
  set_item(answer_dict, text.refresh_signal, refresh_signal_info);

  // 17.
  return call(jsonify, answer_dict);
}

// ---- the kinds of function the factory makes ----

const char* const get_sso_url_parameters[] = {"next_point", "kwargs"};
// The freevars arrays repeat the captures enums in text form. captured() takes the name at the
// failing index from them for its NameError.
const char* const get_sso_url_freevars[] = {"sso_provider_url", "token_manager"};
const char* const provider_freevars[] = {"sso_provider_url", "token_manager"};
const char* const refresh_freevars[] = {"app_name", "get_sso_url", "home_path", "role_manager",
                                        "token_manager"};
const char* const callback_freevars[] = {"app_name",     "home_path",  "refresh_path",
                                         "role_manager", "token_life", "token_manager",
                                         "user_manager"};
const char* const logout_freevars[] = {"home_path", "token_manager"};
const char* const debug_freevars[] = {"sso_provider_url", "token_manager"};

// Follows Python's naming of nested functions. The argument must be a string literal, because the
// two parts are joined by literal concatenation.
#define SSO_QUALNAME(name) "QorSsoFlask.get_sso_blueprint.<locals>." name

// One positional parameter, none of them positional-only, plus a dict for extra keywords. The
// parameter array therefore has two names while the count is 1.
Kind get_sso_url_kind{{"get_sso_url", get_sso_url_parameters, 1, 0, true, get_sso_url_freevars},
                      get_sso_url,
                      "get_sso_url",
                      SSO_QUALNAME("get_sso_url"),
                      nullptr,
                      nullptr};
// The handlers take no parameters, since their rules contain no URL variables and Flask calls them
// without arguments. An argument passed anyway makes bind raise TypeError.
Kind provider_kind{{"provider", nullptr, 0, 0, false, provider_freevars},
                   provider,
                   "provider",
                   SSO_QUALNAME("provider"),
                   nullptr,
                   nullptr};
Kind refresh_kind{{"refresh", nullptr, 0, 0, false, refresh_freevars},
                  refresh,
                  "refresh",
                  SSO_QUALNAME("refresh"),
                  nullptr,
                  nullptr};
Kind callback_kind{{"callback", nullptr, 0, 0, false, callback_freevars},
                   callback,
                   "callback",
                   SSO_QUALNAME("callback"),
                   nullptr,
                   nullptr};
Kind logout_kind{{"logout", nullptr, 0, 0, false, logout_freevars},
                 logout,
                 "logout",
                 SSO_QUALNAME("logout"),
                 nullptr,
                 nullptr};
Kind debug_kind{{"debug", nullptr, 0, 0, false, debug_freevars},
                debug,
                "debug",
                SSO_QUALNAME("debug"),
                nullptr,
                nullptr};

#undef SSO_QUALNAME

// sso.route(rule, methods=[...]) or sso.route(rule), then the decorator applied
// to a new handler. The decorator exists before its handler.
void register_route(const Ref& sso, PyObject* rule, std::initializer_list<PyObject*> methods,
                    Kind& kind, PyObject* globals, const Ref& closure) {
  Method route(sso, text.route);
  Ref decorator;
  // An empty list leaves methods out of the call, so Flask's default of GET applies; logout is
  // registered this way.
  if (methods.size() != 0) {
    Ref method_list = check(PyList_New(static_cast<Py_ssize_t>(methods.size())));
    Py_ssize_t index = 0;
    for (PyObject* method : methods) {
      // PyList_SET_ITEM steals a reference, and the method constant must keep its own.
      Py_INCREF(method);
      PyList_SET_ITEM(method_list.get(), index++, method);
    }
    decorator = route.with_keywords(constant.methods_keyword, rule, method_list);
  } else {
    decorator = route(rule);
  }
  // Flask takes the endpoint name from the handler's __name__, so the kind's name is also what
  // url_for needs after the blueprint's name.
  Ref handler = make(kind, globals, closure, nullptr);
  call(decorator, handler);
}

}  // namespace

Ref get_sso_blueprint(NativeFunction* self, PyObject* const* arguments, PyObject*) {
  PyObject* globals = self->globals;
  // Positions in the bound argument array, in the parameter order given in the header. The enum is
  // local because names such as debug would otherwise clash with the functions above.
  enum {
    cls,
    home_path,
    token_manager,
    refresh_path,
    role_manager,
    matrix_manager,
    user_manager,
    app_name,
    sso_provider_url,
    token_life,
    debug
  };

  // 1. The caller's very objects, shared by the functions that capture them.
  Ref home_path_cell = new_cell(arguments[home_path]);
  Ref token_manager_cell = new_cell(arguments[token_manager]);
  Ref refresh_path_cell = new_cell(arguments[refresh_path]);
  Ref role_manager_cell = new_cell(arguments[role_manager]);
  Ref user_manager_cell = new_cell(arguments[user_manager]);
  Ref app_name_cell = new_cell(arguments[app_name]);
  Ref sso_provider_url_cell = new_cell(arguments[sso_provider_url]);
  Ref token_life_cell = new_cell(arguments[token_life]);
  // Left empty until the function exists. The refresh handler captures this cell and finds
  // get_sso_url in it when it runs.
  Ref get_sso_url_cell = new_cell(nullptr);

  // 2., 3.
  Ref blueprint_type = global(globals, text.Blueprint);
  Ref import_name = global(globals, text.__name__);
  Ref sso = call(blueprint_type, text.sso, import_name);

  // 4.
  Ref annotations = new_dict();
  set_item(annotations, text.next_point, reinterpret_cast<PyObject*>(&PyUnicode_Type));
  Ref get_sso_url_function =
      make(get_sso_url_kind, globals,
           closure_of({sso_provider_url_cell.get(), token_manager_cell.get()}), annotations.get());
  // Must happen before refresh can be called, or its redirect to the sign-on URL would fail with a
  // NameError.
  check(PyCell_Set(get_sso_url_cell.get(), get_sso_url_function.get()));

  // 5.-8.
  register_route(sso, constant.rule_provider, {constant.get}, provider_kind, globals,
                 closure_of({sso_provider_url_cell.get(), token_manager_cell.get()}));
  register_route(sso, constant.rule_refresh, {constant.get}, refresh_kind, globals,
                 closure_of({app_name_cell.get(), get_sso_url_cell.get(), home_path_cell.get(),
                             role_manager_cell.get(), token_manager_cell.get()}));
  // Seven cells in the order of callback_captures: token_life, for example, is fifth here and
  // index 4 there.
  register_route(sso, constant.rule_callback, {constant.get, constant.post}, callback_kind, globals,
                 closure_of({app_name_cell.get(), home_path_cell.get(), refresh_path_cell.get(),
                             role_manager_cell.get(), token_life_cell.get(),
                             token_manager_cell.get(), user_manager_cell.get()}));
  register_route(sso, constant.rule_logout, {}, logout_kind, globals,
                 closure_of({home_path_cell.get(), token_manager_cell.get()}));

  // 9., 10.
  if (truth(arguments[debug])) {
    // Without the flag no rule is added, so the blueprint has no /debug route at all.
    register_route(sso, constant.rule_debug, {constant.get}, debug_kind, globals,
                   closure_of({sso_provider_url_cell.get(), token_manager_cell.get()}));
  }

  // 11.
  return sso;
}

int init_blueprint() {
  // Each constant is made only while missing, so that a retry after a failed
  // first import neither remakes nor leaks the ones already made.
  auto made = [](PyObject** field, auto make) {
    if (*field == nullptr) {
      *field = make();
    }
    return *field != nullptr;
  };
  auto made_text = [&made](PyObject** field, const char* literal) {
    return made(field, [literal] { return PyUnicode_InternFromString(literal); });
  };
  auto made_answer = [&made](PyObject** field, const char* message, int status) {
    return made(field, [message, status] { return Py_BuildValue("(si)", message, status); });
  };
  for (Kind* kind : {&get_sso_url_kind, &provider_kind, &refresh_kind, &callback_kind, &logout_kind,
                     &debug_kind}) {
    if (!made_text(&kind->name_object, kind->name) ||
        !made_text(&kind->qualname_object, kind->qualname)) {
      return -1;
    }
  }
  bool ready =
      made_text(&constant.rule_provider, "/provider") &&
      made_text(&constant.rule_refresh, "/refresh") &&
      made_text(&constant.rule_callback, "/callback") &&
      made_text(&constant.rule_logout, "/logout") && made_text(&constant.rule_debug, "/debug") &&
      made_text(&constant.get, "GET") && made_text(&constant.post, "POST") &&
      made(&constant.methods_keyword, [] { return PyTuple_Pack(1, text.methods); }) &&
      made(&constant.callback_load_keywords,
           [] { return PyTuple_Pack(3, text.user_name, text.app_name, text.sso_token); }) &&
      made(&constant.refresh_load_keywords,
           [] { return PyTuple_Pack(2, text.user_name, text.app_name); }) &&
      made(&constant.user_id_keyword, [] { return PyTuple_Pack(1, text.user_id); }) &&
      made_answer(&constant.missing_answer, "Missing User ID or SSO Token in callback request",
                  400) &&
      made_answer(&constant.wrong_format_answer, "Wrong SSO Token Format", 400) &&
      made_answer(&constant.expired_answer, "Token has expired", 400) &&
      made_answer(&constant.invalid_answer, "Invalid Token", 400) &&
      made_answer(&constant.no_authorization_answer,
                  "Application has no authorization to retrieve your personal data", 500) &&
      made(&constant.ticks_per_second, [] { return PyLong_FromLong(10000000); });
  return ready ? 0 : -1;
}

}  // namespace sso
