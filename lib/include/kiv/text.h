// Texts in fixed char fields (records that cross a queue or a wire, settings
// structs): the copy always ends with a NUL and is cut at capacity - 1.
#pragma once
#include <cstddef>
#include <string_view>

namespace kiv {

// Copies text into dst of capacity chars; nothing happens when dst is null or
// capacity is 0. A null text copies as "". Returns the chars copied.
size_t copy_text(char* dst, size_t capacity, std::string_view text);
size_t copy_text(char* dst, size_t capacity, const char* text);

template <size_t N>
size_t copy_text(char (&dst)[N], std::string_view text) {
  return copy_text(dst, N, text);
}
template <size_t N>
size_t copy_text(char (&dst)[N], const char* text) {
  return copy_text(dst, N, text);
}

}  // namespace kiv
