#include "player/session.h"

#include <bit>
#include <cstring>

#include "player/game_history.h"

namespace korvu::player {
namespace {

constexpr int64_t kStartingCredit = 100000 * util::kNanosPerCredit;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void Int(int64_t v) { Raw(static_cast<uint64_t>(v), 8); }
  void Amount(int64_t v) { Int(v); }
  void Text(const std::string& v) {
    Raw(v.size(), 4);
    out_ += v;
  }
  void Byte(uint8_t b) { out_ += static_cast<char>(b); }

 private:
  void Raw(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool Int(int64_t& v) {
    uint64_t u;
    if (!Raw(u, 8)) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  // Since version 4 an amount is an integer in billionths; before, the 8 bytes of a double
  // held to nine decimals, taken to the billionth it stands for.
  bool Amount(int64_t& v) {
    uint64_t u;
    if (!Raw(u, 8)) return false;
    if (version >= 4) {
      v = static_cast<int64_t>(u);
      return true;
    }
    const std::optional<int64_t> n = util::NanosOf(std::bit_cast<double>(u));
    if (n) v = *n;
    return n.has_value();
  }
  uint8_t version = kSessionRecordVersion;
  bool Text(std::string& v) {
    uint64_t n;
    if (!Raw(n, 4) || n > in_.size()) return false;
    v.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  bool Byte(uint8_t& b) {
    if (in_.empty()) return false;
    b = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool AtEnd() const { return in_.empty(); }

 private:
  bool Raw(uint64_t& v, int bytes) {
    if (in_.size() < static_cast<size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in_[i])} << (8 * i);
    in_.remove_prefix(bytes);
    return true;
  }
  std::string_view in_;
};

// Every stored field in record order; `io` is a Writer or a Reader and returns (for a
// reader) whether the field was read whole.
template <typename IO, typename S>
bool Fields(IO& io, S& s) {
  return io.Text(s.game_type) && io.Text(s.uid) && io.Amount(s.balance_nano) && io.Amount(s.bet_nano) &&
         io.Int(s.free_sp_count) && io.Amount(s.real_balance_nano) && io.Text(s.ops) &&
         io.Text(s.opid) && io.Text(s.is_add_balance) && io.Amount(s.spin_balance_nano) &&
         io.Int(s.spin_count) && io.Amount(s.win_balance_nano) && io.Int(s.win_count) &&
         io.Text(s.op_token) && io.Text(s.token) && io.Text(s.pic) && io.Int(s.fg_count) &&
         io.Int(s.select) && io.Text(s.data) && io.Int(s.status) && io.Text(s.order_id) &&
         io.Int(s.spin_type) && io.Int(s.idx) && io.Text(s.dc_free) && io.Amount(s.buy_bet_nano);
}

// The fields added by record version 2, after the first version's.
template <typename IO, typename S>
bool FieldsSince2(IO& io, S& s) {
  return io.Int(s.last_order_ms) && io.Text(s.audit_head) && io.Text(s.history);
}

// The fields added by record version 3: the market terms.
template <typename IO, typename S>
bool FieldsSince3(IO& io, S& s) {
  auto& m = s.market;
  return io.Text(m.name) && io.Int(m.min_round_ms) && io.Amount(m.max_stake_nano) && io.Int(m.feature_buy) &&
         io.Int(m.reality_check_ms) && io.Int(m.session_figures) && io.Int(m.signed_in_ms) &&
         io.Int(m.round_start_ms) && io.Int(m.reality_ack_ms) && io.Int(m.net_nano);
}

// The writer's calls return nothing; this adapter lets one field list serve both ways.
struct WriteAll {
  Writer& w;
  bool Int(int64_t v) { return w.Int(v), true; }
  bool Amount(int64_t v) { return w.Amount(v), true; }
  bool Text(const std::string& v) { return w.Text(v), true; }
};

}  // namespace

Session Session::Fresh(std::string_view game_type, std::string_view uid, std::string_view token) {
  Session s;
  s.game_type = game_type;
  s.uid = uid;
  s.token = token;
  // The starting credit is granted once, marked by is_add_balance; an operator's player
  // (non-empty ops) would bring its own credit, and sessions here never have one.
  if (s.ops.empty() && s.is_add_balance.empty()) {
    s.balance_nano += kStartingCredit;
    s.is_add_balance = "1";
  }
  return s;
}

std::string EncodeSession(const Session& s) {
  std::string out;
  out.reserve(260 + s.market.name.size() + s.game_type.size() + s.uid.size() + s.token.size() + s.data.size() +
              s.audit_head.size() + s.history.size());
  Writer w(out);
  w.Byte(kSessionRecordVersion);
  WriteAll all{w};
  Fields(all, s);
  FieldsSince2(all, s);
  FieldsSince3(all, s);
  return out;
}

std::optional<Session> DecodeSession(std::string_view bytes) {
  Reader r(bytes);
  uint8_t version = 0;
  if (!r.Byte(version) || version < 1 || version > kSessionRecordVersion) return std::nullopt;
  r.version = version;
  Session s;
  if (!Fields(r, s)) return std::nullopt;
  if (version >= 2 && !FieldsSince2(r, s)) return std::nullopt;
  if (version >= 3 && !FieldsSince3(r, s)) return std::nullopt;
  // A history is read back by walking it; one that is not whole is no record of ours.
  if (!r.AtEnd() || !HistoryValid(s.history)) return std::nullopt;
  if (version < 4 && !HistoryAmountsToNanos(s.history)) return std::nullopt;
  return s;
}

}  // namespace korvu::player
