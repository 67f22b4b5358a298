#pragma once
// The money model of the three-instance test: what a player's account holds as far as the
// client can know it, and every account two requests sent at once can leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvu_pb/slot.pb.h"
#include "server_fixture.h"

namespace korvu::e2e::multi_instance {

using Clock = std::chrono::steady_clock;

// What a player's account holds, as far as the client can know it.
struct Account {
  double credit = 100000;
  int64_t fg = 0;       // free spins left
  int64_t pending = 0;  // purchases bought and not yet paid
  double bet = 2;       // the stored bet: a free game is played at it (a new session's is 2)
  double buy_bet = 0;   // the bet the pending purchases were bought at
  // What the verified requests cost and won; `unknown` is the net of requests whose outcome
  // no reply showed. Always credit == 100000 - costs + wins + unknown.
  double costs = 0, wins = 0, unknown = 0;
  // What was played, for the report and to see that the run reached bought features.
  int64_t paid = 0, bought = 0, free = 0, purchases = 0, conflict_refusals = 0;
};

// Whether two accounts hold the same money and game state.
inline bool Same(const Account& a, const Account& b) {
  return std::fabs(a.credit - b.credit) <= 1e-6 && a.fg == b.fg && a.pending == b.pending &&
         a.bet == b.bet && (a.pending == 0 || a.buy_bet == b.buy_bet);
}

// Whether the model's account is the one read back from the server, which shows everything
// but the pending purchases' bet.
inline bool SameAsStored(const Account& model, const Account& stored) {
  return std::fabs(model.credit - stored.credit) <= 1e-6 && model.fg == stored.fg &&
         model.pending == stored.pending && model.bet == stored.bet;
}

inline std::string Describe(const Account& a) {
  std::ostringstream s;
  s.precision(12);
  s << "credit " << a.credit << ", free spins " << a.fg << ", pending " << a.pending << " at "
    << a.buy_bet << ", bet " << a.bet;
  return s.str();
}

// A purchase of one feature at `bet`, by the rules: only while no free game runs, and either
// nothing is pending or it was bought at the same bet (the credit always covers it here).
inline bool PurchaseAllowed(const Account& a, double bet) {
  return a.fg == 0 && (a.pending == 0 || a.buy_bet == bet);
}

inline void ApplyPurchase(Account& a, double bet) {
  ++a.pending;
  a.buy_bet = a.bet = bet;
  ++a.purchases;
}

enum class Route { kSpin, kBuy, kInfo };

struct Request {
  Route route = Route::kSpin;
  double bet = 0;
};

inline std::string Describe(const Request& q) {
  std::ostringstream s;
  s << (q.route == Route::kSpin ? "spin" : q.route == Route::kBuy ? "purchase" : "getInfo");
  if (q.route != Route::kInfo) s << " at " << q.bet;
  return s.str();
}

// The outcome of one request as the client saw it.
struct Reply {
  bool answered = false;  // status 200; otherwise the outcome is unknown
  std::string failure;    // why it was not answered
  Clock::time_point at;   // when the reply (or the failure) came
  bool decoded = false;
  slot::SpinRet spin;
  double line_wins = 0, total_wins = 0;  // sums of the images' winGold and totalWinGold
  slot::BuyFreeRet buy;
  slot::GetInfoRet info;
};

inline Reply Send(HttpClient& c, const Player& p, const Request& q) {
  Reply r;
  HttpReply http;
  try {
    if (q.route == Route::kSpin) {
      slot::SpinReq req;
      req.set_bet(q.bet);
      http = c.Post("/korvu/slot/spin", req.SerializeAsString(), p.Headers());
    } else if (q.route == Route::kBuy) {
      slot::BuyFreeReq req;
      req.set_bet(q.bet);
      req.set_count(1);
      req.set_buybonus(100);
      http = c.Post("/korvu/slot/buyFree", req.SerializeAsString(), p.Headers());
    } else {
      http = c.Post("/korvu/slot/getInfo", slot::GetInfoReq().SerializeAsString(), p.Headers());
    }
  } catch (const std::exception& e) {
    r.at = Clock::now();
    r.failure = e.what();
    return r;
  }
  r.at = Clock::now();
  if (http.status != 200) {
    r.failure = "status " + std::to_string(http.status);
    return r;
  }
  r.answered = true;
  if (q.route == Route::kSpin) {
    r.decoded = r.spin.ParseFromString(http.body);
    if (r.decoded && r.spin.err().empty()) {
      try {
        const nlohmann::json images = nlohmann::json::parse(r.spin.spinlist());
        for (const auto& img : images.at("si")) {
          r.line_wins += img.at("winGold").get<double>();
          r.total_wins += img.at("totalWinGold").get<double>();
        }
      } catch (const std::exception&) {
        r.decoded = false;
      }
    }
  } else if (q.route == Route::kBuy) {
    r.decoded = r.buy.ParseFromString(http.body);
  } else {
    r.decoded = r.info.ParseFromString(http.body);
  }
  return r;
}

// Settles one answered request on `a`: true when `r` is what a server holding `a` answers,
// with the account after it in `next`; otherwise `why` says what differs.
//   spin: a spin at the pending purchase's bet while no free game runs pays 100 x that bet
//     and plays the bought feature (which starts a free game); a spin during a free game is
//     free, played at the free game's bet and counts it down by one; any other spin costs
//     its bet. A free spin wins its images' winGold, any other its images' totalWinGold.
//   purchase: accepted by the rules (PurchaseAllowed) or refused, changing nothing, in which
//     case the reply shows the session's bet and pending count. A purchase the rules allow
//     may still be refused: when another instance saved the player first, it is not stored.
//   getInfo: shows the account, changing nothing.
inline bool Step(const Account& a, const Request& q, const Reply& r, Account& next, std::string& why) {
  next = a;
  std::ostringstream s;
  s.precision(12);
  if (!r.decoded) {
    why = Describe(q) + ": the reply does not decode";
    return false;
  }
  if (q.route == Route::kSpin) {
    if (!r.spin.err().empty()) {
      why = Describe(q) + ": refused with " + r.spin.err();
      return false;
    }
    const bool bought = a.pending > 0 && q.bet == a.buy_bet && a.fg == 0;
    const bool free = !bought && a.fg > 0;
    const double cost = bought ? q.bet * 100 : free ? 0 : q.bet;
    const double win = free ? r.line_wins : r.total_wins;
    const double played_at = free ? a.bet : q.bet;
    next.credit = a.credit - cost + win;
    next.costs += cost;
    next.wins += win;
    next.fg = r.spin.free();
    next.bet = played_at;
    if (bought) --next.pending;
    ++(bought ? next.bought : free ? next.free : next.paid);
    if (std::fabs(r.spin.balance() - next.credit) > 1e-6) {
      s << Describe(q) << ": credit " << r.spin.balance() << ", expected " << next.credit;
    } else if (r.spin.bet() != static_cast<float>(played_at)) {
      s << Describe(q) << ": played at " << r.spin.bet() << ", expected " << played_at;
    } else if (free && r.spin.free() != a.fg - 1) {
      s << Describe(q) << ": a free spin left " << r.spin.free() << " free spins of " << a.fg;
    } else if (bought && r.spin.free() <= 0) {
      s << Describe(q) << ": the bought feature started no free game";
    } else if (r.spin.free() < 0) {
      s << Describe(q) << ": " << r.spin.free() << " free spins left";
    }
  } else if (q.route == Route::kBuy) {
    const bool allowed = PurchaseAllowed(a, q.bet);
    if (r.buy.buybonus() != 100) {
      s << Describe(q) << ": the player was not found";
    } else if (allowed && r.buy.bet() == q.bet && r.buy.count() == a.pending + 1) {
      ApplyPurchase(next, q.bet);
    } else if (r.buy.bet() == a.bet && r.buy.count() == a.pending) {
      if (allowed) ++next.conflict_refusals;
    } else {
      s << Describe(q) << ": reply bet " << r.buy.bet() << " count " << r.buy.count() << ", "
        << (allowed ? "accepted" : "refused") << " by the rules";
    }
  } else {
    if (std::fabs(r.info.balance() - a.credit) > 1e-6 || r.info.freespcount() != a.fg ||
        r.info.bet() != a.bet) {
      s << "getInfo: credit " << r.info.balance() << ", free spins " << r.info.freespcount()
        << ", bet " << r.info.bet();
    }
  }
  why = s.str();
  return why.empty();
}

// The cost of a spin at `bet` at most, whatever else the batch settled before it.
inline double WorstCost(const Account& a, const Request& q, const Request& other) {
  if (q.route != Route::kSpin) return 0;
  const bool may_buy =
      (a.pending > 0 && a.buy_bet == q.bet) || (other.route == Route::kBuy && other.bet == q.bet);
  return may_buy ? q.bet * 100 : q.bet;
}

// Two requests of one player sent at the same moment.
struct Batch {
  Request q[2];
};

// Every account the two requests can have left, settled one after the other in either order.
// A request without a reply may or may not have been settled: a purchase or a getInfo then
// leaves a known account, a spin an unknown one (nullopt), after which the other request's
// reply cannot be checked. `why` collects what did not fit.
inline std::vector<std::optional<Account>> Outcomes(const Account& start, const Batch& b,
                                             const Reply (&r)[2], std::string& why) {
  std::vector<std::optional<Account>> out;
  for (const auto& order : {std::pair{0, 1}, std::pair{1, 0}}) {
    std::vector<std::optional<Account>> states = {start};
    for (const int i : {order.first, order.second}) {
      std::vector<std::optional<Account>> next;
      for (const auto& st : states) {
        if (!st) {
          next.push_back(std::nullopt);
          continue;
        }
        if (r[i].answered) {
          Account n;
          std::string w;
          if (Step(*st, b.q[i], r[i], n, w)) {
            next.push_back(n);
          } else {
            why += "\n    after [" + Describe(*st) + "] " + w;
          }
          continue;
        }
        next.push_back(st);  // not settled
        if (b.q[i].route == Route::kSpin) next.push_back(std::nullopt);
        if (b.q[i].route == Route::kBuy && PurchaseAllowed(*st, b.q[i].bet)) {
          Account n = *st;
          ApplyPurchase(n, b.q[i].bet);
          next.push_back(n);
        }
      }
      states = std::move(next);
    }
    out.insert(out.end(), states.begin(), states.end());
  }
  return out;
}

}  // namespace korvu::e2e::multi_instance
