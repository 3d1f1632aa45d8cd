#include "function.h"

#include <structmember.h>

#include <algorithm>
#include <iterator>
#include <new>

#include "protocol.h"

namespace sso {
namespace {

// Only the object head is set here; init_function_type fills the slots before PyType_Ready.
PyTypeObject NativeFunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The name that binding errors carry: the code name up to 3.9, the qualified
// name from 3.10 on, as Python functions report them.
Ref error_name(NativeFunction* self) {
#if PY_VERSION_HEX >= 0x030A0000
  return Ref::borrow(self->qualname);
#else
  return check(PyUnicode_FromString(self->signature->code_name));
#endif
}

// With defaults the count becomes a range: three parameters with one default give "from 2 to 3".
// Without them, a function of no parameters called with one argument reports "takes 0 positional
// arguments but 1 was given".
void raise_too_many_positional(NativeFunction* self, Py_ssize_t given, Py_ssize_t defcount) {
  const Signature& sig = *self->signature;
  Ref name = error_name(self);
  Ref count;
  bool plural;
  if (defcount != 0) {
    plural = true;
    count = check(PyUnicode_FromFormat("from %zd to %zd", sig.argcount - defcount,
                                       static_cast<Py_ssize_t>(sig.argcount)));
  } else {
    plural = sig.argcount != 1;
    count = check(PyUnicode_FromFormat("%d", sig.argcount));
  }
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", name.get(),
               count.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
  throw PythonError{};
}

// Collects the empty slots below end, which is the number of required parameters. The caller has
// to know that at least one is empty, since the last branch below takes two names from the list's
// end.
void raise_missing(NativeFunction* self, PyObject* const* locals, Py_ssize_t end) {
  const Signature& sig = *self->signature;
  Ref names = check(PyList_New(0));
  for (Py_ssize_t i = 0; i < end; ++i) {
    if (locals[i] == nullptr) {
      // The repr supplies the quotes around each name in the message.
      Ref repr = check(PyObject_Repr(PyTuple_GET_ITEM(sig.varnames, i)));
      check(PyList_Append(names.get(), repr.get()));
    }
  }
  // The list is ours alone, so its items stay put while the texts are made.
  Py_ssize_t count = PyList_GET_SIZE(names.get());
  Ref listed;
  if (count == 1) {
    listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
  } else if (count == 2) {
    listed = check(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                        PyList_GET_ITEM(names.get(), 1)));
  } else {
    // Three or more names: the last two go into the tail, are cut from the list, and the rest is
    // joined by commas. For a, b and c the tail is ", 'b', and 'c'" and the head "'a'", which
    // gives "'a', 'b', and 'c'".
    Ref tail = check(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                          PyList_GET_ITEM(names.get(), count - 1)));
    check(PyList_SetSlice(names.get(), count - 2, count, nullptr));
    Ref comma = check(PyUnicode_FromString(", "));
    Ref head = check(PyUnicode_Join(comma.get(), names.get()));
    listed = check(PyUnicode_Concat(head.get(), tail.get()));
  }
  Ref name = error_name(self);
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", name.get(),
               count, count == 1 ? "" : "s", listed.get());
  throw PythonError{};
}

// A keyword that names a positional-only parameter, when nothing else takes it.
bool raise_positional_only_as_keyword(NativeFunction* self, PyObject* kwnames) {
  // Returns false when there is no conflict and throws otherwise, so it never returns true. All
  // conflicts are gathered first, because the message lists them together.
  const Signature& sig = *self->signature;
  Ref conflicts = check(PyList_New(0));
  Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
  for (int k = 0; k < sig.posonly; ++k) {
    PyObject* posonly_name = PyTuple_GET_ITEM(sig.varnames, k);
    for (Py_ssize_t i = 0; i < kwcount; ++i) {
      PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
      if (keyword == posonly_name ||
          check(PyObject_RichCompareBool(posonly_name, keyword, Py_EQ)) != 0) {
        check(PyList_Append(conflicts.get(), keyword));
      }
    }
  }
  Py_ssize_t count = PyList_GET_SIZE(conflicts.get());
  if (count == 0) {
    return false;
  }
  Ref comma = check(PyUnicode_FromString(", "));
  Ref listed = check(PyUnicode_Join(comma.get(), conflicts.get()));
  Ref name = error_name(self);
  // The interpreter words this in the plural whatever the count.
  PyErr_Format(PyExc_TypeError,
               "%U() got some positional-only arguments passed as keyword arguments: '%U'",
               name.get(), listed.get());
  throw PythonError{};
}

