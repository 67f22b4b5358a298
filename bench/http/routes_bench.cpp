// One request of a route as the server runs it once the request is read: the router,
// the adapter's decoding, the handler and the encoded reply. Requests cycle over a few
// hundred signed-in players, as the load test's clients do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "http/adapters.h"
#include "http/router.h"
#include "support/fake_headers.h"
#include "support/shipped_engine.h"

namespace korvu::http {
namespace {

constexpr int kPlayers = 300;

struct Fixture {
  Fixture() {
    SetupRouter(router, api);
    for (int i = 0; i < kPlayers; ++i) {
      auth2::AuthReq sign_in;
      sign_in.set_gametype("KORVU");
      auto ret = api.Auth(testing::FakeHeaders(), sign_in);
      players.emplace_back(ret.user().uid(), "KORVU", ret.token());
    }
  }
  player::SlotTable slots{nullptr, [](int64_t) { return false; }};
  game::Api api{slots, testing::ShippedEngine()};
  Router router;
  std::vector<testing::FakeHeaders> players;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void RunRoute(benchmark::State& state, std::string_view path, std::string_view body) {
  Fixture& f = Shared();
  Response res;
  size_t i = 0;
  for (auto _ : state) {
    const Request req{"POST", path, f.players[i++ % f.players.size()], body, {}, {}};
    res.Reset();
    f.router.Handle(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
}

// SpinReq{bet = 1}
void BM_Spin(benchmark::State& state) {
  RunRoute(state, "/korvu/slot/spin", std::string_view("\x09\x00\x00\x00\x00\x00\x00\xf0\x3f", 9));
}
BENCHMARK(BM_Spin);

void BM_GetInfo(benchmark::State& state) { RunRoute(state, "/korvu/slot/getInfo", ""); }
BENCHMARK(BM_GetInfo);

void BM_Heart(benchmark::State& state) { RunRoute(state, "/korvu/slot/heart", ""); }
BENCHMARK(BM_Heart);

}  // namespace
}  // namespace korvu::http

BENCHMARK_MAIN();
