#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/session.h"

namespace korvu::player {

// How many sessions a store keeps and how long one lives before it is played.
struct SessionLimits {
  // Live sessions at most, store-wide; a sign-in beyond them is refused (kFull).
  int64_t max_sessions = 1000000;
  // Seconds a session lives after sign-in while no game request has identified with it.
  // The first identification gives it the full idle time (300 s from each identification).
  int64_t sign_in_ttl = 60;
  // Seconds a session lives after each identification (the market's idle time-out).
  int64_t idle_seconds = 300;
};

// Where sessions live between requests. A handler's work on one player is
//   Load -> (plan, play, settle on the value) -> Save
// and the store guarantees that two requests of one player never both settle from the same
// loaded state: the second either waits for the first (one process) or finds its Save
// refused (kConflict) and must not show its outcome.
class SessionStore {
 public:
  enum class Result {
    kOk,
    kNotFound,     // no session of that key holds that token (or it has idled out)
    kUnavailable,  // the store did not answer in time; nothing was changed
    kConflict,     // another request saved first; nothing was changed
    kUnknown,      // a save the store stayed silent about: it may have landed or not, and
                   // the next load shows which
    kFull,         // sign-in only: the store holds its cap of live sessions; nothing was changed
    kTaken,        // sign-in only: a live session holds that uid; nothing was changed
  };

  // What a request sent with an Idempotency-Key answered, kept with the session so that a
  // repeat of the request answers the same bytes and plays nothing. Only settled requests
  // keep one; a session keeps the latest kReceipts.
  struct Receipt {
    std::string key;      // the client's Idempotency-Key (at most 64 printable ASCII bytes)
    std::string request;  // what identifies the request: its route and body, digested
    std::string reply;    // the reply's bytes
  };
  static constexpr size_t kReceipts = 16;

  // An audit record that a shared store keeps beside the session until the journal has
  // written it: an entry `id` of the stream `key`. Empty: none kept.
  struct KeptCopy {
    std::string key, id;
  };

  // One request's hold on one loaded session; the store's lock or version travels in it.
  class Hold {
   public:
    virtual ~Hold() = default;
    // Set by a save that kept its record (see Save); cleared by every other save.
    KeptCopy kept;
  };

  struct Loaded {
    Result result = Result::kNotFound;
    Session value;
    std::unique_ptr<Hold> hold;  // set exactly when result is kOk
    // Set when Load was given a receipt key that the session holds: that request's receipt.
    std::optional<Receipt> repeat;
  };

  virtual ~SessionStore() = default;

  // The next user id (the first is 100001); ids are never handed out twice.
  virtual Result NextUid(int64_t& uid) = 0;
  // Sign-in: stores `fresh` under its (game type, uid), to live SessionLimits::sign_in_ttl
  // seconds unless a Load finds it. kFull, changing nothing, when the store already holds
  // SessionLimits::max_sessions live sessions; kTaken, changing nothing, when a session lives
  // under that key (a shared store whose uid counter was lost): the caller takes another uid.
  virtual Result Create(const Session& fresh) = 0;
  // Identification: the session of (game type, uid) when its token equals `token` (an empty
  // token matches nothing); counts as activity: the session then lives 300 s from now.
  // Anything else changes nothing. A non-empty `receipt_key` also looks up the receipt kept under it, read together with the session.
  virtual Loaded Load(std::string_view game_type, std::string_view uid, std::string_view token,
                      std::string_view receipt_key = {}) = 0;
  // Stores the settled value of a loaded session, and `receipt` (when given) with it in one
  // step: both are stored or neither. The hold stays valid for further Saves.
  //   kOk: stored. kConflict, kUnavailable: nothing was stored, and never will be from this
  //   call. kUnknown: the store stayed silent past its deadline; what it holds shows on the
  //   next load once it answers.
  virtual Result Save(Hold& hold, Session& value, const Receipt* receipt = nullptr) = 0;

