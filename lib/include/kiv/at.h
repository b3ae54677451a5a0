// The AT command engine: one command set for the serial side, the network
// channels, SMS, the cloud and the shell.
//
// A caller hands the engine a request (command text, response buffer,
// capacity, source); the engine splits the text into command lines, looks
// each up in g_CommandTable and runs its handler. AtCmd_CmdHandler_Normal does
// that under the system-wide lock on /tmp/flock.lock, so only one request is
// carried out at a time across all processes; AtCmd_CmdHandler_Callback hands
// it to the process's worker thread and calls back when it is done.
#pragma once
#include <cstddef>
#include <cstdint>

// Who asks. The command-line tool sees the hidden commands in AT+H. The
// shell commands (AT+LINUXCMD, AT+LINUXCMP, AT+IPTCMD) are refused to the
// remote sources, network and SMS, while the command password in force is a
// shipped default (no kiv_dtu.basic.cmdpw of the user's own): that password
// is public. The serial line (physical access) and atcli keep them.
inline constexpr uint32_t AT_SOURCE_DAEMON = 0;   // the serial side, local callers
inline constexpr uint32_t AT_SOURCE_NETWORK = 1;  // a DTU network channel
inline constexpr uint32_t AT_SOURCE_SMS = 2;      // an SMS command
inline constexpr uint32_t AT_SOURCE_ATCLI = 3;

inline constexpr size_t AT_TEXT_SIZE = 1028;   // at most 1023 characters are used
inline constexpr size_t AT_RESP_SIZE = 16384;  // callers' response buffers and the shared answer text

struct AtCmdRequest {
  char text[AT_TEXT_SIZE];  // NUL-terminated, ends with CR LF
  char* resp;               // answers are appended to the text already here
  uint32_t resp_size;       // capacity of resp, terminator included
  uint32_t source;          // AT_SOURCE_*
};
static_assert(sizeof(void*) != 4 || sizeof(AtCmdRequest) == 1040, "request record on the 32-bit target");

// Command forms (AtCmd_GetCmdType).
enum AtCmdType : int {
  AT_CMD_NONE = 0,
  AT_CMD_SET = 1,      // AT+NAME=p1,p2,...
  AT_CMD_TEST = 2,     // AT+NAME=?
  AT_CMD_QUERY = 3,    // AT+NAME?
  AT_CMD_EXECUTE = 4,  // AT+NAME
};

struct AtCmdContext {
  char* params;        // after the first "=", up to and including the CR; null without "="
  int count;           // AtCmd_GetParaSum
  int type;            // AtCmdType
  char* resp;
  uint32_t resp_size;
  uint32_t source;
};

using AtCmdHandler = int (*)(AtCmdContext* ctx);

struct AtCmdEntry {
  const char* name;  // "AT+SOCKA"; the last row's name is null
  AtCmdHandler handler;
  const char* help;
  int hidden;  // 1: listed by AT+H only for AT_SOURCE_ATCLI
  // 1: the command's parameters or its answer hold a password, key or
  // credential; log lines show them masked (kiv::log_mask_secrets).
  int secret;
};

extern const AtCmdEntry g_CommandTable[];

// 1 when "AT+" + word (any letter case, exactly len characters) names a
// table row marked secret, else 0.
int AtCmd_IsSecretCommand(const char* word, size_t len);

// Answers every handler uses.
inline constexpr const char* AT_OK = "\r\nOK\r\n";
inline constexpr const char* AT_ERR1 = "\r\n+ERR:1\r\n";  // not an AT command
inline constexpr const char* AT_ERR2 = "\r\n+ERR:2\r\n";  // no such command
inline constexpr const char* AT_ERR3 = "\r\n+ERR:3\r\n";  // form not supported / value unreadable
inline constexpr const char* AT_ERR4 = "\r\n+ERR:4\r\n";  // wrong parameter count or value
inline constexpr const char* AT_NONE = "\r\n+NONE\r\n";

// Engine operations.
int AtCmd_CmdHandler_Normal(AtCmdRequest* req);
using AtCmdCallback = void (*)(AtCmdRequest* req, void* user);
int AtCmd_CmdHandler_Callback(const AtCmdRequest* req, AtCmdCallback cb, void* user);
void atcmd_dispatch(AtCmdRequest* req);
int Atcmd_Locked();
int Atcmd_Unlock(int fd);
void* Atcmd_CBCmdHandler_Thread(void* arg);

int AtCmd_MatchCmdName(const char* line, const char* name);
int AtCmd_GetCmdType(const char* line);
int AtCmd_GetParaSum(const char* line);
// Parameter index 1..25 of the parameter text; type 1 u8, 2 u16, 3 u32, 4 text.
int AtCmd_GetPara(int index, const char* params, void* dst, size_t capacity, int type);
// Case-sensitive compare; under kiv::Profile::Dtu the text is upper-cased in
// place first and the compare ignores case.
int AtCmd_CmpPara(char* text, const char* expected);

// Appends answer + ";" to the request's response buffer (cut at its
// capacity). 1 appended; 0 when the request has no response buffer.
int atcmd_respond(const char* answer, AtCmdContext* ctx);
// Formats an answer into the library's shared answer text (AT_RESP_SIZE
// bytes, cut there) and hands it to atcmd_respond.
int atcmd_respondf(AtCmdContext* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
