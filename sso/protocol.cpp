#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace sso {

Texts text;

PyObject* module_builtins = nullptr;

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
#define SSO_GLOBAL_INIT(field) SSO_TEXT_INIT(field.name, #field)
  SSO_GLOBAL_NAMES(SSO_GLOBAL_INIT)
#undef SSO_GLOBAL_INIT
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

bool only_text_keys(PyObject* dict, PyObject* name, Ref* found) {
  Py_ssize_t name_length = name != nullptr ? PyUnicode_GET_LENGTH(name) : 0;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      return false;
    }
    if (name == nullptr || *found ||
        (key != name && PyUnicode_IS_READY(key) && PyUnicode_GET_LENGTH(key) != name_length)) {
      continue;  // texts of different lengths are never equal
    }
    if (key == name || PyUnicode_Compare(key, name) == 0) {
      *found = Ref::borrow(key);
    }
  }
  return true;
}

#ifdef SSO_DICT_VERSIONS
namespace {

// Whether a probe of the dict runs no code of its own: with only exact text
// keys, no key's __eq__ is called. Remembered for the last few versions seen.
bool probe_runs_no_code(PyObject* dict) {
  static uint64_t known[4] = {};
  static unsigned next = 0;
  uint64_t current = dict_version(dict);
  for (uint64_t seen : known) {
    if (seen == current) {
      return true;
    }
  }
  if (!only_text_keys(dict)) {
    return false;
  }
  known[next++ % 4] = current;
  return true;
}

}  // namespace
#endif

Ref global_lookup(PyObject* globals, GlobalName& name) {
  name.value = nullptr;
  Ref value = global(globals, name.name);
#ifdef SSO_DICT_VERSIONS
  PyObject* builtins = module_builtins;
  if (PyDict_CheckExact(globals) && PyDict_CheckExact(builtins) && probe_runs_no_code(globals) &&
      probe_runs_no_code(builtins)) {
    // The probe ran no code, so both dicts are as it found them.
    name.value = value.get();
    name.globals = globals;
    name.globals_version = dict_version(globals);
    name.builtins_version = dict_version(builtins);
  }
#endif
  return value;
}

Concat::Concat(Ref first) {
  if (PyUnicode_CheckExact(first.get())) {
    waiting_[count_++] = std::move(first);
  } else {
    made_ = std::move(first);
  }
}

Concat& Concat::operator+=(PyObject* piece) {
  if (!made_ && count_ < kMaxWaiting && PyUnicode_CheckExact(piece)) {
    waiting_[count_++] = Ref::borrow(piece);
    return *this;
  }
  join_waiting();
  made_ = add(made_, piece);
  return *this;
}

Ref Concat::result() {
  join_waiting();
  return std::move(made_);
}

void Concat::join_waiting() {
  if (made_) {
    return;
  }
  Py_ssize_t length = 0;
  Py_UCS4 max_char = 0;
  for (int i = 0; i < count_; ++i) {
    PyObject* piece = waiting_[i].get();
#if PY_VERSION_HEX < 0x030C0000
    check(PyUnicode_READY(piece));
#endif
    Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
    if (piece_length > PY_SSIZE_T_MAX - length) {
      PyErr_SetString(PyExc_OverflowError, "strings are too large to concat");
      throw PythonError{};
    }
    length += piece_length;
    max_char = std::max<Py_UCS4>(max_char, PyUnicode_MAX_CHAR_VALUE(piece));
  }
  if (count_ == 1) {
    made_ = std::move(waiting_[0]);
  } else {
    made_ = check(PyUnicode_New(length, max_char));
    int kind = PyUnicode_KIND(made_.get());
    auto* out = static_cast<char*>(PyUnicode_DATA(made_.get()));
    Py_ssize_t at = 0;
    for (int i = 0; i < count_; ++i) {
      PyObject* piece = waiting_[i].get();
      Py_ssize_t piece_length = PyUnicode_GET_LENGTH(piece);
      if (PyUnicode_KIND(piece) == kind) {
        std::memcpy(out + at * kind, PyUnicode_DATA(piece),
                    static_cast<size_t>(piece_length) * kind);
      } else if (PyUnicode_CopyCharacters(made_.get(), at, piece, 0, piece_length) < 0) {
        throw PythonError{};
      }
      at += piece_length;
      waiting_[i] = Ref();
    }
  }
  count_ = 0;
}

