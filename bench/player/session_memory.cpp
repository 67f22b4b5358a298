// Prints the resident memory that N idle sessions take, as sign-in leaves them (a session
// with its token), per session. Usage: korvu-session-memory [N=1000000]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "game/token.h"
#include "player/slot_table.h"

namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  korvu::player::SlotTable table(nullptr, [](int64_t) { return false; });
  table.GetSlot("KORVU", "warm-up");  // starts the sweeper thread before measuring
  const long before = ResidentBytes();
  for (long i = 0; i < n; ++i) {
    auto s = table.GetSlot("KORVU", std::to_string(100001 + i));
    s->Token.Set(korvu::game::NewToken());
  }
  const long after = ResidentBytes();
  std::printf("sessions: %ld\nresident: %.1f MiB\nper session: %.0f bytes\n", n,
              (after - before) / 1048576.0, static_cast<double>(after - before) / n);
  return 0;
}
