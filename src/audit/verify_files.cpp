// The journal files read whole, and every player's records checked in the order of the chain.
#include <zlib.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <unordered_map>
#include <unordered_set>

#include "audit/record.h"
#include "audit/verify.h"

namespace korvu::audit {
namespace {

constexpr size_t kMaxLine = 1 << 20;

struct GzCloser {
  void operator()(gzFile f) const { gzclose(f); }
};

// One record as read, in the order of the files.
struct Held {
  std::string line, where, prev, hash;
  size_t file = 0;  // which file, by place on the command line
};

// The records of every player, each player's by file order.
struct Journals {
  std::vector<Held> records;
  std::vector<std::string> order;  // players by first appearance
  std::unordered_map<std::string, std::vector<size_t>> players;
};

// Reads one file into `j`; false with the message when a line is no record.
bool ReadFile(const std::string& file, size_t file_no, Journals& j, std::string& message) {
  std::unique_ptr<gzFile_s, GzCloser> in(gzopen(file.c_str(), "rb"));
  if (!in) return message = file + ": cannot be opened", false;
  std::string buf(kMaxLine + 2, '\0');
  std::string reason;
  Record r;
  for (uint64_t n = 1;; ++n) {
    if (gzgets(in.get(), buf.data(), static_cast<int>(buf.size())) == nullptr) {
      int code = 0;
      const char* text = gzerror(in.get(), &code);
      if (code != Z_OK && code != Z_STREAM_END) return message = file + ": read error: " + text, false;
      return true;
    }
    std::string_view line(buf.data(), std::strlen(buf.data()));
    std::string where = file + ":" + std::to_string(n);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    else if (line.size() > kMaxLine) return message = where + ": line longer than 1 MiB", false;
    if (!ParseRecord(line, r, reason)) return message = where + ": " + reason, false;
    std::string key = r.gt + '\t' + r.uid;
    auto [it, fresh] = j.players.try_emplace(key);
    if (fresh) j.order.push_back(key);
    it->second.push_back(j.records.size());
    j.records.push_back({std::string(line), std::move(where), r.prev_sha256, Sha256Hex(line), file_no});
  }
}

// Each instance writes a player's records in chain order, so within one file they must rise
// with the line (records are indexed in file order). `latest` holds, per file, the last line
// placed so far; a record placed after a later line of its own file was moved. False with the
// reason then; otherwise the record becomes its file's latest.
bool InFileOrder(const std::vector<Held>& all, size_t at, std::unordered_map<size_t, size_t>& latest,
                 std::string& reason) {
  auto [it, fresh] = latest.try_emplace(all[at].file, at);
  if (fresh || it->second < at) return it->second = at, true;
  reason = "comes before " + all[it->second].where +
           ", which precedes it in this player's chain (records out of order)";
  return false;
}

// The first bad record of one player (its index, or SIZE_MAX) and why.
// (A first record that names a previous one is refused by the verifier when chains must
// start from their first record.)
size_t CheckChain(Verifier& v, const std::vector<Held>& all, const std::vector<size_t>& mine, std::string& reason) {
  std::unordered_map<std::string_view, std::vector<size_t>> by_prev;
  std::unordered_set<std::string_view> hashes;
  for (size_t i : mine) {
    by_prev[all[i].prev].push_back(i);
    hashes.insert(all[i].hash);
  }
  // 1. The chain's first record: the one opening it, else the first whose predecessor is gone.
  size_t at = SIZE_MAX;
  for (size_t i : mine) {
    if (all[i].prev == kZeroHash) { at = i; break; }
  }
  for (size_t k = 0; at == SIZE_MAX && k < mine.size(); ++k) {
    if (!hashes.contains(all[mine[k]].prev)) at = mine[k];
  }
  if (at == SIZE_MAX) at = mine.front();
  // 2. Record by record, each next the one naming the last one's hash, in its file's order;
  //    repeats right after (a copy of a record placed, not held to any order).
  std::unordered_set<size_t> seen;
  std::unordered_map<size_t, size_t> latest;
  size_t last = at;
  while (at != SIZE_MAX) {
    if (!InFileOrder(all, at, latest, reason)) return at;
    if (!v.Check(all[at].line, all[at].where, reason)) return at;
    seen.insert(at);
    last = at;
    for (size_t i : by_prev[all[at].prev]) {
      if (seen.contains(i) || all[i].line != all[at].line) continue;
      if (!v.Check(all[i].line, all[i].where, reason)) return i;
      seen.insert(i);
    }
    const auto next = by_prev.find(all[at].hash);
    at = SIZE_MAX;
    if (next == by_prev.end()) break;
    for (size_t i : next->second) {
      if (!seen.contains(i)) { at = i; break; }
    }
  }
  // 3. A record never reached breaks the chain.
  for (size_t i : mine) {
    if (seen.contains(i)) continue;
    reason = "prev_sha256 is not the hash of this player's previous record " + all[last].where +
             " (a record altered, deleted or moved)";
    return i;
  }
  return SIZE_MAX;
}

}  // namespace

int VerifyFiles(Verifier& v, const std::vector<std::string>& files, std::ostream& out, std::ostream& err) {
  Journals j;
  std::string message;
  for (size_t f = 0; f < files.size(); ++f) {
    if (!ReadFile(files[f], f, j, message)) {
      err << message << "\n";
      return 1;
    }
  }
  size_t first_bad = SIZE_MAX;
  std::string reason, first_reason;
  for (const std::string& player : j.order) {
    const size_t bad = CheckChain(v, j.records, j.players[player], reason);
    if (bad < first_bad) {
      first_bad = bad;
      first_reason = reason;
    }
  }
  if (first_bad != SIZE_MAX) {
    err << j.records[first_bad].where << ": " << first_reason << "\n";
    return 1;
  }
  const VerifySummary& s = v.Summary();
  out << "ok: " << s.records << " records, " << s.players << " players (" << s.chains_from_start
      << " chains from their first record), " << s.repeats << " repeats, cost " << NanosText(s.cost_nanos)
      << ", win " << NanosText(s.win_nanos) << ", game files " << v.FilesSha256() << "\n";
  return 0;
}

std::string FirstFilesSha256(const std::string& file) {
  std::unique_ptr<gzFile_s, GzCloser> in(gzopen(file.c_str(), "rb"));
  if (!in) return {};
  std::string buf(kMaxLine + 2, '\0');
  if (gzgets(in.get(), buf.data(), static_cast<int>(buf.size())) == nullptr) return {};
  std::string_view line(buf.data(), std::strlen(buf.data()));
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Record r;
  std::string reason;
  return ParseRecord(line, r, reason) ? r.files_sha256 : std::string();
}

}  // namespace korvu::audit
