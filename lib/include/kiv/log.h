// log_write: one syslog line per call, optionally mirrored to a file.
//
// Every line opens syslog with the ident (LOG_CONS|LOG_PID, LOG_USER),
// writes "%s\n" at the priority and closes it again. With $KIV_LOG_DIR set the
// line is also appended to $KIV_LOG_DIR/<ident>.log, so tests and the
// simulator can read what a daemon logged.
//
// Secrets: a program registers every password, key and command password it
// holds with log_register_secret(); each occurrence is masked as "******" in
// every line written afterwards, in syslog and in the mirror file alike.
#pragma once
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
void log_register_secret(std::string_view secret);
void log_clear_secrets();
// The text with every registered secret masked.
std::string log_mask_secrets(std::string_view text);

}  // namespace kiv

#define KIV_LOG(ident, prio, ...) ::kiv::log_writef((ident), (prio), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define KIV_LOG_FN(ident, prio, ...) \
  ::kiv::log_writef_fn((ident), (prio), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
