// Parsers of the platform's network and storage programs' output (ifconfig,
// route -n, ifstatus, df) and of /proc/uptime. Pure functions: text in,
// fields out; what they do not recognise they leave out.
#include "kiv/netinfo.h"


namespace kiv::netinfo {
namespace {

// Carriage returns and line feeds count as blanks too, so split_fields never leaves a stray "\r"
// at the end of a field.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Lines of a text without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Each line is a view into text, which must outlive the result. A final line end adds no empty
  // line, because the loop stops once start reaches the size. Inner empty lines stay: "a\n\nb\n"
  // gives "a", "", "b".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    // Only one trailing carriage return is removed, which turns CRLF endings into plain lines.
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Fields separated by runs of blanks, as awk splits by default.
std::vector<std::string_view> split_fields(std::string_view line) {
  // A line that is empty or all blanks gives no fields. The check on i > start keeps trailing
  // blanks from adding an empty field.
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// The leading decimal digits of a text; false when there are none or the
// value does not fit.
bool leading_u64(std::string_view s, uint64_t& value) {
  uint64_t v = 0;
  size_t i = 0;
  // Reading stops at the first non-digit, so "123abc" and "123.45" both give 123.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // v * 10 + digit stays in range exactly when v is at most (UINT64_MAX - digit) / 10, so this
    // check fails before the multiplication could wrap. "18446744073709551616" fails on its last
    // digit. On any failure, value is left as it was.
    if (v > (UINT64_MAX - digit) / 10) {
      return false;
    }
    v = v * 10 + digit;
  }
  if (i == 0) {
    return false;
  }
  value = v;
  return true;
}

// The text after key up to the next blank (or the end).
std::string_view word_after(std::string_view line, std::string_view key) {
  // Only the first occurrence of key counts. An absent key and a key followed directly by a blank
  // both give an empty view.
  size_t pos = line.find(key);
  if (pos == std::string_view::npos) {
    return {};
  }
  std::string_view rest = line.substr(pos + key.size());
  size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) {
    ++end;
  }
  return rest.substr(0, end);
}

// The text inside the first pair of parentheses after key.
bool paren_after(std::string_view line, std::string_view key, std::string_view& inside) {
  size_t pos = line.find(key);
  if (pos == std::string_view::npos) {
    return false;
  }
  // The parenthesis need not follow key directly: it is the first '(' anywhere later on the line.
  size_t open = line.find('(', pos + key.size());
  if (open == std::string_view::npos) {
    return false;
  }
  size_t close = line.find(')', open + 1);
  if (close == std::string_view::npos) {
    return false;
  }
  inside = line.substr(open + 1, close - open - 1);
  return true;
}

// Pieces of the output as a 100-byte line reader returns them: at most 99
// characters, ending after a line end.
template <typename Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  // A line longer than 99 characters comes out as several pieces (150 characters give 99, then
  // 51). A key that straddles a piece boundary is therefore not found by the callers.
  constexpr size_t kPiece = 99;
  size_t start = 0;
  while (start < text.size()) {
    size_t len = 0;
    while (start + len < text.size() && len < kPiece) {
      ++len;
      if (text[start + len - 1] == '\n') {
        break;
      }
    }
    std::string_view piece = text.substr(start, len);
    // Every trailing line-end character is dropped from the piece, while start below still
    // advances by the full length taken.
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) {
      piece.remove_suffix(1);
    }
    fn(piece);
    start += len;
  }
}

// Each part is followed by a bar, and drop_final_bar then removes the last one, so parts a, b, c
// give "a|b|c".
void append_part(std::string& out, std::string_view part) {
  out.append(part);
  out.push_back('|');
}

void drop_final_bar(std::string& out) {
  if (!out.empty() && out.back() == '|') {
    out.pop_back();
  }
}

}  // namespace

