// The line reader of the scenario and dialect files.
#include <fstream>
#include <string>

#include "kiv/hex.h"
#include "modem_sim.h"

namespace modem_sim {

std::string trim(const std::string& s) {
  // Tab and CR count as blanks, so CRLF files read like LF ones; an all-blank line gives "".
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) {
    return "";
  }
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool include_path(const std::string& line, const std::string& path, const std::string& where,
                  std::string& error, std::string& out) {
  // The caller has checked the "include " prefix (8 characters). A '/' is refused, so only files
  // of the including file's folder can be named; e.g. "b" in "d/s/a.conf" gives "d/s/b.conf", and
  // in "a.conf" it gives "./b.conf".
  std::string name = trim(line.substr(8));
  if (name.empty() || name.find('/') != std::string::npos) {
    error = where + "expected \"include <name>\"";
    return false;
  }
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".conf") != 0) {
    name += ".conf";
  }
  size_t slash = path.rfind('/');
  out = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + name;
  return true;
}

bool for_each_line(const std::string& path, std::string& error, const LineHandler& handle) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string raw;
  int line_no = 0;
  while (std::getline(in, raw)) {
    // Every line is counted, including blank and '#' lines, so the "path:N: " prefix matches the
    // line in the file; the first false from the handler stops the reading.
    ++line_no;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (!handle(line, line_no, path + ":" + std::to_string(line_no) + ": ")) {
      return false;
    }
  }
  return true;
}

}  // namespace modem_sim

namespace modem_sim {

// Each character becomes four uppercase hex digits, most significant first; e.g. "é" (C3 A9) gives
// code point 0xE9 and "00E9". A stray byte or a cut-short sequence gives FFFD and advances one
// byte.
std::string utf8_to_ucs2_hex(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      n = 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;  // outside UCS-2: the replacement character
    }
    i += n;
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += kiv::hex_char(cp >> shift, kiv::HexCase::Upper);
    }
  }
  return out;
}

// Inverse of utf8_to_ucs2_hex: the length must be a multiple of four and every digit must be hex,
// else false with out partly filled; e.g. "00E9" gives C3 A9, using one to three bytes by
// code-point range.
bool ucs2_hex_to_utf8(const std::string& hex, std::string& out) {
  out.clear();
  if (hex.size() % 4 != 0) {
    return false;
  }
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned cp = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = kiv::hex_value(hex[i + k]);
      if (v < 0) {
        return false;
      }
      cp = cp * 16 + static_cast<unsigned>(v);
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

}  // namespace modem_sim
