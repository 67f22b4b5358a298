#pragma once

// One route of the server, fed from a fuzz input through the router, the route's adapter
// and its handler, against a session table with a few signed-in players.
//
// Input layout, read in this order (every byte past the end reads as 0; a text is a
// two-byte length, then the bytes):
//   who    0-2 a signed-in player; 3 uid "9" and a number (one more byte); 4 no uid;
//          5 uid from a text
//   flags  bits 0-1 token (0, 1 the player's own; 2 the player's with one digit changed;
//          3 a text), bits 2-3 game type (0, 1 "KORVU"; 2 a text; 3 none), bit 4 a
//          cross-origin Origin header, bit 5 another method (one more byte picks it), bit 6
//          a query string on the path, bit 7 a body that could not be read
//          (the bytes and texts these choices need follow, in the order above)
//   pokes  which stored values of the named session to overwrite before the request:
//          bit 0 Data (a text), 1 FgCount, 2 Status, 3 FreeSpCount (integers), 4 Bet,
//          5 Balance, 6 RealBalance (amounts), 7 SpinType (integer); the values follow in
//          that order. An integer is one byte: 0-239 as is, 240-254 is -1 to -15, 255
//          takes 8 more bytes; an amount is one byte indexing a table of amounts, 255
//          takes 8 more bytes (any double, NaN and infinities included)
//   repeat the request is sent 1 + (byte % 4) times, so that free games advance
//   body   the rest
//
// After every request the reply must be well formed for its route (status, content type,
// a body that decodes as the route's reply), and the route's own check must hold.

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "engine/documents.h"
#include "fuzz/fuzz_support.h"
#include "game/api.h"
#include "http/adapters.h"
#include "http/router.h"
#include "player/slot_table.h"
#include "support/fake_headers.h"
#include "support/shipped_engine.h"

#include "util/money.h"