// Only the first interface block is read. A block starts at a line whose first character is not
// blank and ends at the next empty line or the next such line. Indented lines before any block are
// skipped, and later matches within the block overwrite earlier ones.
IfconfigInfo parse_ifconfig(std::string_view out) {
  IfconfigInfo info;
  bool in_block = false;
  for (std::string_view line : split_lines(out)) {
    if (line.empty()) {
      if (in_block) {
        break;
      }
      continue;
    }
    const bool starts_block = !is_blank(line.front());
    if (starts_block) {
      if (in_block) {
        break;
      }
      in_block = true;
      auto fields = split_fields(line);
      // The line starts with a non-blank character, so it has at least one field and front() is
      // valid.
      info.name = std::string(fields.front());
    }
    if (!in_block) {
      continue;
    }
    if (std::string_view hw = word_after(line, "HWaddr "); !hw.empty()) {
      info.hwaddr = std::string(hw);
    }
    if (line.find("inet addr:") != std::string_view::npos) {
      info.addr = std::string(word_after(line, "inet addr:"));
      info.bcast = std::string(word_after(line, "Bcast:"));
      info.mask = std::string(word_after(line, "Mask:"));
    }
    auto fields = split_fields(line);
    // The flags line counts only when it is indented and its first word is UP, as in "          UP
    // BROADCAST RUNNING".
    if (!starts_block && !fields.empty() && fields.front() == "UP") {
      info.up = true;
    }
    uint64_t v = 0;
    // From "RX packets:1234 errors:0", word_after gives "1234", which is read as 1234. Text
    // without leading digits sets nothing.
    if (line.find("RX packets:") != std::string_view::npos &&
        leading_u64(word_after(line, "RX packets:"), v)) {
      info.rx_packets = v;
      info.has_packets = true;
    }
    if (line.find("TX packets:") != std::string_view::npos &&
        leading_u64(word_after(line, "TX packets:"), v)) {
      info.tx_packets = v;
      info.has_packets = true;
    }
    uint64_t rx = 0;
    uint64_t tx = 0;
    // Both counters must parse from the same line, or neither is stored and has_bytes stays as it
    // was. The scaled forms are the texts inside the parentheses after each key.
    if (line.find("RX bytes:") != std::string_view::npos &&
        leading_u64(word_after(line, "RX bytes:"), rx) &&
        leading_u64(word_after(line, "TX bytes:"), tx)) {
      info.rx_bytes = rx;
      info.tx_bytes = tx;
      info.has_bytes = true;
      std::string_view scaled;
      if (paren_after(line, "RX bytes:", scaled)) {
        info.rx_scaled = std::string(scaled);
      }
      if (paren_after(line, "TX bytes:", scaled)) {
        info.tx_scaled = std::string(scaled);
      }
    }
  }
  return info;
}

std::string iface_summary(std::string_view ifconfig_out) {
  std::string out;
  // Parts are appended per piece in a fixed order: hardware address, address, mask, RX and TX
  // packets, then RX and TX scaled bytes.
  for_each_piece(ifconfig_out, [&out](std::string_view line) {
    if (size_t pos = line.find("HWaddr "); pos != std::string_view::npos) {
      // 17 characters is the length of six two-digit groups joined by five colons. substr takes
      // less when the piece ends sooner.
      append_part(out, line.substr(pos + 7, 17));
    }
    if (size_t pos = line.find("inet addr:"); pos != std::string_view::npos) {
      append_part(out, word_after(line, "inet addr:"));
      if (size_t m = line.find("Mask:"); m != std::string_view::npos) {
        // The mask is everything after "Mask:" to the end of the piece, not just the next word.
        append_part(out, line.substr(m + 5));
      }
    }
    if (line.find("RX packets:") != std::string_view::npos) {
      append_part(out, word_after(line, "RX packets:"));
    }
    if (line.find("TX packets:") != std::string_view::npos) {
      append_part(out, word_after(line, "TX packets:"));
    }
    std::string_view scaled;
    if (paren_after(line, "RX bytes:", scaled)) {
      append_part(out, scaled);
      if (paren_after(line, "TX bytes:", scaled)) {
        append_part(out, scaled);
      }
    }
  });
  drop_final_bar(out);
  return out;
}

