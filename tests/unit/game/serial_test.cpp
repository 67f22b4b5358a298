// One player's requests never settle from the same state: a witness store sees every load and
// save, and each save must start from the state the previous save left.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/api.h"
#include "support/fake_headers.h"
#include "support/shipped_engine.h"

namespace korvu::game {
namespace {

using testing::FakeHeaders;

// What a settled request changes, as a fingerprint of the whole stored value.
std::string Fingerprint(const player::Session& s) { return player::EncodeSession(s); }

// Passes everything to the memory store and checks the chain of saves: the value a request
// loaded must be the value the last save stored. Two requests that loaded the same state and
// both saved (a lost update) break the chain, whatever counters they keep.
class WitnessStore final : public player::SessionStore {
 public:
  explicit WitnessStore(player::SlotTable& slots) : inner_(slots) {}
  Result NextUid(int64_t& uid) override { return inner_.NextUid(uid); }
  // The witness's lock is never held across a call into the store, which takes the player's
  // own lock: holding both in two orders would be a lock-order inversion of the test's making.
  Result Create(const player::Session& fresh) override {
    {
      std::lock_guard lock(mu_);
      last_saved_ = Fingerprint(fresh);
    }
    return inner_.Create(fresh);
  }
  Loaded Load(std::string_view gt, std::string_view uid, std::string_view token,
              std::string_view receipt_key = {}) override {
    Loaded l = inner_.Load(gt, uid, token, receipt_key);
    std::this_thread::yield();  // widens the window in which an unserialised request would slip in
    if (l.result == Result::kOk) l.hold = std::make_unique<Seen>(std::move(l.hold), Fingerprint(l.value));
    return l;
  }
  Result Save(Hold& hold, player::Session& value, const Receipt* receipt = nullptr) override {
    auto& seen = static_cast<Seen&>(hold);
    {
      std::lock_guard lock(mu_);
      ++saves_;
      if (seen.loaded != last_saved_) ++broken_;
    }
    const Result r = inner_.Save(*seen.inner, value, receipt);
    std::lock_guard lock(mu_);
    seen.loaded = last_saved_ = Fingerprint(value);  // a further save of this hold follows on
    return r;
  }
  int64_t LiveSessions() override { return inner_.LiveSessions(); }

  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }
  int broken() {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  struct Seen final : Hold {
    Seen(std::unique_ptr<Hold> h, std::string f) : inner(std::move(h)), loaded(std::move(f)) {}
    std::unique_ptr<Hold> inner;
    std::string loaded;
  };
  player::MemoryStore inner_;
  std::mutex mu_;
  std::string last_saved_;
  int saves_ = 0, broken_ = 0;
};

// Eight threads play one player's spins and purchases at once; every save follows on from
// the one before it.
TEST(Serial, OnePlayersConcurrentRequestsSettleOneAfterAnother) {
  player::SlotTable slots;
  WitnessStore store(slots);
  Api api(store, testing::ShippedEngine());
  auth2::AuthReq sign_in;
  sign_in.set_gametype("KORVU");
  const auth2::AuthRet who = api.Auth(FakeHeaders(), sign_in);
  const auto h = FakeHeaders(who.user().uid(), "KORVU", who.token());

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 50 == t) {
          slot::BuyFreeReq buy;
          buy.set_bet(1);
          buy.set_count(1);
          buy.set_buybonus(100);
          api.BuyFree(h, buy);
        } else {
          slot::SpinReq spin;
          spin.set_bet(1);
          api.Spin(h, spin);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(store.saves(), 1000);
  EXPECT_EQ(store.broken(), 0) << "saves that started from a state another save had replaced";
}

}  // namespace
}  // namespace korvu::game
