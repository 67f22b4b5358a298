#pragma once

// The steps of one request between the store's answers. Not for use outside src/game/.

#include <optional>
#include <string>
#include <utility>

#include "game/api.h"

namespace korvu::game {

// A request on its way. With a store that completes inline it lives on the handler's stack
// and every step runs before the handler returns; otherwise it lives on the heap and ends
// itself once it has answered.
struct Api::Task {
  Task(Api& a, util::Metrics::Route r, const char* name) : api(a), route(r), request(name) {}
  virtual ~Task() { Release(); }
  // The session's turn is let go, and the value handed back for the next load to reuse.
  // Done before the answer: once answered, the caller may take the Api away.
  void Release() {
    if (released || c.outcome != Caller::kOk || parts == player::SessionStore::Parts::kNone) return;
    released = true;
    c.loaded.hold.reset();
    api.store_.Recycle(std::move(c.loaded.value));
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // The session was loaded, or identification failed: `c.outcome` says which.
  virtual void Identified() = 0;
  // The save asked for by SaveThen answered `r`.
  virtual void Saved(player::SessionStore::Result /*r*/) {}
  // A step threw (logged): the request answers the empty body.
  virtual void Failed() = 0;

  Api& api;
  const util::Metrics::Route route;
  const char* const request;
  player::SessionStore::Parts parts = player::SessionStore::Parts::kAll;  // what was loaded
  bool released = false;
  Caller c;
};

template <typename Req, typename Ret>
struct Api::RouteTask : Api::Task {
  RouteTask(Api& a, util::Metrics::Route r, const char* name, const Req& q, Done<Ret> d)
      : Task(a, r, name), done(d), heap(!a.store_.CompletesInline()) {
    // The caller's message is gone by the time a later step runs.
    if (heap) {
      owned.emplace(q);
      req = &*owned;
    } else {
      req = &q;
    }
  }
  // Answers `ret` and ends the request.
  void Finish(Ret& ret) {
    const Done<Ret> d = done;
    const bool on_heap = heap;
    Release();
    d.fn(d.ctx, &ret, fixed);
    if (on_heap) delete this;
  }
  void Failed() override {
    const Done<Ret> d = done;
    const bool on_heap = heap;
    Release();
    d.fn(d.ctx, nullptr, fixed);
    if (on_heap) delete this;
  }

  Done<Ret> done;
  const bool heap;
  const Req* req = nullptr;
  std::optional<Req> owned;
  std::string fixed;  // bytes of a kept reply, sent in place of the message
};

// Every route runs one asynchronous shape: a task that answers through its completion. With a
// store that completes inline, every step ends before the call returns, so the task lives on
// this stack and costs no allocation; otherwise it lives on the heap and ends itself once it
// has answered.
template <typename T, typename Run, typename... Args>
void Api::Launch(Run run, Args&&... args) {
  if (store_.CompletesInline()) {
    T t(*this, std::forward<Args>(args)...);
    return run(t);
  }
  run(*new T(*this, std::forward<Args>(args)...));
}

}  // namespace korvu::game
