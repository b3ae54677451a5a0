// The libcurl side of the upgrade and the log upload: length query, download
// into a temporary file with the size limit, upload.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>

#include "kiv/file.h"
#include "kiv/hex.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "transfer.h"

namespace kiv::cloud {

namespace {

// Names as libcurl's result codes were numbered when the cloud's reports were
// defined; the asserts keep the table aligned with the headers in use.
constexpr std::array<const char*, 96> kCurlErr = {
    "GET_FILE_OK",              "UNSUPPORTED_PROTOCOL",     "FAILED_INIT",
    "URL_MALFORMAT",            "NOT_BUILT_IN",             "COULDNT_RESOLVE_PROXY",
    "COULDNT_RESOLVE_HOST",     "COULDNT_CONNECT",          "WEIRD_SERVER_REPLY",
    "REMOTE_ACCESS_DENIED",     "FTP_ACCEPT_FAILED",        "FTP_WEIRD_PASS_REPLY",
    "FTP_ACCEPT_TIMEOUT",       "FTP_WEIRD_PASV_REPLY",     "FTP_WEIRD_227_FORMAT",
    "FTP_CANT_GET_HOST",        "HTTP2",                    "FTP_COULDNT_SET_TYPE",
    "PARTIAL_FILE",             "FTP_COULDNT_RETR_FILE",    "OBSOLETE20",
    "QUOTE_ERROR",              "HTTP_RETURNED_ERROR",      "WRITE_ERROR",
    "OBSOLETE24",               "UPLOAD_FAILED",            "READ_ERROR",
    "OUT_OF_MEMORY",            "OPERATION_TIMEDOUT",       "OBSOLETE29",
    "FTP_PORT_FAILED",          "FTP_COULDNT_USE_REST",     "OBSOLETE32",
    "RANGE_ERROR",              "HTTP_POST_ERROR",          "SSL_CONNECT_ERROR",
    "BAD_DOWNLOAD_RESUME",      "FILE_COULDNT_READ_FILE",   "LDAP_CANNOT_BIND",
    "LDAP_SEARCH_FAILED",       "OBSOLETE40",               "FUNCTION_NOT_FOUND",
    "ABORTED_BY_CALLBACK",      "BAD_FUNCTION_ARGUMENT",    "OBSOLETE44",
    "INTERFACE_FAILED",         "OBSOLETE46",               "TOO_MANY_REDIRECTS",
    "UNKNOWN_OPTION",           "TELNET_OPTION_SYNTAX",     "OBSOLETE50",
    "OBSOLETE51",               "GOT_NOTHING",              "SSL_ENGINE_NOTFOUND",
    "SSL_ENGINE_SETFAILED",     "SEND_ERROR",               "RECV_ERROR",
    "OBSOLETE57",               "SSL_CERTPROBLEM",          "SSL_CIPHER",
    "PEER_FAILED_VERIFICATION", "BAD_CONTENT_ENCODING",     "LDAP_INVALID_URL",
    "FILESIZE_EXCEEDED",        "USE_SSL_FAILED",           "SEND_FAIL_REWIND",
    "SSL_ENGINE_INITFAILED",    "LOGIN_DENIED",             "TFTP_NOTFOUND",
    "TFTP_PERM",                "REMOTE_DISK_FULL",         "TFTP_ILLEGAL",
    "TFTP_UNKNOWNID",           "REMOTE_FILE_EXISTS",       "TFTP_NOSUCHUSER",
    "CONV_FAILED",              "CONV_REQD",                "SSL_CACERT_BADFILE",
    "REMOTE_FILE_NOT_FOUND",    "SSH",                      "SSL_SHUTDOWN_FAILED",
    "AGAIN",                    "SSL_CRL_BADFILE",          "SSL_ISSUER_ERROR",
    "FTP_PRET_FAILED",          "RTSP_CSEQ_ERROR",          "RTSP_SESSION_ERROR",
    "FTP_BAD_FILE_LIST",        "CHUNK_FAILED",             "NO_CONNECTION_AVAILABLE",
    "SSL_PINNEDPUBKEYNOTMATCH", "SSL_INVALIDCERTSTATUS",    "HTTP2_STREAM",
    "RECURSIVE_API_CALL",       "AUTH_ERROR",               "CURL_LAST",
};
// The table is indexed by the result code itself, so these spot checks stop the build if the
// headers in use number any of these results differently; code 28, for instance, must read
// "OPERATION_TIMEDOUT".
static_assert(CURLE_OPERATION_TIMEDOUT == 28 && CURLE_WRITE_ERROR == 23 &&
              CURLE_LOGIN_DENIED == 67 && CURLE_REMOTE_FILE_NOT_FOUND == 78 &&
              CURLE_SSH == 79 && CURLE_PEER_FAILED_VERIFICATION == 60 &&
              CURLE_AUTH_ERROR == 94 && CURLE_FILESIZE_EXCEEDED == 63,
              "libcurl result codes as the name table numbers them");

// Network limits of every transfer. The stall window ends a transfer that
// moves less than kLowSpeedBytes a second for that long (divided like every
// built-in period, at least 5 s).
constexpr long kConnectTimeoutS = 20;
constexpr long kTotalTimeoutS = 600;
constexpr long kLowSpeedBytes = 1;
constexpr uint64_t kStallWindowMs = 60000;

// The window in whole seconds, with a floor of 5: a scaled period of 4000 ms gives 4 and is raised
// to 5, while an unscaled 60000 ms gives 60.
long stall_window_s() {
  uint64_t s = clock.scaled_ms(kStallWindowMs) / 1000;
  return static_cast<long>(s < 5 ? 5 : s);
}

void global_init() {
  // Once per process and never cleaned up: the global state is not
  // thread-safe, and an upgrade and a log upload may run at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Returns an empty handle when libcurl cannot create one, and callers test it before use. These
// settings are shared by the length query, the download and the upload, and each then adds its own
// options.
Easy make_handle(const std::string& url, const FileServer& server, const SshSettings& ssh) {
  global_init();
  Easy h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The handle refuses every scheme but FTP and SFTP, whatever the URL text holds.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp,sftp");
  // Credentials as options: never part of a URL text or a command line.
  curl_easy_setopt(c, CURLOPT_USERNAME, server.user);
  curl_easy_setopt(c, CURLOPT_PASSWORD, server.pass);
  // libcurl must not use signals for its time-outs, because several transfer threads can run in
  // one process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalTimeoutS);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  // The stall limit and the wait for a server reply use the same window.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_window_s());
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, stall_window_s());
  if (server.protocol == 1) {
    // Password and keyboard-interactive logins are always offered; public-key login is added only
    // when a key file is configured.
    long auth = CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD;
    if (!ssh.key_file.empty()) {
      auth |= CURLSSH_AUTH_PUBLICKEY;
      curl_easy_setopt(c, CURLOPT_SSH_PRIVATE_KEYFILE, ssh.key_file.c_str());
    }
    curl_easy_setopt(c, CURLOPT_SSH_AUTH_TYPES, auth);
    if (!ssh.known_hosts.empty()) {
      // Without a key callback libcurl accepts only a listed, matching key.
      curl_easy_setopt(c, CURLOPT_SSH_KNOWNHOSTS, ssh.known_hosts.c_str());
    }
  }
  return h;
}

// Takes every byte, so the body-less length query never fails as a write error.
size_t discard_data(char*, size_t size, size_t n, void*) { return size * n; }

// The download's sink: a temporary file that takes at most `limit` bytes.
struct Sink {
  int fd = -1;
  // Bytes actually on disk; compared with the announced length after the transfer.
  int64_t written = 0;
  // The length announced by the length query; over records that a block would pass it.
  int64_t limit = 0;
  bool over = false;
};

// Returning anything but the full block size makes libcurl abort with a write error. Example:
// limit 1000 and 900 written, a 200-byte block gives 1100 > 1000, so over is set and nothing of
// the block is written. A failed disk write also returns 0 but leaves over false, so file_get
// reports a libcurl error, not a size failure.
size_t write_block(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->written + static_cast<int64_t>(len) > sink->limit) {
    sink->over = true;  // more than announced: stop before the disk fills
    return 0;
  }
  if (!kiv::write_all(sink->fd, std::string_view(data, len))) return 0;
  sink->written += static_cast<int64_t>(len);
  return len;
}

// fread returns 0 at the end of the file, and that 0 ends the upload.
size_t read_block(char* data, size_t size, size_t n, void* user) {
  return std::fread(data, 1, size * n, static_cast<FILE*>(user));
}

bool unreserved(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
         ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// Each byte outside the unreserved set becomes "%" and its hex value in upper case: a space gives
// "%20". With keep_slash false, "/" becomes "%2F", so a name stays one path segment.
void append_escaped(std::string& out, std::string_view text, bool keep_slash) {
  for (unsigned char ch : text) {
    if (unreserved(ch) || (keep_slash && ch == '/')) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      kiv::append_hex(out, ch, kiv::HexCase::Upper);
    }
  }
}

// Example: code 28 gives "UPDATE[28]:OPERATION_TIMEDOUT", and a code past the table gives the
// "CURL_LAST" name.
std::string update_message(int code) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "UPDATE[%d]:%s", code, curlerr(code));
  return buf;
}