std::string iface_ip(std::string_view ifconfig_out) {
  std::string out;
  for_each_piece(ifconfig_out, [&out](std::string_view line) {
    if (line.find("inet addr:") == std::string_view::npos) {
      return;
    }
    // An address line with a mask gives "address|mask". With several address lines, the pairs
    // follow one another, separated by bars.
    append_part(out, word_after(line, "inet addr:"));
    if (size_t m = line.find("Mask:"); m != std::string_view::npos) {
      append_part(out, line.substr(m + 5));
    }
  });
  drop_final_bar(out);
  return out;
}

std::string iface_mac_digits(std::string_view ifconfig_out) {
  for (std::string_view line : split_lines(ifconfig_out)) {
    if (line.find("HWaddr") == std::string_view::npos) {
      continue;
    }
    auto fields = split_fields(line);
    // Only the first line naming HWaddr is used. If it has fewer than five fields, the result is
    // empty and later lines are not tried.
    if (fields.size() < 5) {
      return {};
    }
    // The first six colon-separated parts of the fifth field, joined.
    std::string out;
    // In the layout "name Link encap:Ethernet HWaddr value", the fifth field is the value.
    std::string_view hw = fields[4];
    int part = 0;
    // Colons are dropped and copying stops at the sixth colon, so "aa:bb:cc:dd:ee:ff" gives
    // "aabbccddeeff".
    for (char c : hw) {
      if (c == ':') {
        if (++part == 6) {
          break;
        }
        continue;
      }
      out.push_back(c);
    }
    return out;
  }
  return {};
}

void iface_byte_counters(std::string_view ifconfig_out, int64_t& tx, int64_t& rx) {
  // Both outputs stay zero unless a line containing "bytes" is found, and only the first such line
  // is read.
  tx = 0;
  rx = 0;
  for (std::string_view line : split_lines(ifconfig_out)) {
    if (line.find("bytes") == std::string_view::npos) {
      continue;
    }
    // Fields are taken by position. In "RX bytes:1234 (1.2 KiB)  TX bytes:5678 (5.5 KiB)" the
    // fields are RX, bytes:1234, (1.2, KiB), TX, bytes:5678, so indexes 1 and 5 hold the counters.
    auto fields = split_fields(line);
    auto after_colon = [](std::string_view field) -> int64_t {
      size_t colon = field.find(':');
      uint64_t v = 0;
      // A field with no colon, no digits after the colon, or a value above INT64_MAX yields 0.
      if (colon == std::string_view::npos || !leading_u64(field.substr(colon + 1), v) ||
          v > static_cast<uint64_t>(INT64_MAX)) {
        return 0;
      }
      return static_cast<int64_t>(v);
    };
    if (fields.size() >= 2) {
      rx = after_colon(fields[1]);
    }
    if (fields.size() >= 6) {
      tx = after_colon(fields[5]);
    }
    return;
  }
}

std::vector<Route> parse_route_table(std::string_view out) {
  std::vector<Route> rows;
  bool header_seen = false;
  for (std::string_view line : split_lines(out)) {
    auto f = split_fields(line);
    // Every line up to and including the first one whose first field is Destination is skipped.
    // Without that header, the result is empty.
    if (!header_seen) {
      header_seen = !f.empty() && f.front() == "Destination";
      continue;
    }
    // Lines with fewer than eight fields are dropped, and fields past the eighth are ignored.
    if (f.size() < 8) {
      continue;
    }
    rows.push_back(Route{std::string(f[0]), std::string(f[1]), std::string(f[2]),
                         std::string(f[3]), std::string(f[4]), std::string(f[5]),
                         std::string(f[6]), std::string(f[7])});
  }
  return rows;
}

std::string line_field(std::string_view out, size_t line_no, size_t field_no) {
  auto lines = split_lines(out);
  // Line and field numbers count from 1, as awk's NR and $n do. Zero or out-of-range numbers give
  // an empty string.
  if (line_no == 0 || line_no > lines.size() || field_no == 0) {
    return {};
  }
  auto f = split_fields(lines[line_no - 1]);
  return field_no <= f.size() ? std::string(f[field_no - 1]) : std::string();
}

