// Answer collection: every handler's answer goes through atcmd_respond.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kiv/at.h"

namespace {
// The library's shared answer text. Handlers run one at a time under the
// system-wide lock; the mutex also keeps handlers called outside it (the
// cloud agent's direct dispatch) from interleaving within one process.
char g_answer[AT_RESP_SIZE];
std::mutex g_answer_mutex;
}  // namespace

int atcmd_respond(const char* answer, AtCmdContext* ctx) {
  if (ctx == nullptr || ctx->resp == nullptr || ctx->resp_size == 0) {
    return 0;
  }
  size_t used = strnlen(ctx->resp, ctx->resp_size - 1);
  size_t room = ctx->resp_size - 1 - used;
  size_t alen = answer ? strlen(answer) : 0;
  size_t n = alen < room ? alen : room;
  if (n > 0) {
    memcpy(ctx->resp + used, answer, n);
  }
  used += n;
  if (used < ctx->resp_size - 1) {
    ctx->resp[used++] = ';';
  }
  ctx->resp[used] = '\0';
  return 1;
}

int atcmd_respondf(AtCmdContext* ctx, const char* fmt, ...) {
  std::lock_guard<std::mutex> lock(g_answer_mutex);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_answer, sizeof g_answer, fmt, ap);
  va_end(ap);
  return atcmd_respond(g_answer, ctx);
}