// Returns empty when the parameter cannot be read or is empty, which counts as "not configured";
// otherwise returns the value mapped by sys_path.
std::string setting_path(const char* key) {
  char value[256] = {};
  if (get_param_string(key, value, sizeof value) != 0 || value[0] == '\0') return {};
  return kiv::sys_path(value);
}

}  // namespace

const char* curlerr(int code) {
  // Negative codes and codes from 96 up read the last entry, "CURL_LAST".
  if (code < 0 || static_cast<size_t>(code) >= kCurlErr.size()) return kCurlErr.back();
  return kCurlErr[static_cast<size_t>(code)];
}

SshSettings read_ssh_settings() {
  return {setting_path("kiv_cloud.path.ssh_known_hosts"), setting_path("kiv_cloud.path.ssh_key_file")};
}

std::string transfer_url(const FileServer& server, bool sftp, std::string_view name) {
  std::string url = sftp ? "sftp://" : "ftp://";
  url += server.host;
  url += ':';
  url += server.port;
  url += '/';
  append_escaped(url, server.path, true);
  append_escaped(url, name, false);
  return url;
}

int64_t get_download_file_lenth(const std::string& url, const FileServer& server,
                                 const SshSettings& ssh, int& code) {
  Easy h = make_handle(url, server, ssh);
  if (!h) {
    code = CURLE_FAILED_INIT;
    return -1;
  }
  // The request fetches no data, only what the server reports about the file.
  curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard_data);
  code = curl_easy_perform(h.get());
  curl_off_t length = -1;
  // A failed request and a length libcurl cannot report both give -1. code keeps the perform
  // result, so CURLE_OK together with -1 means the server did not tell the size.
  if (code != CURLE_OK ||
      curl_easy_getinfo(h.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return length;
}

int file_get(const FileServer& server, const std::string& dir, std::string& msg) {
  // The SSH settings are read only for SFTP; FTP gets empty ones, and make_handle applies them
  // only for protocol 1.
  const SshSettings ssh = server.protocol == 1 ? read_ssh_settings() : SshSettings{};
  const std::string url = transfer_url(server, server.protocol == 1, server.file_name);
  const std::string target = dir + "/" + server.file_name;
  CLOUD_LOG(6, "download %s to %s", url.c_str(), target.c_str());

  int code = 0;
  // The length is asked for first, because both the download's limit and its completeness test
  // rest on it.
  const int64_t length = get_download_file_lenth(url, server, ssh, code);
  if (code != CURLE_OK) {
    say("ftp get file failed\n");
    CLOUD_LOG(3, "length query of %s failed: %d", url.c_str(), code);
    msg = update_message(code);
    return code;
  }
  say("file size::%lf\n\n", static_cast<double>(length));
  // The size limit is tested before the unknown-length case. An announced length of 0 passes both
  // checks, and then any byte received is over the limit.
  if (length > kMaxImageSize) {
    CLOUD_LOG(3, "file size over max size: %" PRId64, length);
    msg = "file size over max size";
    return 1;
  }
  if (length < 0) {
    CLOUD_LOG(3, "the server did not tell the file's length");
    msg = "UPDATE: CHECK_FILE_SIZE_FAILED";
    return 1;
  }

  // The image is written under a temporary name and takes its own name only
  // after the size check: a broken download never leaves an installable file.
  std::string part = dir + "/.kiv_download.XXXXXX";
  Sink sink;
  sink.limit = length;
  // mkstemp replaces the XXXXXX in part's buffer, so part names the created file for the unlink
  // and rename below.
  sink.fd = ::mkstemp(part.data());
  if (sink.fd < 0) {
    CLOUD_LOG(3, "cannot create a file in %s: %d", dir.c_str(), errno);
    msg = update_message(CURLE_WRITE_ERROR);
    return CURLE_WRITE_ERROR;
  }
  Easy h = make_handle(url, server, ssh);
  if (!h) {
    ::close(sink.fd);
    ::unlink(part.c_str());
    msg = "curl creat error";
    return 1;
  }
  // libcurl also refuses on its own a file it learns is larger than kMaxImageSize.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxImageSize));
  // Read to the end of the data, not to a length the server announces: what
  // it sends beyond the length told before must fail the size check, not be
  // cut off into a shorter image.
  curl_easy_setopt(h.get(), CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, write_block);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  code = curl_easy_perform(h.get());
  // The connection is released before the data is synced and the file closed.
  h.reset();
  // An EINVAL from fsync means the file cannot be synced, and it is taken as flushed.
  const bool flushed = ::fsync(sink.fd) == 0 || errno == EINVAL;
  ::close(sink.fd);

  int result = code;
  // libcurl's own length check (a partial file) is the same size failure.
  if (sink.over || code == CURLE_PARTIAL_FILE || (code == CURLE_OK && sink.written != length)) {
    say("ftp get file size error\n");
    CLOUD_LOG(3, "downloaded %" PRId64 " bytes of %" PRId64 "%s", sink.written, length,
              sink.over ? " and more" : "");
    msg = "UPDATE: CHECK_FILE_SIZE_FAILED";
    result = 1;
  } else if (code != CURLE_OK) {
    say("ftp get file failed\n");
    CLOUD_LOG(3, "download of %s failed: %d %s", url.c_str(), code, curlerr(code));
    msg = update_message(code);
  } else if (!flushed || ::rename(part.c_str(), target.c_str()) != 0) {
    CLOUD_LOG(3, "cannot store %s: %d", target.c_str(), errno);
    msg = update_message(CURLE_WRITE_ERROR);
    result = CURLE_WRITE_ERROR;
  } else {
    say("ftp get file ok\n");
    msg = update_message(CURLE_OK);
    return 0;
  }
  ::unlink(part.c_str());
  return result;
}

int file_put(const FileServer& server, const std::string& dir, std::string& msg) {
  const std::string local = dir + "/" + server.file_name;
  // fclose closes the file on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(local.c_str(), "rb"), std::fclose);
  if (!file) {
    CLOUD_LOG(3, "open failed: %s", local.c_str());
    msg = "open failed";
    return 1;
  }
  // The size comes from stat; -1 makes the upload fail below with "curl creat error".
  const int64_t size = file_get_size(local);
  const SshSettings ssh = server.protocol == 1 ? read_ssh_settings() : SshSettings{};
  const std::string url = transfer_url(server, server.protocol == 1, server.file_name);
  Easy h = make_handle(url, server, ssh);
  if (!h || size < 0) {
    msg = "curl creat error";
    return 1;
  }
  CLOUD_LOG(6, "upload %s (%" PRId64 " bytes) to %s", local.c_str(), size, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  // No remote directories are created, so the server's path must already exist.
  curl_easy_setopt(h.get(), CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_NONE));
  curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, read_block);
  curl_easy_setopt(h.get(), CURLOPT_READDATA, file.get());
  const int code = curl_easy_perform(h.get());
  if (code != CURLE_OK) {
    say("curl told us %d\n", code);
    CLOUD_LOG(3, "upload to %s failed: %d %s", url.c_str(), code, curlerr(code));
  }
  char buf[32];
  // msg carries the result code on success too, as "get:0".
  std::snprintf(buf, sizeof buf, "get:%d", code);
  msg = buf;
  return code;
}

int64_t file_get_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace kiv::cloud
