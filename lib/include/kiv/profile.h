// The program a process is. A few library operations behave the way one
// program defines them (the DTU daemon's typed read, the LTE manager's
// atoi_uint32, the cloud agent's configuration and queue operations); the
// program selects its variant once at start with set_program_profile().
#pragma once

namespace kiv {

enum class Profile { Standard, Dtu, Lte, Cloud };

void set_program_profile(Profile p);
Profile program_profile();

}  // namespace kiv
