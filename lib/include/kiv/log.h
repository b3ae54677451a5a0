// log_write: one syslog line per call, optionally mirrored to a file.
//
// Each line is formatted whole ("<pri>time ident[pid]: text", facility
// LOG_USER unless the priority names one) and sent in one call over one
// connection to /dev/log shared by all threads, so a line always carries its
// own ident ($KIV_SYSLOG_SOCKET names another socket, for tests). With
// $KIV_LOG_DIR set the line is also appended to $KIV_LOG_DIR/<ident>.log, so
// tests and the simulator can read what a daemon logged.
//
// Secrets: no line shows one, in syslog and in the mirror file alike.
// - The values of the AT commands that carry a password, key or credential
//   (the rows marked secret in g_CommandTable: AT+CMDPW, AT+CLOUD, ...) are
//   masked as "******" wherever such a command stands in a line: the
//   parameters of a set ("AT+CMDPW=...", any letter case) and the value of an
//   answer ("+CMDPW:..."), up to the end of that command (an unescaped ";",
//   a CR or an LF), so also inside several commands joined in one request.
// - A program registers every password, key and command password it holds
//   with log_register_secret(); a registered secret of 8 characters or more
//   is masked wherever it appears, a shorter one (a PIN, a short command
//   password) where it stands as a value: after "=", ",", ":", a quote or
//   white space (or at the start) and followed by neither a letter, digit,
//   ".", "_" nor "-". So "123" masks "cmdpw=123" but not port 1234 or
//   10.0.0.123.
// What a program prints on standard output (procd sends that to syslog too)
// goes through log_mask_secrets() first when it may hold outside text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

void log_write(const char* ident, int priority, const char* text);

// Formats "[<file>][<line>]: " + fmt and writes it with log_write.
void log_writef(const char* ident, int priority, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The cloud agent's prefix: "[<function> @ <file> : <line>]: ".
void log_writef_fn(const char* ident, int priority, const char* func, const char* file, int line,
                   const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Secrets shorter than 3 characters are not registered: masking them would
// mangle ordinary text.
// Registrations are counted: a secret stays masked until every registration
// of it has been undone by log_unregister_secret (one a registration).
void log_register_secret(std::string_view secret);
void log_unregister_secret(std::string_view secret);
void log_clear_secrets();
// How many distinct secrets are registered now.
size_t log_secret_count();

// Holds one registration of a secret for its own lifetime: a secret that one
// job uses (a transfer's password) is masked while the job runs.
class ScopedLogSecret {
 public:
  explicit ScopedLogSecret(std::string_view secret) : secret_(secret) { log_register_secret(secret_); }
  ~ScopedLogSecret() { log_unregister_secret(secret_); }
  ScopedLogSecret(const ScopedLogSecret&) = delete;
  ScopedLogSecret& operator=(const ScopedLogSecret&) = delete;

 private:
  std::string secret_;
};
// The text as a log line may show it: the values of the secret AT commands
// and every registered secret masked. log_write applies it to every line.
std::string log_mask_secrets(std::string_view text);

}  // namespace kiv

#define KIV_LOG(ident, prio, ...) ::kiv::log_writef((ident), (prio), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define KIV_LOG_FN(ident, prio, ...) \
  ::kiv::log_writef_fn((ident), (prio), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
