// Pieces shared by the option access operations (private to lib/param).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/uci.h"

namespace kiv::param {

// What a reader of a command's output gathers, the way the command-tool
// family reads: line by line in chunks of at most min(n-1, 1023) characters
// (a NUL byte ends a chunk), stopping before the gathered text would reach
// 5120 characters, then cut to n-1 characters. n == 0 gives "".
std::string gather_tool_output(std::string_view printed, size_t n);

// The C library's atoi as the 32-bit platform computes it: leading blanks and
// a sign accepted, digits up to the first non-digit, saturated to the int range.
int32_t c_atoi(const char* text);

// One native write of an option with a fresh context: set and commit its
// package (an empty value deletes the option). A path holding '=' and values
// holding control characters the file format cannot carry are refused
// (UCI_ERR_INVAL) before the store is touched.
uci::Error store_write(std::string_view path, std::string_view value);

// A value for standard output: registered secrets masked.
std::string printable(std::string_view value);

}  // namespace kiv::param
