// Handlers of the AT command table, by family. Each takes the command's
// context and returns 1 when it answered, 0 when the request had no
// response buffer.
#pragma once
#include "kiv/at.h"

// The query and execute forms, which read a setting or status.
inline bool is_read_form(const AtCmdContext* ctx) {
  return ctx->type == AT_CMD_QUERY || ctx->type == AT_CMD_EXECUTE;
}

// Engine built-ins (engine.cpp)
int AtCmd_Handler_AT(AtCmdContext* ctx);  // AT
int AtCmd_Handler_H(AtCmdContext* ctx);  // AT+H

// DTU settings (handlers_dtu.cpp)
int AtCmd_Handler_E(AtCmdContext* ctx);  // AT+E
int AtCmd_Handler_WKMOD(AtCmdContext* ctx);  // AT+WKMOD
int AtCmd_Handler_STMSG(AtCmdContext* ctx);  // AT+STMSG
int AtCmd_Handler_CMDPW(AtCmdContext* ctx);  // AT+CMDPW
int AtCmd_Handler_UART(AtCmdContext* ctx);  // AT+UART
int AtCmd_Handler_UARTFT(AtCmdContext* ctx);  // AT+UARTFT
int AtCmd_Handler_UARTFL(AtCmdContext* ctx);  // AT+UARTFL
int AtCmd_Handler_RFCEN(AtCmdContext* ctx);  // AT+RFCEN
int AtCmd_Handler_SOCKA(AtCmdContext* ctx);  // AT+SOCKA
int AtCmd_Handler_SOCKB(AtCmdContext* ctx);  // AT+SOCKB
int AtCmd_Handler_SOCKC(AtCmdContext* ctx);  // AT+SOCKC
int AtCmd_Handler_SOCKD(AtCmdContext* ctx);  // AT+SOCKD
int AtCmd_Handler_SOCKAEN(AtCmdContext* ctx);  // AT+SOCKAEN
int AtCmd_Handler_SOCKBEN(AtCmdContext* ctx);  // AT+SOCKBEN
int AtCmd_Handler_SOCKCEN(AtCmdContext* ctx);  // AT+SOCKCEN
int AtCmd_Handler_SOCKDEN(AtCmdContext* ctx);  // AT+SOCKDEN
int AtCmd_Handler_SOCKALK(AtCmdContext* ctx);  // AT+SOCKALK
int AtCmd_Handler_SOCKBLK(AtCmdContext* ctx);  // AT+SOCKBLK
int AtCmd_Handler_SOCKCLK(AtCmdContext* ctx);  // AT+SOCKCLK
int AtCmd_Handler_SOCKDLK(AtCmdContext* ctx);  // AT+SOCKDLK
int AtCmd_Handler_SOCKIND(AtCmdContext* ctx);  // AT+SOCKIND
int AtCmd_Handler_REGEN(AtCmdContext* ctx);  // AT+REGEN
int AtCmd_Handler_REGTP(AtCmdContext* ctx);  // AT+REGTP
int AtCmd_Handler_REGDT(AtCmdContext* ctx);  // AT+REGDT
int AtCmd_Handler_REGSND(AtCmdContext* ctx);  // AT+REGSND
int AtCmd_Handler_CLOUD(AtCmdContext* ctx);  // AT+CLOUD
int AtCmd_Handler_HEARTEN(AtCmdContext* ctx);  // AT+HEARTEN
int AtCmd_Handler_HEARTDT(AtCmdContext* ctx);  // AT+HEARTDT
int AtCmd_Handler_HEARTSND(AtCmdContext* ctx);  // AT+HEARTSND
int AtCmd_Handler_HEARTTM(AtCmdContext* ctx);  // AT+HEARTTM
int AtCmd_Handler_HTPTP(AtCmdContext* ctx);  // AT+HTPTP
int AtCmd_Handler_HTPURL(AtCmdContext* ctx);  // AT+HTPURL
int AtCmd_Handler_HTPSV(AtCmdContext* ctx);  // AT+HTPSV
int AtCmd_Handler_HTPHD(AtCmdContext* ctx);  // AT+HTPHD
int AtCmd_Handler_HTPTO(AtCmdContext* ctx);  // AT+HTPTO
int AtCmd_Handler_HTPFLT(AtCmdContext* ctx);  // AT+HTPFLT
int AtCmd_Handler_SOCKPIPE(AtCmdContext* ctx);  // AT+SOCKPIPE
int AtCmd_Handler_SOCKPIPEEN(AtCmdContext* ctx);  // AT+SOCKPIPEEN
int AtCmd_Handler_RSTIM(AtCmdContext* ctx);  // AT+RSTIM
int AtCmd_Handler_UARTMODE(AtCmdContext* ctx);  // AT+UARTMODE

