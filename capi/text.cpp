// The text builder: bytes copied as they come, wider parts joined at the end.
#include "capi/text.h"

#include <cstring>
#include <utility>

namespace zorvan {

// Turns the buffered bytes into one part. Pure ASCII is valid UTF-8, so it takes that decoder; a
// byte such as 0xE9 is not a character by itself there, hence Latin-1 once latin1_ is set.
int TextBuilder::flush() noexcept {
  if (nbytes_ == 0) return 0;
  Ref run = Ref::steal(latin1_ ? PyUnicode_DecodeLatin1(bytes_, nbytes_, nullptr)
                               : PyUnicode_FromStringAndSize(bytes_, nbytes_));
  if (!run) return -1;
  // Emptied before add_part, which may call finish() and so come back here: with the bytes still
  // counted, the run would be added again without end.
  nbytes_ = 0;
  latin1_ = false;
  return add_part(run.borrow());
}

int TextBuilder::add_part(PyObject* str) noexcept {
  if (nparts_ == kMaxParts) {
    // Many wide parts: what is here becomes one.
    Ref whole = finish();
    // finish() has emptied the parts, so the joined text becomes part 0 and the new one part 1.
    if (!whole) return -1;
    parts_[nparts_++] = std::move(whole);
  }
  parts_[nparts_++] = Ref::newref(str);
  return 0;
}

int TextBuilder::add(PyObject* str) noexcept {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  if (n == 0) return 0;
  if (PyUnicode_KIND(str) == PyUnicode_1BYTE_KIND && static_cast<size_t>(n) <= kBytes - nbytes_) {
    std::memcpy(bytes_ + nbytes_, PyUnicode_DATA(str), static_cast<size_t>(n));
    nbytes_ += static_cast<size_t>(n);
    if (PyUnicode_MAX_CHAR_VALUE(str) > 0x7f) latin1_ = true;
    return 0;
  }
  // The buffered text comes before `str`, so it has to become a part first to keep the order.
  if (flush() < 0) return -1;
  return add_part(str);
}

int TextBuilder::add_ascii_apart(const char* text, size_t n) noexcept {
  if (flush() < 0) return -1;
  if (n <= kBytes) return add_ascii(text, n);
  Ref str = Ref::steal(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(n)));
  return str ? add_part(str.borrow()) : -1;
}

// Digits are written from the end backwards. The longest, -9223372036854775808, takes 20 of the 24
// places; 0 still gets its one digit.
int TextBuilder::add_decimal(long long n) noexcept {
  char digits[24];
  char* end = digits + sizeof digits;
  char* at = end;
  // Negated as unsigned, so that the most negative value has its digits too.
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n)
                               : static_cast<unsigned long long>(n);
  do {
    *--at = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (n < 0) *--at = '-';
  return add_ascii(at, static_cast<size_t>(end - at));
}

int TextBuilder::add_formatted(PyObject* value) noexcept {
  // The exact type checks leave subclasses to PyObject_Format, since they may format themselves
  // differently. They also keep True, a subclass of int, from being written as 1.
  if (PyUnicode_CheckExact(value)) return add(value);
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) return add_decimal(n);
    Ref text = Ref::steal(PyObject_Str(value));
    return text ? add(text.borrow()) : -1;
  }
  if (PyFloat_CheckExact(value)) {
    // What float.__repr__ writes, which is what format(x, "") gives.
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(value), 'r', 0, Py_DTSF_ADD_DOT_0,
                                       nullptr);
    if (!text) {
      PyErr_NoMemory();
      return -1;
    }
    const int rc = add_ascii(text, std::strlen(text));
    PyMem_Free(text);
    return rc;
  }
  if (value == Py_None) return add_literal("None");
  if (value == Py_True) return add_literal("True");
  if (value == Py_False) return add_literal("False");
  Ref text = Ref::steal(PyObject_Format(value, nullptr));
  return text ? add(text.borrow()) : -1;
}

// Leaves the builder empty whether it succeeds or fails; on failure the collected text is gone and
// the result is empty.
Ref TextBuilder::finish() noexcept {
  Ref result;
  if (nparts_ == 0) {
    // All of it one byte a character: made from the buffer at once.
    result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(nbytes_), latin1_ ? 0xff : 0x7f));
    if (result) std::memcpy(PyUnicode_DATA(result.borrow()), bytes_, nbytes_);
  } else if (flush() == 0) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0x7f;
    // The widest part sets the width of the whole: ASCII joined with a part holding U+4E2D gives a
    // maxchar of 0xffff.
    for (int i = 0; i < nparts_; ++i) {
      total += PyUnicode_GET_LENGTH(parts_[i].borrow());
      const Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(parts_[i].borrow());
      if (m > maxchar) maxchar = m;
    }
    result = Ref::steal(PyUnicode_New(total, maxchar));
    Py_ssize_t pos = 0;
    for (int i = 0; i < nparts_ && result; ++i) {
      const Py_ssize_t n = PyUnicode_GET_LENGTH(parts_[i].borrow());
      if (PyUnicode_CopyCharacters(result.borrow(), pos, parts_[i].borrow(), 0, n) < 0)
        result.reset();
      pos += n;
    }
  }
  for (int i = 0; i < nparts_; ++i) parts_[i].reset();
  nparts_ = 0;
  nbytes_ = 0;
  latin1_ = false;
  return result;
}

}  // namespace zorvan
