#include "player/memory_store.h"

#include <cstddef>
#include <mutex>
#include <utility>

#include "log/logger.h"

namespace korvu::player {
namespace {

// The found record, locked for the request's whole work, with the parts that were loaded.
class SlotHold final : public SessionStore::Hold {
 public:
  SlotHold(std::shared_ptr<Slot> slot, SessionStore::Parts parts)
      : slot_(std::move(slot)), work_(slot_->WorkMutex()), parts_(parts) {}
  Slot& slot() { return *slot_; }
  SessionStore::Parts parts() const { return parts_; }

  // Every request takes one hold and lets it go before the next: the thread keeps a few
  // freed ones for its next loads instead of going to the heap each time.
  static void* operator new(size_t n) {
    Spares& spares = ThreadSpares();
    if (n == sizeof(SlotHold) && spares.count > 0) return spares.free[--spares.count];
    return ::operator new(n);
  }
  static void operator delete(void* p, size_t n) {
    Spares& spares = ThreadSpares();
    if (n == sizeof(SlotHold) && spares.count < Spares::kKept) {
      spares.free[spares.count++] = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Spares {
    static constexpr size_t kKept = 4;
    void* free[kKept] = {};
    size_t count = 0;
    ~Spares() {
      while (count > 0) ::operator delete(free[--count]);
    }
  };
  static Spares& ThreadSpares() {
    thread_local Spares spares;
    return spares;
  }

  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::mutex> work_;
  const SessionStore::Parts parts_;
};

// The value last handed back on this thread: its texts keep their room for the next load.
Session& SpareValue() {
  thread_local Session spare;
  return spare;
}

}  // namespace

Session ValueOf(const Slot& s) {
  Session v;
  ValueInto(s, v, SessionStore::Parts::kAll);
  v.memo = s.memo;
  return v;
}

void ValueInto(const Slot& s, Session& v, SessionStore::Parts parts) {
  if (parts == SessionStore::Parts::kNone) return;
  v.game_type = s.dbo.GameType;
  v.uid = s.dbo.Uid;
  v.balance_nano = s.Balance.Nanos();
  v.bet_nano = s.Bet.Nanos();
  v.free_sp_count = s.FreeSpCount.Get();
  v.real_balance_nano = s.RealBalance.Nanos();
  v.ops = s.Ops.Get();
  v.opid = s.Opid.Get();
  v.is_add_balance = s.IsAddBalance.Get();
  v.spin_balance_nano = s.SpinBalance.Nanos();
  v.spin_count = s.SpinCount.Get();
  v.win_balance_nano = s.WinBalance.Nanos();
  v.win_count = s.WinCount.Get();
  v.op_token = s.OpToken.Get();
  v.token = s.Token.Get();
  v.pic = s.Pic.Get();
  v.fg_count = s.FgCount.Get();
  v.select = s.Select.Get();
  v.data = s.Data.Get();
  v.status = s.Status.Get();
  v.order_id = s.OrderID.Get();
  v.spin_type = s.SpinType.Get();
  v.idx = s.Idx.Get();
  v.dc_free = s.DCFree.Get();
  v.buy_bet_nano = s.BuyBet.Nanos();
  v.last_order_ms = s.LastOrderMs.Get();
  v.audit_head = s.AuditHead.Get();
  v.market = s.Market;
  if (parts == SessionStore::Parts::kAll) {
    v.history = s.History.Get();
  } else {
    v.history.clear();  // a reused value's last games are someone else's
  }
}

// Every cell is written through its own Set, which stores only what differs; amounts are
// whole billionths in both, so the cells end up exactly as the value.
void StoreValue(const Session& v, Slot& s, bool with_history) {
  s.Balance.SetNanos(v.balance_nano);
  s.Bet.SetNanos(v.bet_nano);
  s.FreeSpCount.Set(v.free_sp_count);
  s.RealBalance.SetNanos(v.real_balance_nano);
  s.Ops.Set(v.ops);
  s.Opid.Set(v.opid);
  s.IsAddBalance.Set(v.is_add_balance);
  s.SpinBalance.SetNanos(v.spin_balance_nano);
  s.SpinCount.Set(v.spin_count);
  s.WinBalance.SetNanos(v.win_balance_nano);
  s.WinCount.Set(v.win_count);
  s.OpToken.Set(v.op_token);
  s.Token.Set(v.token);
  s.Pic.Set(v.pic);
  s.FgCount.Set(v.fg_count);
  s.Select.Set(v.select);
  s.Data.Set(v.data);
  s.Status.Set(v.status);
  s.OrderID.Set(v.order_id);
  s.SpinType.Set(v.spin_type);
  s.Idx.Set(v.idx);
  s.DCFree.Set(v.dc_free);
  s.BuyBet.SetNanos(v.buy_bet_nano);
  s.LastOrderMs.Set(v.last_order_ms);
  s.Market = v.market;
  s.AuditHead.Set(v.audit_head);
  if (!with_history) return;
  s.History.Set(v.history);
  s.memo = v.memo;
}

SessionStore::Result MemoryStore::NextUid(int64_t& uid) {
  if (!uids_) {
    uid = uid_def_.fetch_add(1, std::memory_order_relaxed) + 1;
    return Result::kOk;
  }
  std::string error;
  if (uids_->Next(uid, error)) return Result::kOk;
  log::Log().Errorf("sign-in refused: no user id could be reserved: %s", error);
  return Result::kUnavailable;
}

SessionStore::Result MemoryStore::Create(const Session& fresh) {
  std::shared_ptr<Slot> slot = table_.NewSlot(fresh.game_type, fresh.uid, fresh.token,
                                              limits_.sign_in_ttl, limits_.max_sessions);
  if (!slot) return Result::kFull;
  // The slot starts from the initial values; the fresh value may differ from them (the market
  // terms it was signed in under, a bet the market allows).
  std::lock_guard<std::mutex> lock(slot->WorkMutex());
  StoreValue(fresh, *slot, true);
  return Result::kOk;
}

SessionStore::Loaded MemoryStore::Load(std::string_view game_type, std::string_view uid,
                                       std::string_view token, std::string_view receipt_key) {
  return LoadParts(game_type, uid, token, receipt_key, Parts::kAll);
}

SessionStore::Loaded MemoryStore::LoadParts(std::string_view game_type, std::string_view uid,
                                            std::string_view token, std::string_view receipt_key,
                                            Parts parts) {
  Loaded out;
  std::shared_ptr<Slot> slot = table_.FindSlot(game_type, uid, token);
  if (!slot) return out;
  auto hold = std::make_unique<SlotHold>(std::move(slot), parts);
  if (!receipt_key.empty() && hold->slot().receipts) {
    for (const Slot::Receipt& r : *hold->slot().receipts) {
      if (r.key == receipt_key) out.repeat = Receipt{r.key, r.request, r.reply};
    }
  }
  if (parts != Parts::kNone) {
    out.value = std::move(SpareValue());
    ValueInto(hold->slot(), out.value, parts);
  }
  // The value's alone while the work runs; only a value with its history is saved with it.
  if (parts == Parts::kAll) out.value.memo = std::move(hold->slot().memo);
  out.hold = std::move(hold);
  out.result = Result::kOk;
  return out;
}

void MemoryStore::Recycle(Session&& value) {
  value.memo.reset();  // a memo belongs to its record; a spare value never keeps one alive
  SpareValue() = std::move(value);
}

SessionStore::Result MemoryStore::Save(Hold& hold, Session& value, const Receipt* receipt) {
  auto& held = static_cast<SlotHold&>(hold);
  if (held.parts() == Parts::kNone) return Result::kUnavailable;  // there is no value to store
  Slot& slot = held.slot();
  StoreValue(value, slot, held.parts() == Parts::kAll);
  if (receipt != nullptr) {
    if (!slot.receipts) slot.receipts = std::make_unique<std::deque<Slot::Receipt>>();
    slot.receipts->push_back({receipt->key, receipt->request, receipt->reply});
    if (slot.receipts->size() > kReceipts) slot.receipts->pop_front();
  }
  slot.SaveUserData();
  return Result::kOk;
}

}  // namespace korvu::player