// Device and network status (handlers_status.cpp)
int AtCmd_Handler_VER(AtCmdContext* ctx);  // AT+VER
int AtCmd_Handler_MAC(AtCmdContext* ctx);  // AT+MAC
int AtCmd_Handler_SN(AtCmdContext* ctx);  // AT+SN
int AtCmd_Handler_CSQ(AtCmdContext* ctx);  // AT+CSQ
int AtCmd_Handler_CPIN(AtCmdContext* ctx);  // AT+CPIN
int AtCmd_Handler_IMEI(AtCmdContext* ctx);  // AT+IMEI
int AtCmd_Handler_ICCID(AtCmdContext* ctx);  // AT+ICCID
int AtCmd_Handler_MCCMNC(AtCmdContext* ctx);  // AT+MCCMNC
int AtCmd_Handler_CNUM(AtCmdContext* ctx);  // AT+CNUM
int AtCmd_Handler_SYSINFO(AtCmdContext* ctx);  // AT+SYSINFO
int AtCmd_Handler_CELLULAR(AtCmdContext* ctx);  // AT+CELLULAR
int AtCmd_Handler_WEBU(AtCmdContext* ctx);  // AT+WEBU
int AtCmd_Handler_UPTIME(AtCmdContext* ctx);  // AT+UPTIME
int AtCmd_Handler_WANINFO(AtCmdContext* ctx);  // AT+WANINFO
int AtCmd_Handler_4GINFO(AtCmdContext* ctx);  // AT+4GINFO
int AtCmd_Handler_LANINFO(AtCmdContext* ctx);  // AT+LANINFO
int AtCmd_Handler_WANN(AtCmdContext* ctx);  // AT+WANN
int AtCmd_Handler_LANN(AtCmdContext* ctx);  // AT+LANN
int AtCmd_Handler_TRAFFIC(AtCmdContext* ctx);  // AT+TRAFFIC
int AtCmd_Handler_WIREDTRAFFIC(AtCmdContext* ctx);  // AT+WIREDTRAFFIC
int AtCmd_Handler_NETSTATUS(AtCmdContext* ctx);  // AT+NETSTATUS
int AtCmd_Handler_BUILD(AtCmdContext* ctx);  // AT+BUILD
int AtCmd_Handler_BDTIME(AtCmdContext* ctx);  // AT+BDTIME
int AtCmd_Handler_NETMODE(AtCmdContext* ctx);  // AT+NETMODE
int AtCmd_Handler_HDVER(AtCmdContext* ctx);  // AT+HDVER
int AtCmd_Handler_HWVER(AtCmdContext* ctx);  // AT+HWVER

// System settings, actions and factory tests (handlers_system.cpp)
int AtCmd_Handler_Z(AtCmdContext* ctx);  // AT+Z
int AtCmd_Handler_R(AtCmdContext* ctx);  // AT+R
int AtCmd_Handler_CLEAR(AtCmdContext* ctx);  // AT+CLEAR
int AtCmd_Handler_DI1CTL(AtCmdContext* ctx);  // AT+DI1CTL
int AtCmd_Handler_DO1CTL(AtCmdContext* ctx);  // AT+DO1CTL
int AtCmd_Handler_DI2CTL(AtCmdContext* ctx);  // AT+DI2CTL
int AtCmd_Handler_DO2CTL(AtCmdContext* ctx);  // AT+DO2CTL
int AtCmd_Handler_APN(AtCmdContext* ctx);  // AT+APN
int AtCmd_Handler_PLANG(AtCmdContext* ctx);  // AT+PLANG
int AtCmd_Handler_LAN(AtCmdContext* ctx);  // AT+LAN
int AtCmd_Handler_PING(AtCmdContext* ctx);  // AT+PING
int AtCmd_Handler_IPTCMD(AtCmdContext* ctx);  // AT+IPTCMD
int AtCmd_Handler_CMD(AtCmdContext* ctx);  // AT+LINUXCMD
int AtCmd_Handler_CMP(AtCmdContext* ctx);  // AT+LINUXCMP
int AtCmd_Handler_DHCPEN(AtCmdContext* ctx);  // AT+DHCPEN
int AtCmd_Handler_OWP(AtCmdContext* ctx);  // AT+OWP
int AtCmdHandlerWANGONET(AtCmdContext* ctx);  // AT+WANGONET
int AtCmdHandlerLTEGONET(AtCmdContext* ctx);  // AT+LTEGONET
int At_CmdHandler_USBTEST(AtCmdContext* ctx);  // AT+USBTEST
int AtCmdHandlerWAP(AtCmdContext* ctx);  // AT+WAP
int At_CmdHandler_SDTEST(AtCmdContext* ctx);  // AT+SDTEST
int At_CmdHandler_LANMAC(AtCmdContext* ctx);  // AT+LANMAC
int At_CmdHandler_WANMAC(AtCmdContext* ctx);  // AT+WANMAC
int At_CmdHandler_WIFIMAC(AtCmdContext* ctx);  // AT+WIFIMAC
int At_CmdHandler_RTCTIME(AtCmdContext* ctx);  // AT+RTCTIME
int At_CmdHandler_DIDOTEST1(AtCmdContext* ctx);  // AT+DIDOTEST1
int At_CmdHandler_DIDOTEST2(AtCmdContext* ctx);  // AT+DIDOTEST2