  // Where a store that keeps audit records (KeepsRecords) hands the records it finds left
  // over, those of an instance that died before its journal had them and of saves whose
  // outcome stayed unknown: when it loads their player (before the load completes) and in a
  // sweep of every stream that runs now and then. Called on the store's loops; may be called
  // twice for a record (by two instances), which the journal's readers take as a repeat.
  using KeptOutlet = std::function<void(std::string line, KeptCopy copy)>;
  // Turns keeping on (a non-empty outlet) or off; before the outlet's owner goes.
  virtual void KeepRecords(KeptOutlet /*outlet*/) {}
  virtual bool KeepsRecords() const { return false; }
  // Drops copies the journal has written. Never waits.
  virtual void ForgetRecords(std::vector<KeptCopy> /*copies*/) {}

  // The same calls, answered through a completion: `fn(ctx, ...)` runs exactly once, with
  // the arguments valid during the call only. A store whose CompletesInline() is true runs it
  // before the call returns, on the caller's thread (the caller may keep its state on its
  // stack); any other runs it later, on the event loop of the calling thread (see LoopScope)
  // or, for a thread that runs none, on a thread of the store's own. Strings passed in are
  // needed during the call only; the hold must stay until the completion has run.
  struct LoadDone {
    void (*fn)(void* ctx, Loaded& loaded);
    void* ctx;
  };
  struct ResultDone {
    void (*fn)(void* ctx, Result r, int64_t value);  // value: NextUid's id, else 0
    void* ctx;
  };
  virtual bool CompletesInline() const { return true; }
  // What of the session a request reads: every field, the fields without the last games
  // (`history` is left empty), or nothing (identification only: the value is left empty).
  // A store may always load more. Saving a value loaded without some part keeps that part as
  // it is stored; a value loaded with kNone is never saved (kUnavailable, nothing stored).
  enum class Parts { kAll, kCells, kNone };
  // When a request must have its answer. The caller starts no load after it; a store that
  // makes a load wait for its turn on the player answers kUnavailable, touching nothing, when
  // the turn comes at or after it (its client, or the proxy in front, has given up by then).
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();
  // LoadAsync of `parts` of the session, by `deadline`; the default loads all of it, at once.
  virtual void LoadPartsAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                              std::string_view receipt_key, Parts /*parts*/, Deadline /*deadline*/, LoadDone done) {
    LoadAsync(game_type, uid, token, receipt_key, done);
  }
  // What a load the store could not serve answers: kUnavailable, nothing loaded.
  static Loaded Unavailable() {
    Loaded l;
    l.result = Result::kUnavailable;
    return l;
  }
  // Hands back a loaded value the request is done with (its hold already let go or about to
  // be); a store may keep its storage for a later load. The default drops it.
  virtual void Recycle(Session&& /*value*/) {}
  virtual void LoadAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                         std::string_view receipt_key, LoadDone done) {
    Loaded l = Load(game_type, uid, token, receipt_key);
    done.fn(done.ctx, l);
  }
  // `record`: the step's sealed audit record; a store that keeps records stores it in the same
  // step as the session and names its copy in hold.kept (others ignore it).
  virtual void SaveAsync(Hold& hold, Session& value, const Receipt* receipt, ResultDone done,
                         std::string_view record = {}) {
    (void)record;
    done.fn(done.ctx, Save(hold, value, receipt), 0);
  }
  virtual void NextUidAsync(ResultDone done) {
    int64_t uid = 0;
    const Result r = NextUid(uid);
    done.fn(done.ctx, r, uid);
  }
  virtual void CreateAsync(const Session& fresh, ResultDone done) { done.fn(done.ctx, Create(fresh), 0); }

  // Live sessions store-wide (every instance's, for a shared store). Kept as a count, never
  // found by walking the sessions; the figure may be up to a second old. Never waits on a
  // game request; a shared store that does not answer gives the last figure known.
  virtual int64_t LiveSessions() = 0;

  // What a store that talks to a server sent it, for /metrics: commands, socket writes
  // (commands sent together share one) and connections dropped because a command passed
  // its deadline. False for a store with no server.
  struct Traffic {
    uint64_t commands = 0, writes = 0, timeouts = 0;
  };
  virtual bool CountTraffic(Traffic& /*out*/) const { return false; }

  // A short name of the result for log lines.
  static const char* Name(Result r);
};

}  // namespace korvu::player
