#include "protocol.h"

namespace sso {

Texts text;

namespace {
PyObject* module_builtins = nullptr;
}

int init_builtins() {
  if (module_builtins == nullptr) {
    module_builtins = PyEval_GetBuiltins();
    if (module_builtins == nullptr) {
      PyErr_SetString(PyExc_SystemError, "no builtins to load the module with");
      return -1;
    }
    Py_INCREF(module_builtins);
  }
  return 0;
}

PyObject* builtins() { return module_builtins; }

int init_texts() {
  static bool ready = false;
  if (ready) {
    return 0;
  }
#define SSO_TEXT_INIT(field, literal)                 \
  if (text.field == nullptr) {                        \
    text.field = PyUnicode_InternFromString(literal); \
    if (text.field == nullptr) {                      \
      return -1;                                      \
    }                                                 \
  }
  SSO_TEXTS(SSO_TEXT_INIT)
#undef SSO_TEXT_INIT
  ready = true;
  return 0;
}

Ref global(PyObject* globals, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found != nullptr) {
    return Ref::borrow(found);
  }
  if (PyErr_Occurred()) {
    throw PythonError{};
  }
  if (PyDict_CheckExact(module_builtins)) {
    found = PyDict_GetItemWithError(module_builtins, name);
    if (found != nullptr) {
      return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
      throw PythonError{};
    }
  } else {
    found = PyObject_GetItem(module_builtins, name);
    if (found != nullptr) {
      return Ref::steal(found);
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      throw PythonError{};
    }
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw PythonError{};
}

Method::Method(PyObject* object, PyObject* name) {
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

Ref call_with_kwargs(PyObject* callable, PyObject* first, PyObject* kwargs) {
  Ref args = check(PyTuple_Pack(1, first));
  return check(PyObject_Call(callable, args.get(), kwargs));
}

Ref new_dict() { return check(PyDict_New()); }

void dict_update(PyObject* dict, PyObject* arg) {
  if (PyDict_CheckExact(arg)) {
    check(PyDict_Merge(dict, arg, 1));
    return;
  }
  PyObject* keys = PyObject_GetAttr(arg, text.keys);
  if (keys == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw PythonError{};
    }
    PyErr_Clear();
    check(PyDict_MergeFromSeq2(dict, arg, 1));
    return;
  }
  Py_DECREF(keys);
  check(PyDict_Merge(dict, arg, 1));
}

Ref dict_from(PyObject* arg) {
  Ref dict = new_dict();
  dict_update(dict.get(), arg);
  return dict;
}

void unpack_into(PyObject* iterable, Ref* items, Py_ssize_t count) {
  // An exact tuple or list of the right length runs no code of its own.
  if ((PyTuple_CheckExact(iterable) || PyList_CheckExact(iterable)) &&
      PySequence_Fast_GET_SIZE(iterable) == count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      items[i] = Ref::borrow(PySequence_Fast_GET_ITEM(iterable, i));
    }
    return;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(iterable));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(iterable)->tp_iter == nullptr &&
        !PySequence_Check(iterable)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(iterable)->tp_name);
    }
    throw PythonError{};
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    items[i] = Ref::steal(PyIter_Next(iterator.get()));
    if (!items[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", count,
                     i);
      }
      throw PythonError{};
    }
  }
  Ref extra = Ref::steal(PyIter_Next(iterator.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", count);
    throw PythonError{};
  }
  if (PyErr_Occurred()) {
    throw PythonError{};
  }
}

}  // namespace sso
