// Placeholder handlers: each refuses until its family is written.
#include "handlers.h"

int AtCmd_Handler_VER(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_MAC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_SN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CSQ(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CPIN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_IMEI(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_ICCID(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_MCCMNC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CNUM(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_SYSINFO(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CELLULAR(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_WEBU(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_UPTIME(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_WANINFO(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_4GINFO(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_LANINFO(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_WANN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_LANN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_TRAFFIC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_WIREDTRAFFIC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_NETSTATUS(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_BUILD(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_BDTIME(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_NETMODE(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_HDVER(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_HWVER(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
