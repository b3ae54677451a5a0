// libFuzzer entry: the LTE manager's answer dispatch and the EC20 parsers
// over arbitrary module answers, the way the module link hands them over
// (raw copy, space-free copy). Status writes land in a private sandbox.
//
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -Ilib/include -Ilte \
//     fuzz/lte_dispatch_fuzz.cpp lte/dispatcher.cpp lte/module_info.cpp lte/module_link.cpp \
//     lte/health.cpp lte/apn.cpp lte/ec20/ec20.cpp lte/ec20/ec20_cmd_table.cpp \
//     -L<build>/lib -lkiv -Wl,-rpath,<build>/lib -o lte_dispatch_fuzz
//   ./lte_dispatch_fuzz -max_total_time=60 -max_len=1100
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "kiv/param.h"
#include "lte.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/kivltefuzzXXXXXX";
  if (::mkdtemp(tmpl) != nullptr) {
    ::setenv("KIV_ROOT", tmpl, 1);
    std::string tmp = std::string(tmpl) + "/tmp";
    ::mkdir(tmp.c_str(), 0755);
  }
  ::setenv("PATH", "/nonexistent", 1);  // parsers that report events start nothing
  kiv::lte::module_info_reset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size > 1023 ? 1023 : size);
  raw.resize(std::strlen(raw.c_str()));
  std::string work = raw;
  str_del_char(work.data(), ' ');
  work.resize(std::strlen(work.c_str()));
  kiv::lte::ModuleInfo mi{};
  mi.fd = -1;
  kiv::lte::dispatch_response(kiv::lte::kEc20Responses, work.c_str(), &mi, raw.c_str());
  char field[32];
  for (int n = 0; n < 20; ++n) {
    kiv::lte::get_field(n, work, field, sizeof(field));
  }
  (void)kiv::lte::count_fields(work);
  return 0;
}
