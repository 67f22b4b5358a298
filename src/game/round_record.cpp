#include "game/round_record.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace korvu::game {
namespace {

constexpr std::string_view kCardsMember = "\"cards\":";

void Hex(const player::RoundId& id, std::array<char, 32>& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 0xf];
  }
}

// Where the last cards member starts, or npos. A spin list is mostly numbers: the search
// goes from one 'c' to the previous one (the library's backward search for a string
// compares at every position, and the member sits at the start of a long text).
size_t LastMember(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const void* hit = memrchr(text.data(), kCardsMember[1], end);
    if (hit == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (at > 0 && text.substr(at - 1, kCardsMember.size()) == kCardsMember) return at - 1;
    end = at;
  }
  return std::string_view::npos;
}

}  // namespace

player::RoundId NewRoundId() {
  // The operating system's bytes are taken a batch at a time: one system call per batch of
  // ids instead of one per spin (a system call costs about a tenth of a spin's work). Each
  // thread has its own batch, and the process never forks, so no two ids share bytes.
  constexpr size_t kIdsPerBatch = 64;
  struct Batch {
    std::array<uint8_t, kIdsPerBatch * sizeof(player::RoundId)> bytes;
    size_t next = sizeof(bytes);
  };
  thread_local Batch batch;
  if (batch.next == batch.bytes.size()) {
    randombytes_buf(batch.bytes.data(), batch.bytes.size());
    batch.next = 0;
  }
  player::RoundId id;
  std::memcpy(id.data(), batch.bytes.data() + batch.next, id.size());
  batch.next += id.size();
  return id;
}

int64_t NextOrderMs(player::Session& s, int64_t now_ms) {
  const int64_t next = s.last_order_ms < now_ms ? now_ms : s.last_order_ms + 1;
  s.last_order_ms = next;
  return next;
}

std::string_view CardsOf(std::string_view spin_list) {
  // The cards are a list of lists of numbers (or null), so the member ends where its brackets
  // close; the last image is the one the spin ended on.
  const size_t member = LastMember(spin_list);
  if (member == std::string_view::npos) return {};
  const size_t start = member + kCardsMember.size();
  int depth = 0;
  for (size_t i = start; i < spin_list.size(); ++i) {
    const char c = spin_list[i];
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && (c == ']' || c == ',' || c == '}')) {
      return spin_list.substr(start, c == ']' ? i + 1 - start : i - start);
    }
  }
  return {};
}

void RecordRound(player::Session& s, const SpinFacts& facts, RoundRecord& out) {
  const SpinPlan& plan = *facts.plan;
  player::HistoryStep step;
  step.round_id = NewRoundId();
  step.time_ms = facts.time_ms;
  step.spin_type = static_cast<int32_t>(plan.driver_spin_type);
  step.free_left = static_cast<int32_t>(std::clamp<int64_t>(facts.free_left, 0, INT32_MAX));
  step.win_nano = facts.win_nano;
  step.cards = CardsOf(facts.spin_list);
  // A paid spin and the spin that pays for a bought feature each start a game.
  player::HistoryGameStart start{plan.kind == SpinPlan::kBuy ? 1 : 0, plan.bet_nano, plan.cost_nano,
                                 facts.credit_before_nano};
  const bool opens = plan.kind == SpinPlan::kPaid || plan.kind == SpinPlan::kBuy;
  const player::RoundId game =
      player::RecordStep(s.history, step, opens ? &start : nullptr, s.GetBalance());
  Hex(step.round_id, out.round_id);
  Hex(game, out.game_id);

  SettledStep& st = out.step;
  st.round_id = std::string_view(out.round_id.data(), out.round_id.size());
  st.game_id = std::string_view(out.game_id.data(), out.game_id.size());
  st.time_ms = facts.time_ms;
  st.uid = facts.uid;
  st.game_type = facts.game_type;
  st.spin_type = step.spin_type;
  st.bet_nano = plan.bet_nano;
  st.cost_nano = plan.cost_nano;
  st.win_nano = facts.win_nano;
  st.credit_before_nano = facts.credit_before_nano;
  st.credit_after_nano = s.GetBalance();
  st.cards = step.cards;
  st.free_left = step.free_left;
  st.market = s.market.name;
}

}  // namespace korvu::game
