#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "http_client.h"
#include "korvu_pb/auth2.pb.h"
#include "korvu_pb/slot.pb.h"
#include "util/float.h"

namespace korvu::e2e {

// A signed-in player: the headers its game requests carry.
struct Player {
  std::string uid;
  std::string token;
  std::vector<std::pair<std::string, std::string>> Headers(const std::string& gt = "KORVU") const {
    return {{"uid", uid}, {"gt", gt}, {"token", token}};
  }
};

// What the client can know of a player's account, kept in step with every reply: the two
// credit pools, the free spins left, pending purchases and the stored bet. Every spin's
// cost follows from it, and every win from the spin's images; a server that lost or
// doubled money would drift away from it.
struct Account {
  // stored_bet: the bet of the last spin (a free game's stake); buy_bet: the bet the pending
  // purchases were bought at, which they keep whatever is spun meanwhile.
  double balance = 100000, real = 0, stored_bet = 2, buy_bet = 0;
  int64_t fg = 0, pending = 0;
  double Credit() const { return balance + real; }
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
    double cost = 0, win = 0;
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
    s.is_buy = a_.pending > 0 && bet == a_.buy_bet && a_.fg == 0;
    s.cost = s.is_buy ? util::RoundToBillionth(bet * 100) : a_.fg > 0 ? 0 : bet;
    const double used = (a_.fg > 0 && !s.is_buy) ? a_.stored_bet : bet;
    if (!s.ret.err().empty()) {
      if (s.ret.err() != "server.bz" || s.cost <= a_.real || s.cost <= a_.balance) {
        Problem("spin refused: " + s.ret.err());
      }
      return s;
    }
    s.images = nlohmann::json::parse(s.ret.spinlist());
    // A free spin wins its board's line pay; any other spin its total, scatter pay included.
    for (const auto& img : s.images["si"]) s.win += img[a_.fg > 0 ? "winGold" : "totalWinGold"].get<double>();
    double& pool = s.cost <= a_.real ? a_.real : a_.balance;
    pool = util::RoundToBillionth(pool + (s.win - s.cost));
    a_.fg = s.ret.free();
    if (s.is_buy) --a_.pending;
    a_.stored_bet = used;
    if (s.ret.bet() != static_cast<float>(used)) Problem("spin played at another bet");
    if (std::fabs(s.ret.balance() - a_.Credit()) > 1e-6) {
      Problem("credit " + std::to_string(s.ret.balance()) + " expected " + std::to_string(a_.Credit()));
      a_.balance = s.ret.balance() - a_.real;  // report each drift once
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
    const double price = static_cast<double>(count) * bet * 100;
    if (bonus == 100 && bet > 0 && count >= 1 && a_.fg == 0 && (a_.pending == 0 || bet == a_.buy_bet) &&
        (a_.real >= price || a_.balance >= price)) {
      a_.pending += count;
      a_.stored_bet = a_.buy_bet = bet;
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
    if (std::fabs(info.balance() - a_.Credit()) > 1e-6) {
      Problem("final credit " + std::to_string(info.balance()) + " expected " + std::to_string(a_.Credit()));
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
