#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "conf/market.h"
#include "engine/engine.h"
#include "game/sign_in_gate.h"
#include "game/spin_plan.h"
#include "game/step_sink.h"
#include "korvu_pb/auth2.pb.h"
#include "korvu_pb/slot.pb.h"
#include "player/memory_store.h"
#include "player/session_store.h"
#include "player/slot_table.h"
#include "util/headers.h"
#include "util/log_throttle.h"
#include "util/metrics.h"

namespace korvu::game {

// The request handlers of the game routes and of sign-in. Each takes the request's
// headers and decoded message and returns the reply; none fails towards its caller:
// every refusal is a reply plus one log entry.
//
// A handler that works on a session loads it as a value from the store, decides, plays and
// settles on the value, and saves it before replying; the store keeps two requests of one
// player from both settling from the same state. A request the store cannot serve (it does
// not answer in time, or another request of the player saved first) is refused without
// showing an outcome, with one log entry.
class Api {
 public:
  // Sessions in `store`.
  // Sessions in `store`. Requests, spins and money are counted in `metrics`.
  Api(player::SessionStore& store, const engine::Engine& engine,
      util::Metrics& metrics = util::Metrics::Process())
      : store_(store), engine_(engine), metrics_(metrics) {}
  // Sessions in the process's own table (the memory store).
  Api(player::SlotTable& slots, const engine::Engine& engine,
      util::Metrics& metrics = util::Metrics::Process())
      : own_store_(std::make_unique<player::MemoryStore>(slots)),
        store_(*own_store_),
        engine_(engine),
        metrics_(metrics) {}
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Sign-ins pass `gate` first, by the client's address (none: every sign-in is admitted).
  // The gate must outlive the handlers.
  void LimitSignIns(SignInGate* gate) { sign_in_gate_ = gate; }
  // Every settled step goes to `sink` (none: nothing is recorded beyond the session's last
  // games). While the sink is not Ready(), new rounds are refused ("server.busy"); the free
  // spins of a running free game are still played. The sink must outlive the handlers.
  void SetStepSink(StepSink* sink) { step_sink_ = sink; }
  // The market whose rules new sessions sign in under (they keep them for their life) and
  // game info tells the page, and the game's RTP in percent, shown where the rules ask for it.
  // Without a call: no market. Set before serving.
  void SetMarket(const conf::MarketRules& rules, double rtp);

  // Where a handler's reply goes: `fn(ctx, ret, fixed)` runs exactly once. `ret` is the
  // reply, or null when the handler failed with an exception that was logged (the body is
  // then empty); a non-empty `fixed` holds the bytes of a kept reply, sent in place of `ret`.
  // With a store that completes inline it runs before the handler returns, on the caller's
  // thread; otherwise later, on the event loop of the calling thread (or the store's own).
  template <typename Ret>
  struct Done {
    void (*fn)(void* ctx, Ret* ret, std::string& fixed);
    void* ctx;
  };

  // The handlers, answering through `done`. The headers (and `remote`) must stay valid until
  // `done` has run; the request message is needed during the call only.
  void AuthAsync(const util::Headers& headers, const auth2::AuthReq& req, std::string_view remote,
                 Done<auth2::AuthRet> done);
  void GetInfoAsync(const util::Headers& headers, const slot::GetInfoReq& req, Done<slot::GetInfoRet> done);
  void HeartAsync(const util::Headers& headers, const slot::HeartReq& req, Done<slot::HeartRet> done);
  void SpinAsync(const util::Headers& headers, const slot::SpinReq& req, Done<slot::SpinRet> done);
  void BuyFreeAsync(const util::Headers& headers, const slot::BuyFreeReq& req, Done<slot::BuyFreeRet> done);
  void GetFreeInfoAsync(const util::Headers& headers, const slot::GetFreeInfoReq& req,
                        Done<slot::GetFreeInfoRet> done);
  void HistoryAsync(const util::Headers& headers, const slot::HistoryReq& req, Done<slot::HistoryRet> done);

