// The game-file loader and its validation, and the engine on whatever passes.
//
// The input is the three game files joined by NUL bytes (gameConf.json, oddConf.json,
// rtp_98.json; a missing part is an empty file). They are written to a directory of this
// process and loaded as start-up loads them. Tables that Validate passes must be
// playable: an engine is built on them and plays a purchase and a run of spins, free games
// included, on a fresh session, and every spin must settle into finite, non-negative
// amounts and a round document that reads back.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine/game_files.h"
#include "engine/round_driver.h"
#include "engine/xoshiro.h"
#include "fuzz/fuzz_support.h"
#include "player/slot.h"

namespace korvu::fuzz {
namespace {

std::string& Dir() {
  static std::string dir;
  return dir;
}

// A fixed sequence per input, so that a failing input fails again.
class SeededRandom final : public engine::IRandom {
 public:
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  double Float64(std::string_view) override { return gen_.Float64(); }
  int64_t Intn(int64_t n, std::string_view) override { return gen_.Intn(n); }

 private:
  engine::Xoshiro256 gen_;
};

void WriteFile(const std::string& name, std::string_view content) {
  std::ofstream out(Dir() + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// One spin as the spin handler plays it: the request from the session, then the session's
// round values stored from the reply.
void PlaySpin(const engine::Engine& engine, player::Session& s, engine::IRandom& random, bool purchase,
              double bet) {
  spin::SpinLogicReq in;
  in.set_bet(bet);
  in.set_fgcount(static_cast<int32_t>(s.fg_count));
  in.set_data(s.data);
  in.set_stype(purchase ? 2 : (s.fg_count > 0 ? 1 : 0));
  in.set_randomtype(2);
  engine::RoundStep step = engine::SpinLogicRealAxis(engine, engine::RoundOf(s), in, random);
  const spin::SpinLogicRet& out = step.ret;
  KORVU_FUZZ_CHECK(std::isfinite(out.win()) && out.win() >= 0, std::to_string(out.win()));
  KORVU_FUZZ_CHECK(out.fgcount() >= 0, std::to_string(out.fgcount()));
  KORVU_FUZZ_CHECK(IsJson(out.spinlist()), out.spinlist());
  engine::CustomData doc;
  const std::string fault = doc.UnmarshalJSON(out.data());
  KORVU_FUZZ_CHECK(fault.empty(), fault + "\n" + out.data());
  s.data = out.data();
  s.fg_count = out.fgcount();
  s.status = out.status();
  s.memo = std::move(step.memo);
}

}  // namespace
}  // namespace korvu::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvu::fuzz::QuietProcess();
  // The loader reports bad files on standard output; the fuzzer's own output is on
  // standard error.
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  char dir[] = "/tmp/korvu-fuzz-game-files-XXXXXX";
  if (::mkdtemp(dir) == nullptr) korvu::fuzz::Fail("cannot make a temporary directory");
  korvu::fuzz::Dir() = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(korvu::fuzz::Dir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvu;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  fuzz::WriteFile(std::string(engine::kGameConfFile), parts[0]);
  fuzz::WriteFile(std::string(engine::kOddConfFile), parts[1]);
  fuzz::WriteFile(engine::ReelSetFile(engine::kDefaultRtp), parts[2]);

  engine::GameTables tables = engine::LoadGameTables(fuzz::Dir());
  if (!engine::Validate(tables).empty()) return 0;

  // Passed: the engine must play these tables. The seed of the draws comes from the input.
  uint64_t seed = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;
  const engine::Engine engine(std::move(tables), seed);
  fuzz::SeededRandom random(seed);
  player::Session s = player::Session::Fresh("KORVU", "1", "");
  fuzz::PlaySpin(engine, s, random, /*purchase=*/true, 1);
  for (int spin = 0; spin < 40; ++spin) fuzz::PlaySpin(engine, s, random, false, 1);
  return 0;
}
