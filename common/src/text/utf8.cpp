/*
 * Walks the bytes one sequence at a time and returns a message for the first bad one, or nullopt
 * when all are well formed, empty input included. The lead byte sets the width, the second byte's
 * range depends on the lead, and later bytes need only be continuations.
 */
#include "text/utf8.h"

namespace veldra {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto is_cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
  auto invalid = [](size_t len, size_t index) {
    return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
  };
  auto incomplete = [](size_t index) { return "incomplete utf-8 byte sequence from index " + std::to_string(index); };

  size_t i = 0;
  while (i < n) {
    const unsigned char first = at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    size_t width = 0;
    // C0 and C1 could only begin overlong forms, and F5 upwards would exceed U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF)
      width = 2;
    else if (first >= 0xE0 && first <= 0xEF)
      width = 3;
    else if (first >= 0xF0 && first <= 0xF4)
      width = 4;
    else
      return invalid(1, start);

    if (start + 1 >= n) return incomplete(start);
    const unsigned char second = at(start + 1);
    bool second_ok = false;
    switch (width) {
      case 2:
        second_ok = is_cont(second);
        break;
      case 3:
        // The narrower range after E0 shuts out overlong forms, the one after ED the surrogates.
        second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                    (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                    (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && is_cont(second));
        break;
      case 4:
        // Likewise, F0 shuts out overlong forms and F4 anything above U+10FFFF.
        second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                    (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                    (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        break;
    }
    if (!second_ok) return invalid(1, start);
    for (size_t k = 2; k < width; ++k) {
      // E2 82 at the end of the input is incomplete, but E2 82 41 is an invalid sequence of 2
      // bytes.
      if (start + k >= n) return incomplete(start);
      if (!is_cont(at(start + k))) return invalid(k, start);
    }
    i = start + width;
  }
  return std::nullopt;
}

}  // namespace veldra