void bind_rest(NativeFunction* self, Py_ssize_t nargs, PyObject** locals);

// From 3.13 on, a keyword that names no parameter gets the interpreter's "Did
// you mean" hint, worked out by the interpreter's own suggestion function. As
// there, a failure to find one only leaves the hint out.
Ref keyword_suggestion(NativeFunction* self, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
  const Signature& sig = *self->signature;
  if (sig.argcount <= sig.posonly) {
    return Ref();
  }
  Ref candidates = Ref::steal(PyList_New(sig.argcount - sig.posonly));
  // Imported without the __import__ hook: it is built in and no part of the call.
  Ref suggestions =
      candidates
          ? Ref::steal(PyImport_ImportModuleLevel("_suggestions", nullptr, nullptr, nullptr, 0))
          : Ref();
  Ref suggestion;
  if (suggestions) {
    for (int k = sig.posonly; k < sig.argcount; ++k) {
      PyObject* name = PyTuple_GET_ITEM(sig.varnames, k);
      Py_INCREF(name);
      PyList_SET_ITEM(candidates.get(), k - sig.posonly, name);
    }
    suggestion = Ref::steal(PyObject_CallMethod(suggestions.get(), "_generate_suggestions", "OO",
                                                candidates.get(), keyword));
  }
  PyErr_Clear();
  if (suggestion && suggestion.get() != Py_None) {
    return suggestion;
  }
#else
  (void)self;
  (void)keyword;
#endif
  return Ref();
}

// Binds a call's arguments to the parameters, in the order and with the errors
// of the interpreter's own binding of a Python function.
void bind(NativeFunction* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** locals, Ref& kwargs) {
  const Signature& sig = *self->signature;
  Py_ssize_t argcount = sig.argcount;
  for (Py_ssize_t i = 0; i < nargs && i < argcount; ++i) {
    locals[i] = args[i];
  }
  if (sig.varkw) {
    kwargs = new_dict();
  }
  Py_ssize_t kwcount = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < kwcount; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    PyObject* value = args[nargs + i];
    if (!PyUnicode_Check(keyword)) {
      Ref name = error_name(self);
      PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", name.get());
      throw PythonError{};
    }
    Py_ssize_t found = -1;
    for (Py_ssize_t j = sig.posonly; j < argcount && found < 0; ++j) {
      if (PyTuple_GET_ITEM(sig.varnames, j) == keyword) {
        found = j;
      }
    }
    for (Py_ssize_t j = sig.posonly; j < argcount && found < 0; ++j) {
      if (check(PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(sig.varnames, j), Py_EQ))) {
        found = j;
      }
    }
    if (found < 0) {
      if (!kwargs) {
        if (!raise_positional_only_as_keyword(self, kwnames)) {
          Ref name = error_name(self);
          Ref suggestion = keyword_suggestion(self, keyword);
          if (suggestion) {
            PyErr_Format(PyExc_TypeError,
                         "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                         name.get(), keyword, suggestion.get());
          } else {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         name.get(), keyword);
          }
        }
        throw PythonError{};
      }
      check(PyDict_SetItem(kwargs.get(), keyword, value));
      continue;
    }
    if (locals[found] != nullptr) {
      Ref name = error_name(self);
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", name.get(),
                   keyword);
      throw PythonError{};
    }
    locals[found] = value;
  }
  bind_rest(self, nargs, locals);
}

