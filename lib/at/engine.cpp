// The AT command engine: request splitting, command syntax, dispatch through
// g_CommandTable, the system-wide lock and the threaded mode.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "handlers.h"
#include "kiv/at.h"
#include "kiv/list.h"
#include "kiv/log.h"
#include "kiv/param.h"
#include "kiv/paths.h"
#include "kiv/profile.h"
#include "kiv/time.h"
#include "kiv/validate.h"

namespace {

constexpr size_t kMaxText = 1023;      // characters of a request that are used
constexpr int kMaxParams = 25;         // parameters AtCmd_GetPara recognises
constexpr size_t kWorkerStack = 0x80000;
constexpr uint64_t kWorkerPollMs = 10;

// One queued request of the threaded mode.
struct AtJob {
  AtCmdRequest req;
  AtCmdCallback cb;
  void* user;
};

std::mutex g_job_mutex;         // guards the list and the worker's identity
kiv::node* g_jobs = nullptr;    // pending AtJob*, oldest first
pthread_t g_worker{};
pid_t g_worker_pid = 0;         // process that started g_worker (0: none yet)

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Position of the first CR or LF, or npos.
size_t line_end(const char* line) {
  const char* p = std::strpbrk(line, "\r\n");
  return p ? static_cast<size_t>(p - line) : std::string::npos;
}

// Whether the worker recorded for this process is still there.
bool worker_alive() {
  if (g_worker_pid != ::getpid()) {
    return false;  // never started here, or inherited through fork
  }
  int rc = ::pthread_kill(g_worker, 0);
  return rc != ESRCH && rc != EINVAL;
}

int start_worker() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    return -1;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t t;
  int rc = ::pthread_create(&t, &attr, Atcmd_CBCmdHandler_Thread, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    return -1;
  }
  g_worker = t;
  g_worker_pid = ::getpid();
  return 0;
}

bool is_shell_command(const AtCmdEntry& e) {
  return e.handler == AtCmd_Handler_CMD || e.handler == AtCmd_Handler_CMP || e.handler == AtCmd_Handler_IPTCMD;
}

// The command password in force is public: the user never set one of his
// own, or set one of the shipped values.
bool shipped_command_password() {
  char own[64];
  Para_Get("kiv_dtu.basic.cmdpw", own, sizeof own);
  if (own[0] == '\0') {
    return true;
  }
  for (const char* shipped : {"kiv_dtu.basic.cmdpw_default", "apnset.@apnset[0].sms_cmdpw_default"}) {
    char value[64];
    Para_Get(shipped, value, sizeof value);
    if (value[0] != '\0' && std::strcmp(value, own) == 0) {
      return true;
    }
  }
  return false;
}

// A shell command from the network or SMS behind a public password is refused.
bool refused_remote_shell(const AtCmdEntry& e, uint32_t source) {
  if ((source != AT_SOURCE_NETWORK && source != AT_SOURCE_SMS) || !is_shell_command(e) ||
      !shipped_command_password()) {
    return false;
  }
  // In the log of the daemon that received the command.
  const kiv::Profile who = kiv::program_profile();
  const char* ident = who == kiv::Profile::Dtu ? "KIV_DTU" : who == kiv::Profile::Lte ? "KIV_LTE" : "AT_CMD";
  kiv::log_writef(ident, 4, __FILE_NAME__, __LINE__,
                  "%s refused from %s: the command password is the shipped default; set kiv_dtu.basic.cmdpw",
                  e.name, source == AT_SOURCE_SMS ? "SMS" : "the network");
  return true;
}

// Runs one complete command line (ending in CR) against the table.
void run_line(char* line, size_t len, AtCmdRequest* req) {
  AtCmdContext ctx{};
  ctx.resp = req->resp;
  ctx.resp_size = req->resp_size;
  ctx.source = req->source;
  if (len < 3 || std::toupper(static_cast<unsigned char>(line[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(line[1])) != 'T') {
    atcmd_respond(AT_ERR1, &ctx);
    return;
  }
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    if (AtCmd_MatchCmdName(line, e->name) == 1) {
      ctx.type = AtCmd_GetCmdType(line);
      ctx.count = AtCmd_GetParaSum(line);
      char* eq = std::strchr(line, '=');
      ctx.params = eq ? eq + 1 : nullptr;
      if (refused_remote_shell(*e, req->source)) {
        atcmd_respond(AT_ERR4, &ctx);
        return;
      }
      e->handler(&ctx);
      return;
    }
  }
  atcmd_respond(AT_ERR2, &ctx);
}

}  // namespace

