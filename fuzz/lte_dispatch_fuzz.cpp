// libFuzzer entry: the LTE manager's answer dispatch and the EC20 parsers
// over arbitrary module answers, the way the module link hands them over
// (raw copy, space-free copy). Status writes land in a private sandbox.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_sandbox.h"
#include "kiv/param.h"
#include "lte.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::fuzz::make_sandbox();  // parsers that report events start nothing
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
