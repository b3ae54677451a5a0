// Placeholder handlers: each refuses until its family is written.
#include "handlers.h"

int AtCmd_Handler_Z(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_R(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CLEAR(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_DI1CTL(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_DO1CTL(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_DI2CTL(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_DO2CTL(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_APN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_PLANG(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_LAN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_PING(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_IPTCMD(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CMD(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_CMP(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_DHCPEN(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmd_Handler_OWP(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmdHandlerWANGONET(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmdHandlerLTEGONET(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_USBTEST(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int AtCmdHandlerWAP(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_SDTEST(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_LANMAC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_WANMAC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_WIFIMAC(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_RTCTIME(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_DIDOTEST1(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
int At_CmdHandler_DIDOTEST2(AtCmdContext* ctx) { return atcmd_respond(AT_ERR3, ctx); }