// The checks and defaults after the keyword arguments are bound.
void bind_rest(NativeFunction* self, Py_ssize_t nargs, PyObject** locals) {
  const Signature& sig = *self->signature;
  Py_ssize_t argcount = sig.argcount;
  Py_ssize_t defcount = self->defaults != nullptr ? PyTuple_GET_SIZE(self->defaults) : 0;
  if (nargs > argcount) {
    raise_too_many_positional(self, nargs, defcount);
  }
  if (nargs < argcount) {
    Py_ssize_t required = argcount - defcount;
    for (Py_ssize_t i = nargs; i < required; ++i) {
      if (locals[i] == nullptr) {
        raise_missing(self, locals, required);
      }
    }
    for (Py_ssize_t i = 0; i < defcount; ++i) {
      if (locals[required + i] == nullptr) {
        locals[required + i] = PyTuple_GET_ITEM(self->defaults, i);
      }
    }
  }
}

// The interpreter's recursion guard, taken as a Python function's frame takes
// it. On 3.9 that is a depth counter on the thread state against the limit,
// with the full check (and its RecursionError) only past the limit; the
// counter is kept here in place, and the full check left to the interpreter.
class RecursionGuard {
 public:
  // False, with RecursionError set, when the call goes too deep.
  bool enter() {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000
    thread_ = _PyThreadState_UncheckedGet();
    if (++thread_->recursion_depth <= Py_GetRecursionLimit()) {
      return true;
    }
    --thread_->recursion_depth;
#endif
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
  }

  void leave() {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000
    if (thread_ != nullptr) {
      --thread_->recursion_depth;
      return;
    }
#endif
    Py_LeaveRecursiveCall();
  }

 private:
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030A0000
  PyThreadState* thread_ = nullptr;
#endif
};

// Runs the body on bound parameters, with the recursion guard and the result
// check of a vectorcall entry.
template <class Binder>
PyObject* enter(NativeFunction* self, const Binder& bind_parameters) {
  RecursionGuard guard;
  if (!guard.enter()) {
    return nullptr;
  }
  PyObject* result = nullptr;
  if (self->globals == nullptr) {
    PyErr_SetString(PyExc_SystemError, "native function called after it was cleared");
    guard.leave();
    return nullptr;
  }
  try {
    PyObject* locals[kMaxArguments];
    Ref kwargs;
    bind_parameters(locals, kwargs);
    result = self->body(self, locals, kwargs.get()).release();
  } catch (const PythonError&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  guard.leave();
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "native function returned no result and no error");
  }
  return result;
}

[[gnu::noinline]] void bind_call(NativeFunction* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames, PyObject** locals, Ref& kwargs) {
  std::fill(locals, locals + kMaxArguments, nullptr);
  bind(self, args, nargs, kwnames, locals, kwargs);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  auto* self = reinterpret_cast<NativeFunction*>(callable);
  // The caller holds the arguments and the function (and so its defaults) for
  // the whole call, so the bound parameters can stay borrowed.
  return enter(self, [&](PyObject** locals, Ref& kwargs) {
    bind_call(self, args, PyVectorcall_NARGS(nargsf), kwnames, locals, kwargs);
  });
}

// The entry of a function without parameters: a route handler, which Flask
// calls with no arguments. Any argument goes to the binding for its error.
PyObject* handler_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                             PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames != nullptr) {
    return function_vectorcall(callable, args, nargsf, kwnames);
  }
  return enter(reinterpret_cast<NativeFunction*>(callable), [](PyObject**, Ref&) {});
}

// function(first, **keywords) for a function of one positional parameter and
// a ** parameter, bound from the dict itself: what the call protocol would
// unpack and bind, checked in the same order with the same errors. With only
// text keys, the ** parameter is a copy of the dict; `conflict`, a key that
// names the positional parameter, gives it a second value.
PyObject* call_with_dict(NativeFunction* self, PyObject* first, PyObject* keywords,
                         const Ref& conflict) {
  return enter(self, [&](PyObject** locals, Ref& kwargs) {
    locals[0] = first;
    kwargs = check(PyDict_Copy(keywords));
    if (conflict) {
      Ref name = error_name(self);
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", name.get(),
                   conflict.get());
      throw PythonError{};
    }
  });
}

