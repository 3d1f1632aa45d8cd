// A native callable that looks and binds its arguments like a Python function:
// the class method behind QorSsoFlask, get_sso_url and the route handlers.
#pragma once

#include "ref.h"

namespace sso {

// The parameter list of one kind of function, as a code object would give it.
struct Signature {
  const char* code_name;     // the name that binding errors report
  const char* const* names;  // the parameters, then the ** parameter if any
  int argcount;              // positional-or-keyword parameters, posonly included
  int posonly;
  bool varkw;
  const char* const* freevars;   // the captured names, in closure order
  PyObject* varnames = nullptr;  // interned `names`, made on first use
};

constexpr int kMaxArguments = 11;

struct NativeFunction;

// The body gets the bound parameters in order and, for a ** parameter, a new
// dict of the extra keyword arguments. It returns a new reference.
using Body = Ref (*)(NativeFunction* self, PyObject* const* arguments, PyObject* kwargs);

// globals, defaults and closure are fixed when the function is made (read-only
// attributes), so a body may use them borrowed while its caller holds the
// function; a closure's cells can be rebound, and their values are taken with
// a reference at each read (captured()).
struct NativeFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  Signature* signature;
  Body body;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* module;
  PyObject* globals;
  PyObject* defaults;     // tuple or NULL
  PyObject* annotations;  // dict or NULL (made empty on first read)
  PyObject* closure;      // tuple of cells or NULL
  PyObject* dict;
  PyObject* weakreflist;
};

// Readies the type; -1 with an exception set on failure.
int init_function_type();

struct FunctionParts {
  Signature* signature;
  Body body;
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;          // may be NULL for none
  PyObject* globals;      // the module's namespace
  PyObject* defaults;     // may be NULL
  PyObject* annotations;  // may be NULL
  PyObject* closure;      // may be NULL
};

Ref make_function(const FunctionParts& parts);

[[noreturn]] void raise_unbound_capture(NativeFunction* self, Py_ssize_t index);

// The value of the function's captured cell at `index`, as a new reference.
// A function with captures always has its closure, a tuple of cells
// (make_function checks), and keeps it while a body runs; only the cell can be
// empty.
inline Ref captured(NativeFunction* self, Py_ssize_t index) {
  PyObject* value = PyCell_GET(PyTuple_GET_ITEM(self->closure, index));
  if (value == nullptr) {
    raise_unbound_capture(self, index);
  }
  return Ref::borrow(value);
}

}  // namespace sso
