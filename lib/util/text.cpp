#include "kiv/text.h"

#include <cstring>

namespace kiv {

size_t copy_text(char* dst, size_t capacity, std::string_view text) {
  if (dst == nullptr || capacity == 0) return 0;
  const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
  return n;
}

size_t copy_text(char* dst, size_t capacity, const char* text) {
  if (dst == nullptr || capacity == 0) return 0;
  // A text longer than the field is read no further than the field holds.
  const size_t n = text == nullptr ? 0 : strnlen(text, capacity - 1);
  if (n > 0) std::memcpy(dst, text, n);
  dst[n] = '\0';
  return n;
}

}  // namespace kiv
