#pragma once

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <string>

#include "http_client.h"
#include "korvu_pb/auth2.pb.h"
#include "korvu_pb/slot.pb.h"

namespace korvu::e2e {

// A signed-in player: the headers its game requests carry.
struct Player {
  std::string uid;
  std::string token;
  std::vector<std::pair<std::string, std::string>> Headers(const std::string& gt = "KORVU") const {
    return {{"uid", uid}, {"gt", gt}, {"token", token}};
  }
};

// The model's money: whole billionths, computed here without the server's code. A bet the
// tests send (nine decimals at most, below 4e6 credits) is within a quarter billionth of its
// product with 1e9, so rounding that product gives its billionths exactly.
// The largest bet the server takes (the README's limits), one million credits.
inline constexpr int64_t kModelMaxBetNano = 1000000 * int64_t{1000000000};
inline int64_t ModelNanos(double credits) { return std::llround(credits * 1e9); }
// An amount as the protocol's double shows it: the double nearest to the exact decimal.
inline double ModelCredits(int64_t nanos) {
  const int64_t whole = nanos / 1000000000, frac = nanos % 1000000000;
  char text[48];
  std::snprintf(text, sizeof text, "%s%lld.%09lld", nanos < 0 ? "-" : "", static_cast<long long>(std::llabs(whole)),
                static_cast<long long>(std::llabs(frac)));
  return std::strtod(text, nullptr);
}

// The shipped pay table (the server's own copy of it is the tests' game files): the line
// pays by symbol and count, and the base bet they are divided by.
struct ModelPayTable {
  int64_t base_bet = 0;
  std::map<int64_t, std::map<int64_t, int64_t>> odds;
  static const ModelPayTable& Shipped() {
    static const ModelPayTable table = [] {
      ModelPayTable t;
      std::ifstream in(std::string(KORVU_SOURCE_DIR) + "/config/korvu/oddConf.json");
      const nlohmann::json j = nlohmann::json::parse(in);
      t.base_bet = j["baseBet"].get<int64_t>();
      for (const auto& [symbol, row] : j["odds"].items()) {
        for (const auto& [count, pay] : row.items()) t.odds[std::stoll(symbol)][std::stoll(count)] = pay.get<int64_t>();
      }
      return t;
    }();
    return table;
  }
  // A board image's line pay at `bet_nano`: every winning line's pay-table value (the symbol
  // on reel 1 of the line, its count) times its multiplier, summed, times the bet, over the
  // base bet, down to the billionth.
  int64_t LinePayNanos(const nlohmann::json& image, int64_t bet_nano) const {
    __extension__ typedef __int128 I128;
    I128 units = 0;
    if (!image["winCombo"].is_array()) return 0;
    for (const auto& line : image["winCombo"]) {
      const int64_t y = line["winPos"][0]["y"].get<int64_t>();
      const int64_t symbol = image["cards"][0][y].get<int64_t>();
      const auto row = odds.find(symbol);
      if (row == odds.end()) continue;
      const auto pay = row->second.find(line["count"].get<int64_t>());
      if (pay != row->second.end()) units += static_cast<I128>(pay->second) * line["mul"].get<int64_t>();
    }
    return static_cast<int64_t>(units * bet_nano / base_bet);
  }
};

// What the client can know of a player's account, kept in step with every reply: the two
// credit pools, the free spins left, pending purchases and the stored bet, in billionths.
// Every spin's cost follows from it, and every win from the spin's boards and the pay table;
// a server that lost, doubled or rounded money would drift away from it.
struct Account {
  // stored_bet: the bet of the last spin (a free game's stake); buy_bet: the bet the pending
  // purchases were bought at, which they keep whatever is spun meanwhile (as sent, and in
  // billionths).
  int64_t balance_nano = 100000 * int64_t{1000000000}, real_nano = 0, stored_bet_nano = 2000000000,
          buy_bet_nano = 0;
  double buy_bet = 0;
  int64_t fg = 0, pending = 0;
  int64_t CreditNano() const { return balance_nano + real_nano; }
};

// Plays one player over HTTP and keeps its Account. Methods never throw on a refusal;
// `problem` collects what did not match the model.
class Game {
 public:
  Game(HttpClient& c, Player p) : c_(c), p_(std::move(p)) {}
  const Player& player() const { return p_; }
  Account& account() { return a_; }
  // Everything that did not match so far, one line each; empty when all did.
  const std::string& problems() const { return problems_; }

  struct Spun {
    slot::SpinRet ret;
    nlohmann::json images;
    double cost = 0, win = 0;  // as doubles, for display
    int64_t cost_nano = 0, win_nano = 0;
    bool is_buy = false;
  };

