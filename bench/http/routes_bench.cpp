// One request of a route as the server runs it once the request is read: the router,
// the adapter's decoding, the handler and the encoded reply. Requests cycle over a few
// hundred signed-in players, as the load test's clients do.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "http/adapters.h"
#include "http/router.h"
#include "support/fake_headers.h"
#include "support/shipped_engine.h"

// Every heap allocation of the process is counted, so that each route reports how many it
// makes per request in steady state (the goal is none).
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free by design; GCC's check cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
  // One round over every player first, so that what is counted is the steady state.
  for (size_t w = 0; w < f.players.size(); ++w) {
    const Request req{"POST", path, f.players[i++ % f.players.size()], body, {}, {}};
    res.Reset();
    f.router.Handle(req, res);
  }
  const uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    const Request req{"POST", path, f.players[i++ % f.players.size()], body, {}, {}};
    res.Reset();
    f.router.Handle(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
  const uint64_t allocations = g_allocations.load(std::memory_order_relaxed) - allocations_before;
  state.counters["allocs_per_request"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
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