std::string ifstatus_nexthop(std::string_view json) {
  for (std::string_view line : split_lines(json)) {
    if (line.find("nexthop") == std::string_view::npos) {
      continue;
    }
    // Fields between double quotes: 1 before the first, 2 after it, ...
    size_t field = 1;
    size_t start = 0;
    // For a line such as "nexthop": "value", the loop passes the first three quotes, leaving field
    // at 4 and start just after the third quote; the next quote ends the value. With no fourth
    // quote, the rest of the line is returned. With fewer than three quotes, the result is an
    // empty string.
    while (true) {
      size_t q = line.find('"', start);
      if (field == 4) {
        return std::string(line.substr(start, q == std::string_view::npos ? q : q - start));
      }
      if (q == std::string_view::npos) {
        return {};
      }
      start = q + 1;
      ++field;
    }
  }
  return {};
}

std::vector<DfRow> parse_df(std::string_view out) {
  std::vector<DfRow> rows;
  bool header_seen = false;
  std::string pending;  // a file system name standing on a line of its own
  for (std::string_view line : split_lines(out)) {
    auto f = split_fields(line);
    if (!header_seen) {
      header_seen = !f.empty() && f.front() == "Filesystem";
      continue;
    }
    std::string name;
    size_t first = 1;
    // A one-field line that starts with a non-blank is a file system name too long for its row. It
    // is held until the next line.
    if (f.size() == 1 && !is_blank(line.front())) {
      pending = std::string(f[0]);
      continue;
    }
    // An indented five-field line completes the held name, and a six-field line is a whole row.
    // Any other shape drops the held name. Both accepted shapes have fields, so line.front() is
    // valid.
    if (f.size() == 5 && !pending.empty() && is_blank(line.front())) {
      name = pending;
      first = 0;
    } else if (f.size() == 6) {
      name = std::string(f[0]);
    } else {
      pending.clear();
      continue;
    }
    pending.clear();
    DfRow row;
    row.filesystem = name;
    // A row whose block, used or available count has no leading digits is dropped. use_percent
    // stays as text, such as "42%".
    if (!leading_u64(f[first], row.blocks) || !leading_u64(f[first + 1], row.used) ||
        !leading_u64(f[first + 2], row.available)) {
      continue;
    }
    row.use_percent = std::string(f[first + 3]);
    row.mounted_on = std::string(f[first + 4]);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool parse_uptime(std::string_view proc_uptime, uint64_t& seconds) {
  size_t i = 0;
  // /proc/uptime reads like "12345.67 54321.00". Leading spaces and tabs are skipped and the
  // fraction is dropped, giving 12345.
  while (i < proc_uptime.size() && (proc_uptime[i] == ' ' || proc_uptime[i] == '\t')) {
    ++i;
  }
  return leading_u64(proc_uptime.substr(i), seconds);
}

std::string uptime_text(uint64_t seconds, size_t capacity) {
  // 90061 seconds gives 1 day, 1 hour, 1 minute and 1 second, so the text is "90061s,1d:1h:1m:1s".
  const uint64_t days = seconds / 86400;
  const uint64_t hours = (seconds % 86400) / 3600;
  const uint64_t minutes = (seconds % 3600) / 60;
  const uint64_t secs = seconds % 60;
  std::string parts;
  auto add = [&parts](uint64_t v, char unit) {
    if (!parts.empty()) {
      parts.push_back(':');
    }
    parts += std::to_string(v);
    parts.push_back(unit);
  };
  // Zero days, hours or minutes are left out, but seconds always appear: 3600 gives "3600s,1h:0s".
  if (days != 0) {
    add(days, 'd');
  }
  if (hours != 0) {
    add(hours, 'h');
  }
  if (minutes != 0) {
    add(minutes, 'm');
  }
  add(secs, 's');
  if (parts.size() > 49) {
    parts.resize(49);
  }
  std::string text = std::to_string(seconds) + "s," + parts;
  // capacity is a buffer size that counts the terminator, so the text is cut to capacity - 1
  // characters. A capacity of zero gives an empty string.
  if (capacity == 0) {
    return {};
  }
  if (text.size() > capacity - 1) {
    text.resize(capacity - 1);
  }
  return text;
}

}  // namespace kiv::netinfo
