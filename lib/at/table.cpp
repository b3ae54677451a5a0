// The AT command table: command names in lookup order, their handlers,
// whether AT+H lists them only for the command-line tool, and whether their
// values are secrets that no log line shows.
#include <cctype>
#include <cstring>

#include "handlers.h"

// Columns: name, handler, help, hidden, and where it is 1 the secret mark.
// clang-format off
const AtCmdEntry g_CommandTable[] = {
    {"AT", AtCmd_Handler_AT, "Attention: answers OK", 0},
    {"AT+H", AtCmd_Handler_H, "Lists the commands", 0},
    {"AT+E", AtCmd_Handler_E, "Echo of the serial AT mode", 0},
    {"AT+Z", AtCmd_Handler_Z, "Restarts the DTU service", 0},
    {"AT+R", AtCmd_Handler_R, "Restarts the device", 0},
    {"AT+REBOOT", AtCmd_Handler_R, "Restarts the device", 0},
    {"AT+WKMOD", AtCmd_Handler_WKMOD, "Work mode", 0},
    {"AT+STMSG", AtCmd_Handler_STMSG, "Start-up message", 0},
    {"AT+CLEAR", AtCmd_Handler_CLEAR, "Restores the factory settings", 0},
    {"AT+VER", AtCmd_Handler_VER, "Firmware version", 0},
    {"AT+CMDPW", AtCmd_Handler_CMDPW, "Command password", 0, 1},
    {"AT+MAC", AtCmd_Handler_MAC, "MAC address", 0},
    {"AT+UART", AtCmd_Handler_UART, "Serial line parameters", 0},
    {"AT+UARTFT", AtCmd_Handler_UARTFT, "Serial packing time", 0},
    {"AT+UARTFL", AtCmd_Handler_UARTFL, "Serial packing length", 0},
    {"AT+RFCEN", AtCmd_Handler_RFCEN, "Remote serial setting", 0},
    {"AT+SOCKA", AtCmd_Handler_SOCKA, "Socket A protocol, server and port", 0},
    {"AT+SOCKB", AtCmd_Handler_SOCKB, "Socket B protocol, server and port", 0},
    {"AT+SOCKC", AtCmd_Handler_SOCKC, "Socket C protocol, server and port", 0},
    {"AT+SOCKD", AtCmd_Handler_SOCKD, "Socket D protocol, server and port", 0},
    {"AT+SOCKAEN", AtCmd_Handler_SOCKAEN, "Socket A enable", 0},
    {"AT+SOCKBEN", AtCmd_Handler_SOCKBEN, "Socket B enable", 0},
    {"AT+SOCKCEN", AtCmd_Handler_SOCKCEN, "Socket C enable", 0},
    {"AT+SOCKDEN", AtCmd_Handler_SOCKDEN, "Socket D enable", 0},
    {"AT+SOCKALK", AtCmd_Handler_SOCKALK, "Socket A link state", 0},
    {"AT+SOCKBLK", AtCmd_Handler_SOCKBLK, "Socket B link state", 0},
    {"AT+SOCKCLK", AtCmd_Handler_SOCKCLK, "Socket C link state", 0},
    {"AT+SOCKDLK", AtCmd_Handler_SOCKDLK, "Socket D link state", 0},
    {"AT+SOCKIND", AtCmd_Handler_SOCKIND, "Socket link indication", 0},
    {"AT+DI1CTL", AtCmd_Handler_DI1CTL, "Digital input 1", 1},
    {"AT+DO1CTL", AtCmd_Handler_DO1CTL, "Digital output 1", 1},
    {"AT+DI2CTL", AtCmd_Handler_DI2CTL, "Digital input 2", 1},
    {"AT+DO2CTL", AtCmd_Handler_DO2CTL, "Digital output 2", 1},
    {"AT+REGEN", AtCmd_Handler_REGEN, "Registration packet enable", 0},
    {"AT+REGTP", AtCmd_Handler_REGTP, "Registration packet type", 0},
    {"AT+REGDT", AtCmd_Handler_REGDT, "Registration packet data", 0},
    {"AT+REGSND", AtCmd_Handler_REGSND, "Registration packet sending", 0},
    {"AT+CLOUD", AtCmd_Handler_CLOUD, "Cloud identifier and password", 0, 1},
    {"AT+HEARTEN", AtCmd_Handler_HEARTEN, "Heartbeat enable", 0},
    {"AT+HEARTDT", AtCmd_Handler_HEARTDT, "Heartbeat data", 0},
    {"AT+HEARTSND", AtCmd_Handler_HEARTSND, "Heartbeat direction", 0},
    {"AT+HEARTTM", AtCmd_Handler_HEARTTM, "Heartbeat period", 0},
    {"AT+HTPTP", AtCmd_Handler_HTPTP, "HTTP request method", 0},
    {"AT+HTPURL", AtCmd_Handler_HTPURL, "HTTP URL", 0},
    {"AT+HTPSV", AtCmd_Handler_HTPSV, "HTTP server and port", 0},
    {"AT+HTPHD", AtCmd_Handler_HTPHD, "HTTP request head", 0},
    {"AT+HTPTO", AtCmd_Handler_HTPTO, "HTTP time-out", 0},
    {"AT+HTPFLT", AtCmd_Handler_HTPFLT, "HTTP answer filter", 0},
    {"AT+SOCKPIPE", AtCmd_Handler_SOCKPIPE, "Socket pipe ends", 0},
    {"AT+SOCKPIPEEN", AtCmd_Handler_SOCKPIPEEN, "Socket pipe enable", 0},
    {"AT+APN", AtCmd_Handler_APN, "Access point name", 0, 1},
    {"AT+SN", AtCmd_Handler_SN, "Serial number", 0},
    {"AT+CSQ", AtCmd_Handler_CSQ, "Signal quality", 0},
    {"AT+CPIN", AtCmd_Handler_CPIN, "SIM state", 0},
    {"AT+IMEI", AtCmd_Handler_IMEI, "Module IMEI", 0},
    {"AT+ICCID", AtCmd_Handler_ICCID, "SIM ICCID", 0},
    {"AT+MCCMNC", AtCmd_Handler_MCCMNC, "Operator code", 0},
    {"AT+CNUM", AtCmd_Handler_CNUM, "Own number", 0},
    {"AT+SYSINFO", AtCmd_Handler_SYSINFO, "Network system information", 0},
    {"AT+CELLULAR", AtCmd_Handler_CELLULAR, "Cellular information", 0},
    {"AT+WEBU", AtCmd_Handler_WEBU, "Web user and password", 0, 1},
    {"AT+PLANG", AtCmd_Handler_PLANG, "Web interface language", 0},
    {"AT+UPTIME", AtCmd_Handler_UPTIME, "Time since start", 0},
    {"AT+WANINFO", AtCmd_Handler_WANINFO, "WAN addresses", 0},
    {"AT+4GINFO", AtCmd_Handler_4GINFO, "Cellular interface addresses", 0},
    {"AT+LANINFO", AtCmd_Handler_LANINFO, "LAN addresses", 0},
    {"AT+WANN", AtCmd_Handler_WANN, "WAN settings", 0},
    {"AT+LANN", AtCmd_Handler_LANN, "LAN settings", 0},
    {"AT+LAN", AtCmd_Handler_LAN, "LAN address and mask", 0},
    {"AT+PING", AtCmd_Handler_PING, "Ping a host", 0},
    {"AT+TRAFFIC", AtCmd_Handler_TRAFFIC, "Cellular traffic", 0},
    {"AT+WIREDTRAFFIC", AtCmd_Handler_WIREDTRAFFIC, "Wired traffic", 0},
    {"AT+NETSTATUS", AtCmd_Handler_NETSTATUS, "Network state", 0},
    {"AT+BUILD", AtCmd_Handler_BUILD, "Build time", 0},
    {"AT+IPTCMD", AtCmd_Handler_IPTCMD, "Firewall command", 0},
    {"AT+RSTIM", AtCmd_Handler_RSTIM, "No-data restart time", 0},
    {"AT+LINUXCMD", AtCmd_Handler_CMD, "Runs a command line", 0},
    {"AT+LINUXCMP", AtCmd_Handler_CMP, "Runs a command line and answers its output", 0},
    {"AT+BDTIME", AtCmd_Handler_BDTIME, "Build date", 0},
    {"AT+DHCPEN", AtCmd_Handler_DHCPEN, "LAN DHCP server", 0},
    {"AT+OWP", AtCmd_Handler_OWP, "Web tunnel", 1},
    {"AT+NETMODE", AtCmd_Handler_NETMODE, "Network mode", 0},
    {"AT+HDVER", AtCmd_Handler_HDVER, "Hardware version", 0},
    {"AT+HWVER", AtCmd_Handler_HWVER, "Hardware version", 0},
    {"AT+UARTMODE", AtCmd_Handler_UARTMODE, "Serial interface RS-485 or RS-232", 0},
    {"AT+WANGONET", AtCmdHandlerWANGONET, "Factory test: WAN reaches the network", 1},
    {"AT+LTEGONET", AtCmdHandlerLTEGONET, "Factory test: cellular link reaches the network", 1},
    {"AT+USBTEST", At_CmdHandler_USBTEST, "Factory test: USB", 1},
    {"AT+WAP", AtCmdHandlerWAP, "Factory test: Wi-Fi access point", 1, 1},
    {"AT+SDTEST", At_CmdHandler_SDTEST, "Factory test: SD card", 1},
    {"AT+LANMAC", At_CmdHandler_LANMAC, "Factory: LAN MAC address", 1},
    {"AT+WANMAC", At_CmdHandler_WANMAC, "Factory: WAN MAC address", 1},
    {"AT+WIFIMAC", At_CmdHandler_WIFIMAC, "Factory: Wi-Fi MAC address", 1},
    {"AT+RTCTIME", At_CmdHandler_RTCTIME, "Factory test: real-time clock", 1},
    {"AT+DIDOTEST1", At_CmdHandler_DIDOTEST1, "Factory test: input 1 and output 1", 1},
    {"AT+DIDOTEST2", At_CmdHandler_DIDOTEST2, "Factory test: input 2 and output 2", 1},
    {nullptr, nullptr, nullptr, 0},
};
// clang-format on

