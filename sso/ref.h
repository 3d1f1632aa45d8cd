// Owned references and the one way a failed C API call leaves our code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace sso {

// Thrown when a C API call has failed and left a Python exception set. Only the
// entry points catch it, and they turn it into a NULL return.
struct PythonError {};

// An owned reference: released when the handle goes, so no path can forget it.
class Ref {
 public:
  Ref() = default;
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(other.release()) {}
  ~Ref() { Py_XDECREF(object_); }

  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  // Takes over a new reference (which may be NULL).
  static Ref steal(PyObject* object) {
    Ref ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return steal(object);
  }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// A new reference from a C API call; NULL means the call raised.
inline Ref check(PyObject* result) {
  if (result == nullptr) {
    throw PythonError{};
  }
  return Ref::steal(result);
}

// A status from a C API call; negative means the call raised.
inline int check(int status) {
  if (status < 0) {
    throw PythonError{};
  }
  return status;
}

}  // namespace sso
