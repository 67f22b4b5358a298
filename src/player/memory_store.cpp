#include "player/memory_store.h"

#include <mutex>
#include <utility>

namespace korvu::player {
namespace {

// The found record, locked for the request's whole work.
class SlotHold final : public SessionStore::Hold {
 public:
  explicit SlotHold(std::shared_ptr<Slot> slot) : slot_(std::move(slot)), work_(slot_->WorkMutex()) {}
  Slot& slot() { return *slot_; }

 private:
  std::shared_ptr<Slot> slot_;
  std::unique_lock<std::mutex> work_;
};

}  // namespace

Session ValueOf(const Slot& s) {
  Session v;
  v.game_type = s.dbo.GameType;
  v.uid = s.dbo.Uid;
  v.balance = s.Balance.Get();
  v.bet = s.Bet.Get();
  v.free_sp_count = s.FreeSpCount.Get();
  v.real_balance = s.RealBalance.Get();
  v.ops = s.Ops.Get();
  v.opid = s.Opid.Get();
  v.is_add_balance = s.IsAddBalance.Get();
  v.spin_balance = s.SpinBalance.Get();
  v.spin_count = s.SpinCount.Get();
  v.win_balance = s.WinBalance.Get();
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
  v.buy_bet = s.BuyBet.Get();
  v.last_order_ms = s.LastOrderMs.Get();
  v.audit_head = s.AuditHead.Get();
  v.history = s.History.Get();
  v.memo = s.memo;
  return v;
}

// Every cell is written through its own Set, which stores only what differs; amounts in the
// value already follow the cells' rounding, so the cells end up exactly as the value.
void StoreValue(const Session& v, Slot& s) {
  s.Balance.Set(v.balance);
  s.Bet.Set(v.bet);
  s.FreeSpCount.Set(v.free_sp_count);
  s.RealBalance.Set(v.real_balance);
  s.Ops.Set(v.ops);
  s.Opid.Set(v.opid);
  s.IsAddBalance.Set(v.is_add_balance);
  s.SpinBalance.Set(v.spin_balance);
  s.SpinCount.Set(v.spin_count);
  s.WinBalance.Set(v.win_balance);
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
  s.BuyBet.Set(v.buy_bet);
  s.LastOrderMs.Set(v.last_order_ms);
  s.AuditHead.Set(v.audit_head);
  s.History.Set(v.history);
  s.memo = v.memo;
}

SessionStore::Result MemoryStore::NextUid(int64_t& uid) {
  uid = uid_def_.fetch_add(1, std::memory_order_relaxed) + 1;
  return Result::kOk;
}

SessionStore::Result MemoryStore::Create(const Session& fresh) {
  std::shared_ptr<Slot> slot = table_.NewSlot(fresh.game_type, fresh.uid, fresh.token,
                                              limits_.sign_in_ttl, limits_.max_sessions);
  return slot ? Result::kOk : Result::kFull;
}

SessionStore::Loaded MemoryStore::Load(std::string_view game_type, std::string_view uid,
                                       std::string_view token, std::string_view receipt_key) {
  Loaded out;
  std::shared_ptr<Slot> slot = table_.FindSlot(game_type, uid, token);
  if (!slot) return out;
  auto hold = std::make_unique<SlotHold>(std::move(slot));
  if (!receipt_key.empty() && hold->slot().receipts) {
    for (const Slot::Receipt& r : *hold->slot().receipts) {
      if (r.key == receipt_key) out.repeat = Receipt{r.key, r.request, r.reply};
    }
  }
  out.value = ValueOf(hold->slot());
  out.value.memo = std::move(hold->slot().memo);  // the value's alone while the work runs
  out.hold = std::move(hold);
  out.result = Result::kOk;
  return out;
}

SessionStore::Result MemoryStore::Save(Hold& hold, Session& value, const Receipt* receipt) {
  Slot& slot = static_cast<SlotHold&>(hold).slot();
  StoreValue(value, slot);
  if (receipt != nullptr) {
    if (!slot.receipts) slot.receipts = std::make_unique<std::deque<Slot::Receipt>>();
    slot.receipts->push_back({receipt->key, receipt->request, receipt->reply});
    if (slot.receipts->size() > kReceipts) slot.receipts->pop_front();
  }
  slot.SaveUserData();
  return Result::kOk;
}

}  // namespace korvu::player