namespace korvu::fuzz {

inline constexpr int kPlayers = 3;
inline constexpr std::string_view kPlayerUids[kPlayers] = {"900001", "900002", "900003"};
inline constexpr std::string_view kPlayerTokens[kPlayers] = {
    "0123456789abcdefghijklmno", "pqrstuv0123456789abcdefgh", "ijklmnopqrstuv0123456789a"};

// The server's pieces, built once per process. The clock stands still and the sweeper
// stops at once: every input starts from an empty table (see RouteCase::Reset).
struct RouteWorld {
  player::SlotTable slots{[] { return int64_t{0}; }, [](int64_t) { return false; }};
  game::Api api{slots, testing::ShippedEngine()};
  http::Router router;
  RouteWorld() { http::SetupRouter(router, api); }
};

inline RouteWorld& World() {
  static RouteWorld* world = new RouteWorld();
  return *world;
}

inline bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline bool SameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What a route's check gets: the request as sent and the session it named (null when the
// request named none), after the reply.
struct Sent {
  std::string_view uid;
  std::string_view game_type;
  std::shared_ptr<player::Slot> session;
};

template <typename Ret>
using RouteCheck = std::function<void(const Ret& ret, const Sent& sent)>;

namespace detail {

inline int64_t PokeInt(ByteReader& in) {
  const uint8_t b = in.Byte();
  if (b == 255) return static_cast<int64_t>(in.U64());
  if (b >= 240) return -static_cast<int64_t>(b - 239);
  return b;
}

// An amount in billionths within what a session can hold (0 to the largest credit): the
// game never stores another, so a poke outside it would test a state no request can make.
inline int64_t PokeAmount(ByteReader& in) {
  static constexpr std::array<int64_t, 16> kAmounts = {
      2000000000, 1000000000, 100000000, 200000000, 500000000, 5000000000, 10000000000, 20000000000,
      50000000000, 100000000000, 0, 1, 14716666666666667, 123456789000000, util::kMaxCreditNanos, 100000000000000};
  const uint8_t b = in.Byte();
  if (b == 255) {
    const double d = in.Double();
    const int64_t n = util::NanosOf(d).value_or(0);
    return n < 0 ? 0 : n > util::kMaxCreditNanos ? util::kMaxCreditNanos : n;
  }
  return kAmounts[b % kAmounts.size()];
}

inline void Poke(ByteReader& in, uint8_t mask, player::Slot& s) {
  if (mask & 0x01) s.Data.Set(in.Text());
  if (mask & 0x02) s.FgCount.Set(PokeInt(in));
  if (mask & 0x04) s.Status.Set(PokeInt(in));
  if (mask & 0x08) s.FreeSpCount.Set(PokeInt(in));
  if (mask & 0x10) s.Bet.SetNanos(PokeAmount(in));
  if (mask & 0x20) s.Balance.SetNanos(PokeAmount(in));
  if (mask & 0x40) s.RealBalance.SetNanos(PokeAmount(in));
  if (mask & 0x80) s.SpinType.Set(PokeInt(in));
}

}  // namespace detail

// Runs one input against the route bound at `path`.
template <typename Ret>
void RunRoute(std::string_view path, const uint8_t* data, size_t size, const RouteCheck<Ret>& check) {
  RouteWorld& w = World();
  ByteReader in(data, size);

  // 1. A fresh table with the signed-in players.
  w.slots.SweepOnce(player::SlotTable::kIdleSeconds + 1);
  for (int i = 0; i < kPlayers; ++i) w.slots.NewSlot("KORVU", kPlayerUids[i], kPlayerTokens[i]);

  // 2. Who asks, with which headers.
  const uint8_t who = in.Byte() % 6;
  const uint8_t flags = in.Byte();
  std::string uid, token, game_type = "KORVU";
  const int player = who < kPlayers ? who : -1;
  if (player >= 0) {
    uid = kPlayerUids[player];
    token = kPlayerTokens[player];
  } else if (who == 3) {
    uid = "9" + std::to_string(in.Byte());
  } else if (who == 5) {
    uid = in.Text();
  }
  switch (flags & 3) {
    case 2:
      if (!token.empty()) token.back() = token.back() == 'a' ? 'b' : 'a';
      break;
    case 3:
      token = in.Text();
      break;
    default:
      break;
  }
  switch ((flags >> 2) & 3) {
    case 2:
      game_type = in.Text();
      break;
    case 3:
      game_type.clear();
      break;
    default:
      break;
  }
  testing::FakeHeaders headers(uid, game_type, token);
  const bool cross_origin = flags & 0x10;
  if (cross_origin) headers.Set("Origin", "http://elsewhere.example").Set("Host", "127.0.0.1:8080");
  std::string_view method = "POST";
  if (flags & 0x20) {
    static constexpr std::string_view kMethods[] = {"GET", "PUT", "OPTIONS", "DELETE", "post", "POST"};
    method = kMethods[in.Byte() % std::size(kMethods)];
  }
  std::string target(path);
  if (flags & 0x40) target += "?v=1&uid=1";
  const std::string_view read_error = (flags & 0x80) ? "body too large" : "";

  // 3. The stored values of the session the request names.
  const uint8_t pokes = in.Byte();
  bool ascii_data = true;
  if (pokes != 0 && !uid.empty()) {
    player::Slot& s = *w.slots.GetSlot(game_type, uid);
    detail::Poke(in, pokes, s);
    ascii_data = IsAscii(s.Data.Get());
  }
  const int repeats = 1 + in.Byte() % 4;
  const std::string_view body = in.Rest();

  // 4. The requests and their replies.
  for (int r = 0; r < repeats; ++r) {
    http::Request req{method, target, headers, body, read_error, {}};
    http::Response res;
    w.router.Handle(req, res);
    KORVU_FUZZ_CHECK(res.allow_origin == cross_origin, target);
    if (method != "POST") {
      if (cross_origin && method == "OPTIONS") {
        KORVU_FUZZ_CHECK(res.status == 204 && res.allow_headers && res.body.empty(), method);
      } else {
        KORVU_FUZZ_CHECK(res.status == 404 && res.body == "404 page not found", method);
      }
      continue;
    }
    KORVU_FUZZ_CHECK(res.status == 200 && res.content_type == http::kProtobufType, target);
    // Replies echo the uid (the order id is built from it) and the game-info reply the
    // stored round document in string fields, which a decoder takes only as UTF-8. A uid
    // or game type that is not ASCII may make a reply that only its sender cannot read, and
    // a stored document is written by the engine, in ASCII; other replies are not checked
    // further.
    if (!IsAscii(uid) || !IsAscii(game_type) || !ascii_data) continue;
    Ret ret;
    KORVU_FUZZ_CHECK(ret.ParseFromString(res.body), "the reply does not decode");
    Sent sent{uid, game_type, nullptr};
    if (!uid.empty() && w.slots.HasSlot(game_type, uid)) sent.session = w.slots.GetSlot(game_type, uid);
    if (check) check(ret, sent);
  }
}

}  // namespace korvu::fuzz

// libFuzzer's two entry points for one route: set the process up once, then send each
// input to `path` and check the reply of type `Reply` with `check`.
#define KORVU_ROUTE_FUZZER(Reply, path, check)                               \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                       \
    korvu::fuzz::QuietProcess();                                             \
    korvu::fuzz::World();                                                    \
    return 0;                                                                \
  }                                                                          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  \
    korvu::fuzz::RunRoute<Reply>(path, data, size, check);                   \
    return 0;                                                                \
  }
