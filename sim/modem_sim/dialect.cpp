// The dialect table: which answer a command gets in which state. One row a
// line:
//
//   AT+CSQ -> +CSQ: {rssi},{ber} / OK
//   AT+CPIN=* [sim=pin, arg={pin}] -> OK ;; set sim ready
//
// Rows are tried in file order; the first whose pattern and conditions match
// answers. Conditions: "key" (set: not empty and not "0"), "!key",
// "key=value", "key!=value"; values are templates. The command's argument
// (what '*' matched) is the value "arg".
#include <algorithm>
#include <cctype>
#include <string>

#include "modem_sim.h"

namespace modem_sim {
namespace {

// Upper-cases a copy, so that command patterns match regardless of case.
std::string upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Splits at every occurrence of sep (sep itself removed), trimming each part.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    out.push_back(trim(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos)));
    if (at == std::string::npos) {
      break;
    }
    pos = at + sep.size();
  }
  return out;
}

// "!=" is searched before "=" because a term like "sim!=pin" also contains '='. A bare key keeps
// the op a Condition starts with. An empty term, as in "a,,b", or an empty key fails the whole
// list.
bool parse_conditions(const std::string& text, std::vector<Condition>& out) {
  for (const auto& term : split(text, ",")) {
    if (term.empty()) {
      return false;
    }
    Condition c;
    size_t ne = term.find("!=");
    size_t eq = term.find('=');
    if (ne != std::string::npos) {
      c.op = Condition::Op::Ne;
      c.key = trim(term.substr(0, ne));
      c.value = trim(term.substr(ne + 2));
    } else if (eq != std::string::npos) {
      c.op = Condition::Op::Eq;
      c.key = trim(term.substr(0, eq));
      c.value = trim(term.substr(eq + 1));
    } else if (term[0] == '!') {
      c.op = Condition::Op::Unset;
      c.key = trim(term.substr(1));
    } else {
      c.key = term;
    }
    if (c.key.empty()) {
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// A missing key, an empty value and "0" all count as unset.
bool is_set(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it != v.end() && !it->second.empty() && it->second != "0";
}

// A missing key reads as empty, so "key=" with an empty value also holds when the key is absent.
std::string value_of(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

// Eq and Ne values are rendered as templates against the same values first, so "arg={pin}"
// compares two variables.
bool holds(const Condition& c, const Values& v) {
  switch (c.op) {
    case Condition::Op::Set:
      return is_set(v, c.key);
    case Condition::Op::Unset:
      return !is_set(v, c.key);
    case Condition::Op::Eq:
      return value_of(v, c.key) == render(c.value, v);
    case Condition::Op::Ne:
      return value_of(v, c.key) != render(c.value, v);
  }
  return false;
}

}  // namespace

// Detects the lines that end an answer. The +CME and +CMS forms match any code after the colon.
bool is_final_code(const std::string& line) {
  return line == "OK" || line == "ERROR" || line == "NO CARRIER" || line == "NO ANSWER" ||
         line == "BUSY" || line == "NO DIALTONE" || line.rfind("+CME ERROR:", 0) == 0 ||
         line.rfind("+CMS ERROR:", 0) == 0;
}

// Declared ahead because the function calls itself for includes and load_dialect uses it.
static bool load_dialect_file(const std::string& path, Dialect& out, std::string& error, int depth);

bool load_dialect(const std::string& path, Dialect& out, std::string& error) {
  return load_dialect_file(path, out, error, 0);
}

// "include <name>" takes the rows of <name>.conf of the same folder at that
// place: a model's own rows first, then the family's it shares.
static bool load_dialect_file(const std::string& path, Dialect& out, std::string& error, int depth) {
  // The top file is depth 0, so up to four levels of include are allowed. The limit also stops
  // include cycles from recursing forever.
  if (depth > 4) {
    error = path + ": includes nested too deep";
    return false;
  }
  // Rows are appended in reading order, so included rows land at the position of their include
  // line. A false return carries the message placed in error.
  return for_each_line(path, error, [&](const std::string& line, int line_no, const std::string& where) {
    if (line.rfind("include ", 0) == 0) {
      std::string file;
      return include_path(line, path, where, error, file) && load_dialect_file(file, out, error, depth + 1);
    }
    size_t arrow = line.find(" -> ");
    std::string head = trim(line.substr(0, arrow == std::string::npos ? line.size() : arrow));
    std::string body = arrow == std::string::npos ? "" : line.substr(arrow + 4);
    // A line ending in " ->" has no " -> " to find; it becomes a row with an empty answer.
    if (arrow == std::string::npos && line.size() >= 3 && line.compare(line.size() - 3, 3, " ->") == 0) {
      head = trim(line.substr(0, line.size() - 3));
    } else if (arrow == std::string::npos) {
      error = where + "expected \"<command> [<conditions>] -> <answer>\"";
      return false;
    }
    DialectRow row;
    row.line_no = line_no;
    // Conditions follow " [" and must end with ']'. The text between the bracket pair is parsed
    // without the brackets.
    size_t br = head.find(" [");
    if (br != std::string::npos) {
      if (head.back() != ']' ||
          !parse_conditions(head.substr(br + 2, head.size() - br - 3), row.conditions)) {
        error = where + "bad condition list";
        return false;
      }
      head = trim(head.substr(0, br));
    }
    // The pattern must be one word after the conditions are removed.
    if (head.empty() || head.find(' ') != std::string::npos) {
      error = where + "bad command pattern";
      return false;
    }
    row.pattern = upper(head);
    // A trailing '*' makes the row a prefix match; the star itself is dropped.
    if (row.pattern.back() == '*') {
      row.wildcard = true;
      row.pattern.pop_back();
    }
    // Text before the first ";;" is the answer, with lines split on " / "; each later ";;" part is
    // one action. Empty pieces are dropped. Example: "+CSQ: {rssi},{ber} / OK" gives two answer
    // lines.
    auto parts = split(body, ";;");
    for (const auto& l : split(parts[0], " / ")) {
      if (!l.empty()) {
        row.answer.push_back(l);
      }
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      if (!parts[i].empty()) {
        row.actions.push_back(parts[i]);
      }
    }
    out.rows.push_back(std::move(row));
    return true;
  });
}

// Returns the first row whose pattern and conditions match, or null. Matching ignores case, but
// arg is cut from the command as given, so its case survives. Each row sees a copy of values with
// "arg" added, and for exact rows arg is empty.
const DialectRow* find_row(const Dialect& d, const std::string& command, const Values& values,
                           std::string& arg) {
  const std::string cmd = upper(command);
  for (const auto& row : d.rows) {
    std::string a;
    if (row.wildcard) {
      if (cmd.rfind(row.pattern, 0) != 0) {
        continue;
      }
      a = command.substr(row.pattern.size());
      // One pair of surrounding quotes is stripped: AT+CPIN="1234" against AT+CPIN= gives arg
      // 1234.
      if (a.size() >= 2 && a.front() == '"' && a.back() == '"') {
        a = a.substr(1, a.size() - 2);
      }
    } else if (cmd != row.pattern) {
      continue;
    }
    Values v = values;
    v["arg"] = a;
    if (std::all_of(row.conditions.begin(), row.conditions.end(),
                    [&](const Condition& c) { return holds(c, v); })) {
      arg = a;
      return &row;
    }
  }
  return nullptr;
}

// Each {name} is replaced by its value, and an unknown name becomes empty. From a '{' with no
// later '}', the rest is copied literally. Example: "+CSQ: {rssi},{ber}" with rssi 20 and ber 99
// gives "+CSQ: 20,99".
std::string render(const std::string& tmpl, const Values& values) {
  std::string out;
  out.reserve(tmpl.size());
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    size_t close = open == std::string::npos ? std::string::npos : tmpl.find('}', open);
    if (close == std::string::npos) {
      out.append(tmpl, pos, std::string::npos);
      break;
    }
    out.append(tmpl, pos, open - pos);
    out += value_of(values, tmpl.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return out;
}

// Information lines collect, each after a CRLF, and the block is closed by one CRLF before the
// next final code. A final code is wrapped in CRLFs on both sides. Example: "+CSQ: 20,99" then
// "OK" gives \r\n+CSQ: 20,99\r\n\r\nOK\r\n.
std::string frame_answer(const std::vector<std::string>& lines) {
  std::string out;
  std::string block;
  for (const auto& l : lines) {
    if (is_final_code(l)) {
      if (!block.empty()) {
        out += block + "\r\n";
        block.clear();
      }
      out += "\r\n" + l + "\r\n";
    } else {
      block += "\r\n" + l;
    }
  }
  if (!block.empty()) {
    out += block + "\r\n";
  }
  return out;
}

// Splits a command line at semicolons outside quotes, giving each later part its own AT prefix.
// Example: "AT+CSQ;+CREG?" gives "AT+CSQ" and "AT+CREG?". A line not starting with AT gives
// nothing, and a plain "AT" gives one "AT".
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string t = trim(line);
  if (t.size() < 2 || std::toupper(static_cast<unsigned char>(t[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(t[1])) != 'T') {
    return out;
  }
  std::string cur = t.substr(0, 2);
  bool quoted = false;
  for (size_t i = 2; i < t.size(); ++i) {
    char c = t[i];
    // The quote toggles before the ';' test, so a semicolon inside "..." stays in the command.
    if (c == '"') {
      quoted = !quoted;
    }
    if (c == ';' && !quoted) {
      out.push_back(cur);
      cur = "AT";
      continue;
    }
    cur += c;
  }
  // A trailing ';' leaves "AT", which is dropped unless it would be the only command.
  if (cur != "AT" || out.empty()) {
    out.push_back(cur);
  }
  return out;
}

}  // namespace modem_sim
