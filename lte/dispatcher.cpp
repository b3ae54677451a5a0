// Response dispatch: splits a space-free answer into lines and hands each line
// to the parser of the first response-table prefix it contains; and the field
// operations the parsers use.
#include <cstdio>
#include <cstring>
#include <string>

#include "lte.h"

namespace kiv::lte {
namespace {

SmsLineHook g_sms_hook = nullptr;

bool is_separator(char c) { return c == ';' || c == '\r' || c == '\n'; }

}  // namespace

void set_sms_line_hook(SmsLineHook hook) { g_sms_hook = hook; }

void dispatch_response(const ResponseEntry* table, const char* text, ModuleInfo* owner,
                       const char* raw) {
  if (table == nullptr || text == nullptr) {
    return;
  }
  // Room for the line, its CR and the terminator; longer lines are cut.
  char line[kAnswerSize];
  size_t len = 0;
  const size_t max_len = sizeof(line) - 2;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!is_separator(*p)) {
      if (len < max_len) {
        line[len++] = *p;
      }
      continue;
    }
    if (len == 0) {
      continue;
    }
    if (owner != nullptr && owner->sms_pending != 0) {
      // The line after an SMS header is the message's text, never a module
      // answer: it runs to the line end (a ';' inside it is text), goes to
      // the SMS command step and to nothing else.
      owner->sms_pending = 0;
      const char* end = p;
      while (*end != '\0' && *end != '\r' && *end != '\n') {
        if (len < max_len) {
          line[len++] = *end;
        }
        ++end;
      }
      bool stop = g_sms_hook != nullptr &&
                  g_sms_hook(owner, std::string_view(line, len), std::string_view(end), raw);
      if (stop || *end == '\0') {
        return;
      }
      len = 0;
      p = end;
      continue;
    }
    line[len] = '\r';
    line[len + 1] = '\0';
    const ResponseEntry* match = nullptr;
    const char* at = nullptr;
    for (const ResponseEntry* e = table; e->prefix != nullptr && e->prefix[0] != '\0'; ++e) {
      at = std::strstr(line, e->prefix);
      if (at != nullptr) {
        match = e;
        break;
      }
    }
    if (match == nullptr) {
      continue;  // unmatched: the next line is appended over the CR
    }
    if (raw != nullptr) {
      const char* r = std::strstr(raw, match->prefix);
      if (r != nullptr) {
        raw = r;
      }
    }
    std::string matched(at, static_cast<size_t>(line + len + 1 - at));
    len = 0;
    if (match->parse != nullptr) {
      match->parse(owner, matched, std::string_view(p + 1));
    }
  }
}

void cut_at(char* text, char c, char replacement) {
  if (text == nullptr) {
    return;
  }
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == c) {
      *p = replacement;
    }
  }
}

namespace {

// The text after the first ':' up to the end or a CR; npos when no ':'.
bool fields_part(std::string_view text, std::string_view& out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  out = text.substr(colon + 1);
  size_t cr = out.find('\r');
  if (cr != std::string_view::npos) {
    out = out.substr(0, cr);
  }
  return true;
}

}  // namespace

int count_fields(std::string_view text) {
  std::string_view f;
  if (!fields_part(text, f)) {
    return -1;
  }
  int n = 1;
  for (char c : f) {
    if (c == ',') {
      ++n;
    }
  }
  return n;
}

int get_field(int n, std::string_view text, char* dst, size_t size) {
  if (dst != nullptr && size > 0) {
    dst[0] = '\0';
  }
  std::string_view f;
  if (n < 1 || !fields_part(text, f)) {
    return -1;
  }
  // Fields end at ',', LF or the end (CR was cut by fields_part).
  size_t lf = f.find('\n');
  int index = 1;
  size_t start = 0;
  while (index < n) {
    size_t comma = f.find(',', start);
    if (comma == std::string_view::npos || (lf != std::string_view::npos && comma > lf)) {
      return -1;
    }
    start = comma + 1;
    ++index;
  }
  size_t end = f.find_first_of(",\n", start);
  std::string_view field = f.substr(start, end == std::string_view::npos ? f.size() - start : end - start);
  if (field.size() > 2 && field.front() == '"' && field.back() == '"') {
    field = field.substr(1, field.size() - 2);
  }
  if (dst != nullptr && size > 0) {
    copy_text(dst, size, field);
  }
  return 0;
}

}  // namespace kiv::lte