namespace {

// An exact int whose size is below 2**53, which a double holds exactly.
bool small_int(PyObject* object, double* value) {
  if (!PyLong_CheckExact(object)) {
    return false;
  }
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
  constexpr long long limit = 1LL << 53;
  if (overflow != 0 || number <= -limit || number >= limit) {
    return false;
  }
  *value = static_cast<double>(number);
  return true;
}

}  // namespace

Ref subtract(const Ref& a, const Ref& b) { return check(PyNumber_Subtract(a.get(), b.get())); }

Ref true_divide(const Ref& a, PyObject* b) {
  double dividend = 0;
  double divisor = 0;
  if (small_int(a.get(), &dividend) && small_int(b, &divisor) && divisor != 0) {
    return check(PyFloat_FromDouble(dividend / divisor));
  }
  return check(PyNumber_TrueDivide(a.get(), b));
}

Ref greater(const Ref& a, const Ref& b) {
  double right = 0;
  if (PyFloat_CheckExact(a.get()) && small_int(b.get(), &right)) {
    return Ref::borrow(PyFloat_AS_DOUBLE(a.get()) > right ? Py_True : Py_False);
  }
  return check(PyObject_RichCompare(a.get(), b.get(), Py_GT));
}

Ref new_dict() { return check(PyDict_New()); }

Ref new_dict(Py_ssize_t entries) {
#if PY_VERSION_HEX < 0x030D0000
  return check(_PyDict_NewPresized(entries));
#else
  (void)entries;
  return new_dict();
#endif
}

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
    // Later pairs win: the pairs (a, 1) and (a, 2) leave a as 2.
    check(PyDict_MergeFromSeq2(dict, arg, 1));
    return;
  }
  Py_DECREF(keys);
  check(PyDict_Merge(dict, arg, 1));
}

Ref dict_from(PyObject* arg) {
  if (PyDict_CheckExact(arg)) {
    return check(PyDict_Copy(arg));
  }
  Ref dict = new_dict();
  dict_update(dict.get(), arg);
  return dict;
}

Ref dict_pop(const Ref& dict, PyObject* key, PyObject* fallback) {
#if PY_VERSION_HEX < 0x030D0000
  if (PyDict_CheckExact(dict.get())) {
    return check(_PyDict_Pop(dict.get(), key, fallback));
  }
#endif
  return Method(dict, text.pop)(key, fallback);
}

Ref encode(const Ref& value) {
  if (PyUnicode_CheckExact(value.get())) {
    return check(PyUnicode_AsUTF8String(value.get()));
  }
  return Method(value, text.encode)();
}

Ref decode(const Ref& value) {
  if (PyBytes_CheckExact(value.get())) {
    return check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.get()), PyBytes_GET_SIZE(value.get()),
                                      nullptr));
  }
  return Method(value, text.decode)();
}

Items::Items(const Ref& mapping) {
  if (PyDict_CheckExact(mapping.get())) {
    dict_ = mapping;
    size_ = PyDict_GET_SIZE(mapping.get());
    left_ = size_;
    return;
  }
  Ref items = Method(mapping, text.items)();
  iterator_ = check(PyObject_GetIter(items.get()));
}

bool Items::next(Ref& key, Ref& value) {
  if (dict_) {
    if (PyDict_GET_SIZE(dict_.get()) != size_) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      throw PythonError{};
    }
    PyObject* found_key = nullptr;
    PyObject* found_value = nullptr;
    if (!PyDict_Next(dict_.get(), &position_, &found_key, &found_value)) {
      return false;
    }
    if (left_ == 0) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
      throw PythonError{};
    }
    --left_;
    key = Ref::borrow(found_key);
    value = Ref::borrow(found_value);
    return true;
  }
  Ref item = Ref::steal(PyIter_Next(iterator_.get()));
  if (!item) {
    if (PyErr_Occurred()) {
      throw PythonError{};
    }
    return false;
  }
  auto pair = unpack<2>(item);
  key = std::move(pair[0]);
  value = std::move(pair[1]);
  return true;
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
    // The message is replaced only when the type offers no iteration at all; a TypeError raised
    // inside an object's own __iter__ passes through.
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
  // One extra fetch detects a surplus, so even an endless iterator fails after count + 1 items.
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
