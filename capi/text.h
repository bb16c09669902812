// Texts made of several parts, as an f-string makes them: each part turned
// into text in order, the whole made once at the end.
#pragma once
#include "capi/ref.h"

#include <cstddef>

namespace zorvan {

// Collects the parts of one text and makes it in one allocation. Parts are
// the characters of a str (whatever the subclass) or ASCII bytes. A value is
// turned into text as a bare replacement field "{}" turns it,
// format(value, ""): the values a configuration holds that need
// no call into Python for it (exact str, int and float, None, True, False,
// whose format(x, "") is str(x)) are written directly; anything else goes
// through PyObject_Format, which may run its __format__.
//
// Characters of one byte (the usual case: ASCII and Latin-1 text) are copied
// into a buffer as they come; a wider str, or a buffer that is full, ends the
// run of bytes, which is kept as a str until the whole is made.
class TextBuilder {
 public:
  TextBuilder() noexcept = default;
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  // Each returns -1 with an exception set on failure.
  int add(PyObject* str) noexcept;  // a str's characters
  template <size_t Size>
  int add_literal(const char (&text)[Size]) noexcept {
    return add_ascii(text, Size - 1);
  }
  int add_ascii(const char* text, size_t n) noexcept {
    if (n > kBytes - nbytes_) return add_ascii_apart(text, n);
    __builtin_memcpy(bytes_ + nbytes_, text, n);
    nbytes_ += n;
    return 0;
  }
  int add_decimal(long long n) noexcept;  // str(n)
  int add_formatted(PyObject* value) noexcept;  // format(value, "")

  // The text; the builder is empty afterwards.
  Ref finish() noexcept;

 private:
  static constexpr size_t kBytes = 480;
  static constexpr int kMaxParts = 8;
  int add_ascii_apart(const char* text, size_t n) noexcept;  // no room left for them
  int flush() noexcept;               // the bytes so far become a part
  int add_part(PyObject* str) noexcept;

  char bytes_[kBytes];
  size_t nbytes_ = 0;
  bool latin1_ = false;  // a byte above 0x7f among them
  Ref parts_[kMaxParts];
  int nparts_ = 0;
};

}  // namespace zorvan
