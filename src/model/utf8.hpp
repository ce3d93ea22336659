// SPDX-License-Identifier: Apache-2.0
// UTF-8 sequences, shared by the JSON code (writer and readers) and the text
// report's column widths.
#pragma once

#include <cstddef>
#include <string_view>

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when there
// is none; then *bad is the length of the maximal ill-formed prefix (>= 1):
// a lead byte with valid continuation bytes that stop short counts as one
// (E2 82), a byte that cannot start or continue the sequence on its own.
// Overlong forms, surrogates and values past U+10FFFF are ill-formed.
size_t utf8Sequence(std::string_view s, size_t i, size_t* bad);

// Offset of the first ill-formed UTF-8 sequence in text, or npos.
size_t illFormedAt(std::string_view text);
