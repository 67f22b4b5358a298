/*
 * Routes each draw to a locked generator. Random asks the registry for its operator's set, and the
 * set picks the stream by key, with Def as the fallback. When no set is found, or named streams
 * are switched off, the draw comes from the process-wide generator instead. A missing set is built
 * on a background task, so the draw that missed it does not wait.
 */
#include "engine/random_streams.h"

#include <chrono>
#include <future>

#include "log/logger.h"

namespace korvu::engine {

void RandomOps::Init(const std::vector<std::string>& names, const KeySource& key_source,
                     const ClockNanos& clock) {
  def_ = std::make_unique<RandItem>(key_source, clock);
  for (const std::string& name : names) {
    random_map_[name] = std::make_unique<RandItem>(key_source, clock);
  }
  // Must follow the loop: a repeated name destroys the earlier stream, and a pointer taken before
  // that would dangle.
  for (size_t i = 0; i < kStreamNames.size(); ++i) known_[i] = Find(kStreamNames[i]);
}

RandItem* RandomOps::Find(std::string_view key) const {
  auto it = random_map_.find(key);
  return it == random_map_.end() ? nullptr : it->second.get();
}

RandItem& RandomOps::Pick(std::string_view key) {
  for (size_t i = 0; i < kStreamNames.size(); ++i) {
    // The same characters at the same address are the same name.
    if (key.data() == kStreamNames[i].data() && key.size() == kStreamNames[i].size() && known_[i]) {
      return *known_[i];
    }
  }
  // Equal text at another address still reaches its stream here, so the address test above affects
  // speed, not the choice.
  RandItem* item = Find(key);
  return item != nullptr ? *item : *def_;
}

int64_t RandomOps::Intn(int64_t n, std::string_view key) { return Pick(key).Intn(n); }

double RandomOps::Float64(std::string_view key) { return Pick(key).Float64(); }

RandomRegistry::RandomRegistry(KeySource key_source, ClockNanos clock)
    : key_source_(std::move(key_source)), clock_(std::move(clock)), global_(key_source_, clock_) {}

// Background tasks use this object, so they must end before its members go.
RandomRegistry::~RandomRegistry() { WaitForBackgroundTasks(); }

void RandomRegistry::InitRandom(const std::vector<std::string>& keys) {
  std::call_once(init_once_, [&] {
    auto set = std::make_unique<RandomOps>();
    set->Init(keys, key_source_, clock_);
    // Locked only after the streams are built, so lookups wait just for the insertion.
    std::unique_lock lock(map_mu_);
    ran_det_map_[std::string(kDefaultOps)] = std::move(set);
  });
}

void RandomRegistry::InitDefaultStreams() {
  InitRandom(std::vector<std::string>(kStreamNames.begin(), kStreamNames.end()));
}

RandomOps* RandomRegistry::GetRandomOps(std::string_view ops) {
  if (ops.empty()) ops = kDefaultOps;
  {
    std::shared_lock lock(map_mu_);
    auto it = ran_det_map_.find(ops);
    if (it != ran_det_map_.end()) return it->second.get();
  }
  log::Log().Warn("GetRandomOps ", ops, " failed");
  // The task may outlive the caller's text, so it gets its own copy.
  std::string name(ops);
  std::lock_guard lock(tasks_mu_);
  // Forget the creations that have finished, so the list stays short.
  std::erase_if(tasks_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // The future has to be kept: one from std::async blocks in its destructor until the task ends,
  // which would make this lookup wait.
  tasks_.push_back(
      std::async(std::launch::async, [this, name] { InitOpsRandomOne(name, randkeys_); }));
  return nullptr;
}

void RandomRegistry::InitOpsRandomOne(const std::string& ops,
                                      const std::vector<std::string>& keys) {
  std::unique_lock lock(map_mu_);
  // Several misses may queue tasks for one operator; those that find the set present leave it
  // alone.
  if (ran_det_map_.contains(ops)) return;
  // Build completely before inserting; the exclusive lock keeps lookups out meanwhile.
  auto set = std::make_unique<RandomOps>();
  set->Init(keys, key_source_, clock_);
  ran_det_map_[ops] = std::move(set);
}

int64_t RandomRegistry::GlobalIntn(int64_t n) { return global_.Intn(n); }

double RandomRegistry::GlobalFloat64() { return global_.Float64(); }

void RandomRegistry::WaitForBackgroundTasks() {
  std::vector<std::future<void>> pending;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapping the list out lets lookups add tasks during the wait; those later ones are not
    // waited for.
    pending.swap(tasks_);
  }
  for (auto& f : pending) f.wait();
}

RandomOps* Random::Set() {
  // A null result is not remembered, so a round can start on the process-wide generator and move
  // to its operator's set once that exists.
  if (set_ == nullptr) set_ = registry_.GetRandomOps(Ops);
  return set_;
}

double Random::Float64(std::string_view key) {
  if (IsUseNewRandom) {
    if (RandomOps* set = Set()) return set->Float64(key);
  }
  return registry_.GlobalFloat64();
}

int64_t Random::Intn(int64_t n, std::string_view key) {
  if (IsUseNewRandom) {
    if (RandomOps* set = Set()) return set->Intn(n, key);
  }
  return registry_.GlobalIntn(n);
}

}  // namespace korvu::engine