  // The same handlers, returning the reply: the calling thread waits for the store when it
  // does not complete inline (for tools and tests; an event loop uses the calls above).
  //
  // Sign-in: a new player with the next user id and a fresh random token. Refused (the
  // empty reply, counted, and a warning at most once a second per kind) when `remote`, the
  // client's address, is over its sign-in rate or the store holds its cap of live sessions.
  auth2::AuthRet Auth(const util::Headers& headers, const auth2::AuthReq& req, std::string_view remote = {});
  // The player's state and the fixed commercial settings.
  slot::GetInfoRet GetInfo(const util::Headers& headers, const slot::GetInfoReq& req);
  // Keeps the player's session alive.
  slot::HeartRet Heart(const util::Headers& headers, const slot::HeartReq& req);
  // Plays one spin: a paid spin, a free spin of the running free game, or the trigger
  // spin of a bought feature; settles its cost and win on one credit pool.
  //
  // Spin and BuyFree honour an optional "Idempotency-Key" header: the reply of a request that
  // settled is kept with the settlement under its key, and a repeat of that request (same
  // key, same route and body) answers the kept bytes and plays nothing. When `fixed` is given
  // and the reply's bytes are fixed that way, they are put there and the caller sends them in
  // place of the returned message (which then carries nothing); without `fixed` the returned
  // message is the kept reply decoded.
  slot::SpinRet Spin(const util::Headers& headers, const slot::SpinReq& req,
                     std::string* fixed = nullptr);
  // Records the purchase of free-spin features; the next spin at the same bet pays for
  // and plays the first of them.
  slot::BuyFreeRet BuyFree(const util::Headers& headers, const slot::BuyFreeReq& req,
                           std::string* fixed = nullptr);
  // The player's last games (newest first, `req.count` of them: 0 or above 10 means 10), every
  // step included. A failed identification answers err "server.dlgq", a store that does not
  // answer "server.busy".
  slot::HistoryRet History(const util::Headers& headers, const slot::HistoryReq& req);
  // The images of the spins that awarded the current free game, for a reconnecting client.
  slot::GetFreeInfoRet GetFreeInfo(const util::Headers& headers, const slot::GetFreeInfoReq& req);

 private:
  // Who a game request says it comes from, with that player's session held (its turn on this
  // instance) for the request's whole work.
  struct Caller {
    enum Outcome { kOk, kNoUid, kWrongGameType, kWrongToken, kUnavailable } outcome = kNoUid;
    std::string_view uid, game_type, token;
    std::string_view receipt_key;  // the Idempotency-Key, when the route takes one
    std::string digest;            // what identifies the request under that key
    player::SessionStore::Loaded loaded;  // the session and the store's hold on it when kOk
    // When the request must have its answer: no step that changes the store starts after it.
    player::SessionStore::Deadline deadline = player::SessionStore::kNoDeadline;
    bool Late() const { return std::chrono::steady_clock::now() >= deadline; }
    player::Session& session() { return loaded.value; }
  };
  // How a handler treats the "gt" header: not at all, or refused unless it is "KORVU",
  // logged with or without the two values.
  enum class GameTypeCheck { kNone, kPlain, kWithValues };