// Has to visit each object reference that the function owns. Otherwise the collector could not
// free cycles such as a namespace that holds the function whose globals it is.
int function_traverse(NativeFunction* self, visitproc visit, void* arg) {
  Py_VISIT(self->name);
  Py_VISIT(self->qualname);
  Py_VISIT(self->doc);
  Py_VISIT(self->module);
  Py_VISIT(self->globals);
  Py_VISIT(self->defaults);
  Py_VISIT(self->annotations);
  Py_VISIT(self->closure);
  Py_VISIT(self->dict);
  return 0;
}

int function_clear(NativeFunction* self) {
  // The names stay texts, so that repr and the name getters keep working on a
  // function that the collector is taking apart.
  Py_INCREF(text.empty);
  // Py_XSETREF stores the new value before it drops the old one, so code run by that release does
  // not find a dangling field.
  Py_XSETREF(self->name, text.empty);
  Py_INCREF(text.empty);
  Py_XSETREF(self->qualname, text.empty);
  Py_CLEAR(self->doc);
  Py_CLEAR(self->module);
  Py_CLEAR(self->globals);
  Py_CLEAR(self->defaults);
  Py_CLEAR(self->annotations);
  Py_CLEAR(self->closure);
  Py_CLEAR(self->dict);
  return 0;
}

void function_dealloc(NativeFunction* self) {
  // Untracked first, so that the collector cannot meet the object while its fields are being taken
  // down. Weak references are then cleared while the fields are still intact.
  PyObject_GC_UnTrack(self);
  if (self->weakreflist != nullptr) {
    PyObject_ClearWeakRefs(reinterpret_cast<PyObject*>(self));
  }
  function_clear(self);
  // function_clear left a reference to the placeholder text in both name fields, so they are
  // released separately.
  Py_CLEAR(self->name);
  Py_CLEAR(self->qualname);
  PyObject_GC_Del(self);
}

PyObject* function_repr(NativeFunction* self) {
  Ref qualname = Ref::borrow(self->qualname);
  return PyUnicode_FromFormat("<function %U at %p>", qualname.get(), self);
}

// Read from an instance, the function binds to it, as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // A null obj means that the function was read from the class itself, which gives the plain
  // function.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

int set_text(PyObject** field, PyObject* value, const char* message) {
  // Null arrives when the attribute is deleted. Refusing it keeps the name fields non-null, which
  // the getters, repr and the error messages rely on.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_INCREF(value);
  Py_SETREF(*field, value);
  return 0;
}

PyObject* get_name(NativeFunction* self, void*) {
  Py_INCREF(self->name);
  return self->name;
}

int set_name(NativeFunction* self, PyObject* value, void*) {
  return set_text(&self->name, value, "__name__ must be set to a string object");
}

PyObject* get_qualname(NativeFunction* self, void*) {
  Py_INCREF(self->qualname);
  return self->qualname;
}

int set_qualname(NativeFunction* self, PyObject* value, void*) {
  return set_text(&self->qualname, value, "__qualname__ must be set to a string object");
}

PyObject* get_annotations(NativeFunction* self, void*) {
  if (self->annotations == nullptr) {
    PyObject* made = PyDict_New();
    if (made == nullptr) {
      return nullptr;
    }
    // A finalizer run by the allocation may have set them meanwhile.
    if (self->annotations == nullptr) {
      self->annotations = made;
    } else {
      Py_DECREF(made);
    }
  }
  Py_INCREF(self->annotations);
  return self->annotations;
}

int set_annotations(NativeFunction* self, PyObject* value, void*) {
  // None and deletion both drop the dict, and the next read makes a new empty one.
  if (value == Py_None) {
    value = nullptr;
  }
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XINCREF(value);
  Py_XSETREF(self->annotations, value);
  return 0;
}

// No signature here can declare keyword-only parameters, so there are no defaults for them to
// show.
PyObject* get_kwdefaults(NativeFunction*, void*) { Py_RETURN_NONE; }