// ---- syntax ------------------------------------------------------------------

int AtCmd_MatchCmdName(const char* line, const char* name) {
  if (line == nullptr || name == nullptr) {
    return 0;
  }
  size_t end = line_end(line);
  if (end == std::string::npos) {
    return 0;
  }
  size_t len = std::strcspn(line, "=");
  if (line[len] == '\0') {
    len = std::strcspn(line, "?");
    if (line[len] == '\0') {
      len = end;
    }
  }
  if (len != std::strlen(name)) {
    return 0;
  }
  for (size_t i = 0; i < len; ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) !=
        std::toupper(static_cast<unsigned char>(name[i]))) {
      return 0;
    }
  }
  return 1;
}

int AtCmd_GetCmdType(const char* line) {
  if (line == nullptr || std::strlen(line) < 3) {
    return AT_CMD_NONE;
  }
  size_t end = line_end(line);
  if (end == std::string::npos) {
    return AT_CMD_NONE;
  }
  if (end >= 1 && line[end - 1] == '?') {
    return (end >= 2 && line[end - 2] == '=') ? AT_CMD_TEST : AT_CMD_QUERY;
  }
  return std::memchr(line, '=', end) != nullptr ? AT_CMD_SET : AT_CMD_EXECUTE;
}

int AtCmd_GetParaSum(const char* line) {
  if (line == nullptr) {
    return 0;
  }
  const char* eq = std::strchr(line, '=');
  if (eq == nullptr) {
    return 0;
  }
  int count = 0;
  for (const char* p = eq + 1; *p != '\0'; ++p) {
    if (is_line_end(*p)) {
      return count + 1;
    }
    if (*p == ',' && p[-1] != '\\') {
      ++count;
    }
  }
  return count;
}

int AtCmd_GetPara(int index, const char* params, void* dst, size_t capacity, int type) {
  if (params == nullptr || params[0] == '\0' || index < 1 || index > kMaxParams || dst == nullptr) {
    return 0;
  }
  // Parameter k starts after the (k-1)-th comma; the text ends at CR or LF.
  size_t end = std::strcspn(params, "\r\n");
  size_t start = 0;
  for (int k = 1; k < index; ++k) {
    const void* comma = std::memchr(params + start, ',', end - start);
    if (comma == nullptr) {
      return 0;
    }
    start = static_cast<size_t>(static_cast<const char*>(comma) - params) + 1;
  }
  const void* next = std::memchr(params + start, ',', end - start);
  size_t stop = next ? static_cast<size_t>(static_cast<const char*>(next) - params) : end;
  std::string p(params + start, stop - start);

  switch (type) {
    case 1: {
      if (p.size() > 3 || capacity < 1) {
        return 0;
      }
      uint32_t v = atoi_uint32(p.c_str());
      if (v >= 256) {
        return 0;
      }
      *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(v);
      return 1;
    }
    case 2: {
      if (p.size() > 5 || capacity < sizeof(uint16_t) || kiv::IsDigit(p.c_str()) != 1) {
        return 0;
      }
      uint32_t v = atoi_uint32(p.c_str());
      if (v >= 65536) {
        return 0;
      }
      uint16_t w = static_cast<uint16_t>(v);
      std::memcpy(dst, &w, sizeof w);
      return 1;
    }
    case 3: {
      if (p.size() > 10 || capacity < sizeof(uint32_t) || kiv::IsDigit(p.c_str()) != 1) {
        return 0;
      }
      uint32_t v = atoi_uint32(p.c_str());
      std::memcpy(dst, &v, sizeof v);
      return 1;
    }
    case 4:
      if (p.size() + 1 > capacity) {
        return 0;
      }
      std::memcpy(dst, p.c_str(), p.size() + 1);
      return 1;
    default:
      return 0;
  }
}

