// atcli: runs one AT command line through the AT command engine and prints
// the answer.
//
//   atcli "AT+XXX?"            atcli "AT+XXX=para1,para2,..."
//   atcli -D "AT+XXX?"         the same
//
// Any other form prints the usage and the command list. The exit status is 0
// in every case.
#include <cstdio>
#include <cstring>
#include <vector>

#include "kiv/at.h"

namespace {

constexpr size_t kTextBytes = 1024;

void run(const char* command) {
  AtCmdRequest req{};
  std::snprintf(req.text, kTextBytes, "%s\r\n", command);
  std::vector<char> resp(AT_RESP_SIZE, '\0');
  req.resp = resp.data();
  req.resp_size = static_cast<uint32_t>(resp.size());
  req.source = AT_SOURCE_ATCLI;
  AtCmd_CmdHandler_Normal(&req);
  std::fputs(resp.data(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    run(argv[1]);
  } else if (argc == 3 && std::strcmp(argv[1], "-D") == 0) {
    run(argv[2]);
  } else {
    std::fputs("atcli parameter error", stdout);
    std::fputs("\r\natcli Usage:\n", stdout);
    std::fputs("    atcli [-D] \"AT+XXX?\" \n", stdout);
    std::fputs("    atcli [-D] \"AT+XXX=para1,para2,...\" \n", stdout);
    std::fputs("atcli Support:\n", stdout);
    run("at+h");
  }
  return 0;
}