// What inspect.signature() and help() show: built from the parameters, the
// defaults and the annotations as they stand when asked.
PyObject* get_signature(NativeFunction* self, void*) {
  try {
    const Signature& sig = *self->signature;
    Ref inspect = check(PyImport_ImportModule("inspect"));
    Ref parameter = check(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = check(PyObject_GetAttrString(inspect.get(), "Signature"));
    Ref empty = check(PyObject_GetAttrString(parameter.get(), "empty"));
    Ref annotations = check(get_annotations(self, nullptr));
    Ref keywords = check(Py_BuildValue("(ss)", "default", "annotation"));
    auto annotation_of = [&](PyObject* name) {
      PyObject* found = PyDict_GetItemWithError(annotations.get(), name);
      if (found == nullptr && PyErr_Occurred()) {
        throw PythonError{};
      }
      return Ref::borrow(found != nullptr ? found : empty.get());
    };
    Ref parameters = check(PyList_New(0));
    Py_ssize_t defcount = self->defaults != nullptr ? PyTuple_GET_SIZE(self->defaults) : 0;
    for (int i = 0; i < sig.argcount; ++i) {
      PyObject* name = PyTuple_GET_ITEM(sig.varnames, i);
      Ref kind = check(PyObject_GetAttrString(
          parameter.get(), i < sig.posonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD"));
      Py_ssize_t first_default = sig.argcount - defcount;
      Ref value = Ref::borrow(
          i >= first_default ? PyTuple_GET_ITEM(self->defaults, i - first_default) : empty.get());
      Ref item = call_kw(parameter, keywords.get(), name, kind, value, annotation_of(name));
      check(PyList_Append(parameters.get(), item.get()));
    }
    if (sig.varkw) {
      PyObject* name = PyTuple_GET_ITEM(sig.varnames, sig.argcount);
      Ref kind = check(PyObject_GetAttrString(parameter.get(), "VAR_KEYWORD"));
      Ref item = call_kw(parameter, keywords.get(), name, kind, empty, annotation_of(name));
      check(PyList_Append(parameters.get(), item.get()));
    }
    Ref return_key = check(PyUnicode_FromString("return"));
    Ref returns = annotation_of(return_key.get());
    Ref return_keyword = check(Py_BuildValue("(s)", "return_annotation"));
    return call_kw(signature, return_keyword.get(), parameters, returns).release();
  } catch (const PythonError&) {
    return nullptr;
  }
}

// Like a Python function, copying gives the function itself.
PyObject* function_copy(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

PyMethodDef function_methods[] = {
    {"__copy__", function_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", function_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A null T_OBJECT field reads as None. The namespace, the defaults and the closure are read-only,
// because bind and captured() use the latter two as tuples of the expected shape without checking.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(NativeFunction, globals), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(NativeFunction, defaults), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(NativeFunction, closure), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", reinterpret_cast<getter>(get_name), reinterpret_cast<setter>(set_name), nullptr,
     nullptr},
    {"__qualname__", reinterpret_cast<getter>(get_qualname), reinterpret_cast<setter>(set_qualname),
     nullptr, nullptr},
    {"__annotations__", reinterpret_cast<getter>(get_annotations),
     reinterpret_cast<setter>(set_annotations), nullptr, nullptr},
    {"__kwdefaults__", reinterpret_cast<getter>(get_kwdefaults), nullptr, nullptr, nullptr},
    {"__signature__", reinterpret_cast<getter>(get_signature), nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

Ref call_with_kwargs(PyObject* callable, PyObject* first, PyObject* kwargs) {
  if (Py_TYPE(callable) == &NativeFunctionType && PyDict_CheckExact(kwargs)) {
    auto* function = reinterpret_cast<NativeFunction*>(callable);
    const Signature& sig = *function->signature;
    if (sig.argcount == 1 && sig.varkw && sig.varnames != nullptr) {
      // A positional-only parameter takes no keyword, so no key conflicts.
      PyObject* parameter = sig.posonly == 0 ? PyTuple_GET_ITEM(sig.varnames, 0) : nullptr;
      Ref conflict;
      if (only_text_keys(kwargs, parameter, &conflict)) {
        return check(call_with_dict(function, first, kwargs, conflict));
      }
    }
  }
  Ref args = check(PyTuple_Pack(1, first));
  return check(PyObject_Call(callable, args.get(), kwargs));
}

int init_function_type() {
  PyTypeObject& type = NativeFunctionType;
  // Makes a second call harmless, as the type is already complete.
  if (type.tp_flags & Py_TPFLAGS_READY) {
    return 0;
  }
  type.tp_name = "sso.native_function";
  type.tp_basicsize = sizeof(NativeFunction);
  // The method descriptor flag lets the interpreter pass the instance as first argument without
  // making a bound method. That is valid because function_descr_get binds in just that way.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_doc = "A function of the sso module, implemented natively.";
  type.tp_dealloc = reinterpret_cast<destructor>(function_dealloc);
  type.tp_traverse = reinterpret_cast<traverseproc>(function_traverse);
  type.tp_clear = reinterpret_cast<inquiry>(function_clear);
  type.tp_repr = reinterpret_cast<reprfunc>(function_repr);
  // Calls through tp_call are routed to the same vectorcall entry, so both ways share one binding.
  type.tp_call = PyVectorcall_Call;
  type.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
  type.tp_descr_get = function_descr_get;
  type.tp_methods = function_methods;
  type.tp_members = function_members;
  type.tp_getset = function_getset;
  type.tp_dictoffset = offsetof(NativeFunction, dict);
  type.tp_weaklistoffset = offsetof(NativeFunction, weakreflist);
  return PyType_Ready(&type);
}

Ref make_function(const FunctionParts& parts) {
  Signature& sig = *parts.signature;
  // The bodies rely on both: a module's namespace is an exact dict, and a
  // function with captures reads them from its cells.
  if (!PyDict_CheckExact(parts.globals)) {
    PyErr_SetString(PyExc_SystemError, "a native function's globals must be a dict");
    throw PythonError{};
  }
  if (sig.freevars != nullptr) {
    bool cells = parts.closure != nullptr && PyTuple_CheckExact(parts.closure);
    for (Py_ssize_t i = 0; cells && i < PyTuple_GET_SIZE(parts.closure); ++i) {
      cells = PyCell_Check(PyTuple_GET_ITEM(parts.closure, i));
    }
    if (!cells) {
      PyErr_SetString(PyExc_SystemError, "a native function's captures must be cells");
      throw PythonError{};
    }
  }
  if (sig.varnames == nullptr) {
    int count = sig.argcount + (sig.varkw ? 1 : 0);
    Ref names = check(PyTuple_New(count));
    for (int i = 0; i < count; ++i) {
      PyObject* name = PyUnicode_InternFromString(sig.names[i]);
      if (name == nullptr) {
        throw PythonError{};
      }
      PyTuple_SET_ITEM(names.get(), i, name);
    }
    // A finalizer run by these allocations may have made them first.
    if (sig.varnames == nullptr) {
      sig.varnames = names.release();
    }
  }
  // As for a Python function, __module__ is the namespace's __name__, if any,
  // held before the allocation below can run a finalizer that rebinds it.
  PyObject* found = PyDict_GetItemWithError(parts.globals, text.__name__);
  Ref module = Ref::borrow(found);
  if (found == nullptr && PyErr_Occurred()) {
    throw PythonError{};
  }
  auto* self = PyObject_GC_New(NativeFunction, &NativeFunctionType);
  if (self == nullptr) {
    throw PythonError{};
  }
  bool no_parameters = sig.argcount == 0 && !sig.varkw;
  self->vectorcall = no_parameters ? handler_vectorcall : function_vectorcall;
  self->signature = parts.signature;
  self->body = parts.body;
  auto hold = [](PyObject* object) {
    Py_XINCREF(object);
    return object;
  };
  self->name = hold(parts.name);
  self->qualname = hold(parts.qualname);
  self->doc = hold(parts.doc != nullptr ? parts.doc : Py_None);
  self->module = module.release();
  self->globals = hold(parts.globals);
  self->defaults = hold(parts.defaults);
  self->annotations = hold(parts.annotations);
  self->closure = hold(parts.closure);
  self->dict = nullptr;
  self->weakreflist = nullptr;
  PyObject_GC_Track(self);
  return Ref::steal(reinterpret_cast<PyObject*>(self));
}

void raise_unbound_capture(NativeFunction* self, Py_ssize_t index) {
  PyErr_Format(PyExc_NameError,
               "free variable '%s' referenced before assignment in enclosing scope",
               self->signature->freevars[index]);
  throw PythonError{};
}

}  // namespace sso