int AtCmd_CmpPara(char* text, const char* expected) {
  if (text == nullptr || expected == nullptr) {
    return 0;
  }
  if (kiv::program_profile() == kiv::Profile::Dtu) {
    for (char* p = text; *p != '\0'; ++p) {
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    }
    return (std::strlen(text) == std::strlen(expected) && strcasecmp(text, expected) == 0) ? 1 : 0;
  }
  return std::strcmp(text, expected) == 0 ? 1 : 0;
}

// ---- lock ------------------------------------------------------------------------

int Atcmd_Locked() {
  const std::string path = kiv::sys_path("/tmp/flock.lock");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return -1;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Atcmd_Unlock(int fd) {
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
  return 0;
}

// ---- dispatch --------------------------------------------------------------------

void atcmd_dispatch(AtCmdRequest* req) {
  if (req == nullptr) {
    return;
  }
  char work[kMaxText + 1];
  size_t len = strnlen(req->text, kMaxText);
  std::memcpy(work, req->text, len);
  work[len] = '\0';

  char line[kMaxText + 2];  // the longest line plus its CR and terminator
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = work[i];
    const bool last = (i + 1 == len);
    bool ends = false;
    if (c == ';' && n > 0 && line[n - 1] == '\\') {
      line[n - 1] = ';';  // an escaped semicolon belongs to the command
      ends = last;
    } else if (c == ';' || is_line_end(c) || last) {
      ends = true;
    } else {
      line[n++] = c;
    }
    if (ends && n > 0) {
      line[n++] = '\r';
      line[n] = '\0';
      run_line(line, n, req);
      n = 0;
    }
  }

  if (req->resp != nullptr && req->resp_size > 0) {
    size_t rlen = strnlen(req->resp, req->resp_size - 1);
    if (rlen >= 2 && req->resp[rlen - 1] == ';' && req->resp[rlen - 2] != '\\') {
      req->resp[rlen - 1] = '\0';
    }
  }
}

int AtCmd_CmdHandler_Normal(AtCmdRequest* req) {
  int fd = Atcmd_Locked();
  if (fd < 0) {
    return -1;
  }
  atcmd_dispatch(req);
  Atcmd_Unlock(fd);
  return 0;
}

// ---- threaded mode ---------------------------------------------------------------

int AtCmd_CmdHandler_Callback(const AtCmdRequest* req, AtCmdCallback cb, void* user) {
  if (req == nullptr) {
    return -1;
  }
  AtJob* job = new (std::nothrow) AtJob;
  if (job == nullptr) {
    return -1;
  }
  std::memcpy(&job->req, req, sizeof job->req);
  job->req.text[AT_TEXT_SIZE - 1] = '\0';
  job->cb = cb;
  job->user = user;

  std::lock_guard<std::mutex> lock(g_job_mutex);
  if (!worker_alive() && start_worker() != 0) {
    delete job;
    return -1;
  }
  if (kiv::listCreateOrInsert(&g_jobs, job) == nullptr) {
    delete job;
    return -1;
  }
  return 0;
}

void* Atcmd_CBCmdHandler_Thread(void*) {
  for (;;) {
    AtJob* job = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_job_mutex);
      if (g_jobs != nullptr) {
        job = static_cast<AtJob*>(g_jobs->data);
        kiv::list_remove(&g_jobs, g_jobs);
      }
    }
    if (job != nullptr) {
      AtCmd_CmdHandler_Normal(&job->req);
      if (job->cb != nullptr) {
        job->cb(&job->req, job->user);
      }
      delete job;
    }
    kiv::sleep_ms(kWorkerPollMs);
  }
  return nullptr;
}

// ---- built-in commands -------------------------------------------------------

int AtCmd_Handler_AT(AtCmdContext* ctx) {
  return atcmd_respond(ctx->type == AT_CMD_EXECUTE ? AT_OK : AT_ERR3, ctx);
}

int AtCmd_Handler_H(AtCmdContext* ctx) {
  if (!is_read_form(ctx)) {
    return atcmd_respond(AT_ERR3, ctx);
  }
  std::string answer = AT_OK;
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    if (answer.size() + 1024 >= AT_RESP_SIZE) {
      break;
    }
    if (e->hidden == 0 || ctx->source == AT_SOURCE_ATCLI) {
      answer.append(e->name).append("\r\n");
    }
  }
  return atcmd_respond(answer.c_str(), ctx);
}