  Spun Spin(double bet) {
    Spun s;
    slot::SpinReq req;
    req.set_bet(bet);
    if (!s.ret.ParseFromString(c_.Post("/korvu/slot/spin", req.SerializeAsString(), p_.Headers()).body)) {
      Problem("spin reply does not decode");
      return s;
    }
    const int64_t bet_nano = ModelNanos(bet);
    s.is_buy = a_.pending > 0 && bet_nano == a_.buy_bet_nano && a_.fg == 0;
    s.cost_nano = s.is_buy ? bet_nano * 100 : a_.fg > 0 ? 0 : bet_nano;
    s.cost = ModelCredits(s.cost_nano);
    const int64_t used = (a_.fg > 0 && !s.is_buy) ? a_.stored_bet_nano : bet_nano;
    if (!s.ret.err().empty()) {
      if (s.ret.err() != "server.bz" || s.cost_nano <= a_.real_nano || s.cost_nano <= a_.balance_nano) {
        Problem("spin refused: " + s.ret.err());
      }
      return s;
    }
    s.images = nlohmann::json::parse(s.ret.spinlist());
    // Every spin wins its boards' line pay at the bet it is played at.
    for (const auto& img : s.images["si"]) s.win_nano += ModelPayTable::Shipped().LinePayNanos(img, used);
    s.win = ModelCredits(s.win_nano);
    int64_t& pool = s.cost_nano <= a_.real_nano ? a_.real_nano : a_.balance_nano;
    pool += s.win_nano - s.cost_nano;
    a_.fg = s.ret.free();
    if (s.is_buy) --a_.pending;
    a_.stored_bet_nano = used;
    if (s.ret.bet() != static_cast<float>(ModelCredits(used))) Problem("spin played at another bet");
    if (s.ret.balance() != ModelCredits(a_.CreditNano())) {
      Problem("credit " + std::to_string(s.ret.balance()) + " expected " + std::to_string(ModelCredits(a_.CreditNano())));
      a_.balance_nano = ModelNanos(s.ret.balance()) - a_.real_nano;  // report each drift once
    }
    return s;
  }

  slot::BuyFreeRet Buy(double bet, int64_t count, double bonus = 100) {
    slot::BuyFreeReq req;
    req.set_bet(bet);
    req.set_count(count);
    req.set_buybonus(bonus);
    slot::BuyFreeRet r;
    if (!r.ParseFromString(c_.Post("/korvu/slot/buyFree", req.SerializeAsString(), p_.Headers()).body)) {
      Problem("purchase reply does not decode");
    }
    const int64_t bet_nano = ModelNanos(bet);
    __extension__ typedef __int128 I128;
    const I128 price = static_cast<I128>(count) * bet_nano * 100;
    if (bonus == 100 && bet_nano > 0 && bet_nano <= kModelMaxBetNano && count >= 1 && a_.fg == 0 &&
        (a_.pending == 0 || bet_nano == a_.buy_bet_nano) && (a_.real_nano >= price || a_.balance_nano >= price)) {
      a_.pending += count;
      a_.stored_bet_nano = a_.buy_bet_nano = bet_nano;
      a_.buy_bet = bet;
    }
    return r;
  }

  slot::GetInfoRet Info() {
    slot::GetInfoRet r;
    r.ParseFromString(c_.Post("/korvu/slot/getInfo", "", p_.Headers()).body);
    return r;
  }
  slot::GetFreeInfoRet FreeInfo() {
    slot::GetFreeInfoRet r;
    r.ParseFromString(c_.Post("/korvu/slot/getFreeInfo", "", p_.Headers()).body);
    return r;
  }
  // The pending purchase count as the server has it (a refused purchase reports it).
  int64_t PendingOnServer() { return Buy(1, 0).count(); }

  // Compares the server's account with the model; adds a problem when they differ.
  bool Check() {
    const slot::GetInfoRet info = Info();
    bool ok = true;
    if (info.balance() != ModelCredits(a_.CreditNano())) {
      Problem("final credit " + std::to_string(info.balance()) + " expected " +
              std::to_string(ModelCredits(a_.CreditNano())));
      ok = false;
    }
    if (info.freespcount() != a_.fg) {
      Problem("free spins left differ");
      ok = false;
    }
    if (PendingOnServer() != a_.pending) {
      Problem("pending purchases differ");
      ok = false;
    }
    return ok;
  }

  // Spins at `bet` until a spin awards a free game (at most `limit` spins).
  Spun SpinUntilAward(double bet, int limit = 20000) {
    for (int i = 0; i < limit; ++i) {
      Spun s = Spin(bet);
      if (s.ret.free() > 0) return s;
    }
    Problem("no free game in " + std::to_string(limit) + " spins");
    return {};
  }

 private:
  void Problem(const std::string& what) { problems_ += p_.uid + ": " + what + "\n"; }

  HttpClient& c_;
  Player p_;
  Account a_;
  std::string problems_;
};

// Signs in a new player with game type KORVU; an empty uid when the reply does not decode.
inline Player SignInPlayer(HttpClient& client) {
  auth2::AuthReq req;
  req.set_gametype("KORVU");
  auth2::AuthRet ret;
  if (!ret.ParseFromString(client.Post("/auth/auth", req.SerializeAsString()).body)) return {};
  return Player{ret.user().uid(), ret.token()};
}

}  // namespace korvu::e2e
