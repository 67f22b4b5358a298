#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "player/session_store.h"
#include "player/slot_table.h"
#include "player/uid_file.h"

namespace korvu::player {

// The default store: the process's own session table. A loaded session stays locked (its
// work lock) until the request's hold is released, so one player's requests run one after
// another and Save never conflicts. Receipts live in the session record beside the cells and
// are written by the same Save. Nothing survives the process but, with a uid file, the user
// ids it handed out: a restart then never hands out one of them again.
class MemoryStore final : public SessionStore {
 public:
  explicit MemoryStore(SlotTable& table, SessionLimits limits = {}, std::unique_ptr<UidFile> uids = nullptr)
      : table_(table), limits_(limits), uids_(std::move(uids)) {
    table_.SetIdleSeconds(limits.idle_seconds);
  }

  Result NextUid(int64_t& uid) override;
  Result Create(const Session& fresh) override;
  Loaded Load(std::string_view game_type, std::string_view uid, std::string_view token,
              std::string_view receipt_key = {}) override;
  // Load of `parts` only: a value without its history (or without anything) is not copied
  // out of the record at all.
  Loaded LoadParts(std::string_view game_type, std::string_view uid, std::string_view token,
                   std::string_view receipt_key, Parts parts);
  // Never waits for a turn, so the deadline the caller checked still holds.
  void LoadPartsAsync(std::string_view game_type, std::string_view uid, std::string_view token,
                      std::string_view receipt_key, Parts parts, Deadline /*deadline*/, LoadDone done) override {
    Loaded l = LoadParts(game_type, uid, token, receipt_key, parts);
    done.fn(done.ctx, l);
  }
  // Keeps the value's texts, with their room, for the thread's next load.
  void Recycle(Session&& value) override;
  Result Save(Hold& hold, Session& value, const Receipt* receipt = nullptr) override;
  // The table's own counter, after dropping what fell due (work in proportion to that, not
  // to the table).
  int64_t LiveSessions() override {
    table_.SweepOnce(table_.Now());
    return static_cast<int64_t>(table_.Size());
  }

  SlotTable& table() { return table_; }

 private:
  SlotTable& table_;
  const SessionLimits limits_;
  // The last user id handed out, when no uid file keeps them.
  std::atomic<int64_t> uid_def_{UidFile::kFirst - 1};
  const std::unique_ptr<UidFile> uids_;
};

// Copies between a session record and its value. ValueInto assigns into `value`'s texts, so
// that a reused value allocates nothing once its texts have room; the parts not asked for are
// left as they are. StoreValue without `with_history` leaves the record's history (and memo)
// as they are.
Session ValueOf(const Slot& slot);
void ValueInto(const Slot& slot, Session& value, SessionStore::Parts parts);
void StoreValue(const Session& value, Slot& slot, bool with_history = true);

}  // namespace korvu::player
