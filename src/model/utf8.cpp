// SPDX-License-Identifier: Apache-2.0
#include "utf8.hpp"

// Validates UTF-8 by deriving from the lead byte how many bytes must follow and which range the
// second may take, so that illFormedAt can step through a text sequence by sequence and stop at
// the first length of 0.
size_t utf8Sequence(std::string_view s, size_t i, size_t* bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) {
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;  // continuation byte or a lead that can never start a sequence
    return 0;
  }
  size_t n = 1;
  while (n < need && i + n < s.size()) {
    // The narrowed range applies to the second byte alone. E0 80 stops at n == 1, since 0x80 is
    // below 0xA0, and reports a prefix of 1.
    const unsigned char lower = n == 1 ? lo : 0x80, upper = n == 1 ? hi : 0xBF;
    if (b(i + n) < lower || b(i + n) > upper) break;
    ++n;
  }
  if (n == need) return need;
  *bad = n;
  return 0;
}

size_t illFormedAt(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8Sequence(text, i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}