int AtCmd_IsSecretCommand(const char* word, size_t len) {
  // word holds the command name after its first three characters and need not be terminated. Only
  // len characters of it are read.
  if (word == nullptr) {
    return 0;
  }
  // The walk stops at the closing row whose name is null. Rows that list only four values leave
  // secret at zero, so only the rows marked 1 (AT+CMDPW, AT+CLOUD, AT+APN, AT+WEBU and AT+WAP) can
  // match.
  for (const AtCmdEntry* e = g_CommandTable; e->name != nullptr; ++e) {
    // Requiring the name to be exactly len + 3 long makes this a whole-name match, not a prefix
    // match. For "apn" with len 3, only six-character names qualify, so "AT+APN" can match. The
    // first three characters of the table name are never compared.
    if (e->secret == 0 || std::strlen(e->name) != len + 3) {
      continue;
    }
    size_t i = 0;
    // Each character of word is upper-cased before it is compared with the name from the name's
    // fourth character on. So "webu" and "WeBu" both match "AT+WEBU", while table names are
    // compared as written.
    while (i < len && std::toupper(static_cast<unsigned char>(word[i])) == e->name[i + 3]) {
      ++i;
    }
    // Reaching len means every character matched. With len 0, only a three-character name could
    // match, and no row has one, so the result is 0.
    if (i == len) {
      return 1;
    }
  }
  return 0;
}