  // Reads the uid, gt and token headers: a missing uid is logged with `uid_error`; a game
  // type refused by `check` is logged as "gameType error"; otherwise the session that
  // sign-in created for (gt, uid) is to be loaded. A header given twice, a value over 64 bytes
  // or outside printable ASCII, an unknown player and a wrong or empty token all fail as
  // "token error" (a warning) and touch no session. A store that does not answer gives
  // kUnavailable, logged. `request` names the request in those log entries; a refusal is
  // counted for `route`. A route that takes an Idempotency-Key (`keyed`) checks it as the
  // other three headers (given once, at most 64 printable ASCII bytes) and looks up its
  // receipt with the session. True when the session is to be loaded.
  bool Identify(Caller& c, const util::Headers& headers, util::Metrics::Route route, const char* uid_error,
                GameTypeCheck check, bool keyed);
  // One request between its steps (see api_tasks.cpp).
  struct Task;
  // Starts a request's task of type T with `run`; the one way every route starts (see
  // api_tasks.h).
  template <typename T, typename Run, typename... Args>
  void Launch(Run run, Args&&... args);
  template <typename Req, typename Ret>
  struct RouteTask;
  struct InfoTask;
  struct HeartTask;
  struct SpinTask;
  struct BuyTask;
  struct FreeInfoTask;
  struct HistoryTask;
  struct AuthTask;
  // What a settled spin shows once its save is stored.
  struct SpinWork {
    slot::SpinRet ret;
    player::SessionStore::Receipt receipt;
    util::Metrics::SpinKind kind{};
    int64_t cost_nano = 0, win_nano = 0;
    bool awarded = false;  // a free game began
    std::string line;      // the step's sealed record line, appended once the save has landed
  };

  // Starts a task: reads its caller's headers and loads the session, then its Identified().
  // `parts`: what of the session the task reads (see SessionStore::Parts).
  void Start(Task& t, const util::Headers& headers, const char* uid_error, GameTypeCheck check, bool keyed,
             player::SessionStore::Parts parts = player::SessionStore::Parts::kAll);
  // Loads the task's caller again (a spin played again after a conflict).
  void Reload(Task& t);
  // Loads `parts` of the task's session, unless its deadline has passed (then kUnavailable).
  void Load(Task& t, player::SessionStore::Parts parts);
  // Saves the task's session, with `receipt` when given; then its Saved().
  // `record`: the step's sealed audit line, kept by the store with the session when it keeps
  // records.
  void SaveThen(Task& t, const player::SessionStore::Receipt* receipt, std::string_view record = {});
  template <typename Step>
  static void Guarded(Task& t, bool later, Step step);
  static void OnLoaded(void* ctx, player::SessionStore::Loaded& loaded);
  static void OnSaved(void* ctx, player::SessionStore::Result r, int64_t value);
  // Records the outcome of a load the store answered; false unless the session was found.
  bool NoteLoad(Caller& c, util::Metrics::Route route, const char* request);
  // Logs and counts a save's outcome unless kOk.
  void NoteSave(Caller& c, const char* request, player::SessionStore::Result r);
  // The first half of a spin on the loaded session: plan, play, settle on the value. A reply
  // when the spin is refused; otherwise none, and `work` holds what to store and show.
  std::optional<slot::SpinRet> SpinOnce(Caller& c, const slot::SpinReq& req, SpinWork& work);
  // The second half, once the save has answered `saved`: true with the reply in `work.ret`,
  // or false when another instance saved first and the spin is to be played again from a
  // fresh load.
  bool SpinStored(Caller& c, SpinWork& work, player::SessionStore::Result saved, std::string& fixed);
  // SpinOnce's play, settlement and record of a spin planned to be played, into `work`; the
  // refusal when its credit would leave the exact range (nothing of it is kept).
  std::optional<slot::SpinRet> PlayAndSettle(Caller& c, const slot::SpinReq& req, const SpinPlan& plan, SpinWork& work);

  // Sign-in's refusals: false when refused (counted and, throttled, logged).
  bool AdmitSignIn(std::string_view remote);
  void RefuseFull();

  std::unique_ptr<player::SessionStore> own_store_;
  player::SessionStore& store_;
  const engine::Engine& engine_;
  util::Metrics& metrics_;
  conf::MarketRules market_;
  std::string bet_table_;  // the bet table game info sends, when the market limits the stake
  double rtp_ = 0;
  SignInGate* sign_in_gate_ = nullptr;
  StepSink* step_sink_ = nullptr;
  util::LogThrottle limited_log_, untracked_log_, full_log_;
};

}  // namespace korvu::game
