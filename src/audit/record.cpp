#include "audit/record.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <charconv>
#include <cmath>

#include "util/money.h"

namespace korvu::audit {
namespace {

using namespace std::string_view_literals;

// Enough for a record with ids, a board and the two hashes; a larger one grows as needed.
constexpr size_t kLineReserve = 768;

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any int64
  out.append(buf, end);
}

void AppendMember(std::string& out, std::string_view name) {
  out += ",\""sv;
  out += name;
  out += "\":"sv;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions where it has them: several times
// faster than libsodium's portable code on a line of a few hundred bytes, and every step
// hashes one. The algorithm is looked up once (a lookup per call would take a lock), and
// each thread keeps its own context, so that a hash allocates nothing and shares nothing.
const EVP_MD* Sha256Algorithm() {
  static const struct Fetched {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Fetched() { EVP_MD_free(md); }
  } fetched;
  return fetched.md;
}

void Sha256(std::string_view bytes, unsigned char* digest) {
  thread_local const struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } context;
  const EVP_MD* md = Sha256Algorithm();
  unsigned int size = 0;
  if (md != nullptr && context.ctx != nullptr && EVP_DigestInit_ex2(context.ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(context.ctx, digest, &size) == 1 && size == crypto_hash_sha256_BYTES) {
    return;
  }
  // The same function, slower: OpenSSL could not be used here.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

void Sha256Hex(std::string_view bytes, char* out) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  Sha256(bytes, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
}

std::string Sha256Hex(std::string_view bytes) {
  std::string hex(kHashHexSize, '0');
  Sha256Hex(bytes, hex.data());
  return hex;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of bytes that need no escape (nearly all of them) are copied whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (plain) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', s[i]};
      out.append(esc, sizeof esc);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, sizeof esc);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void AppendAmount(std::string& out, int64_t nanos) { util::AppendNanos(out, nanos); }

void WriteRecord(const game::SettledStep& step, const RecordContext& context, std::string_view prev,
                 std::string& line) {
  line.clear();
  if (line.capacity() < kLineReserve) line.reserve(kLineReserve);
  line += "{\"round_id\":"sv;
  AppendJsonString(line, step.round_id);
  AppendMember(line, "game_id"sv);
  AppendJsonString(line, step.game_id);
  AppendMember(line, "time_ms"sv);
  AppendInt(line, step.time_ms);
  AppendMember(line, "instance"sv);
  AppendJsonString(line, context.instance);
  AppendMember(line, "uid"sv);
  AppendJsonString(line, step.uid);
  AppendMember(line, "gt"sv);
  AppendJsonString(line, step.game_type);
  AppendMember(line, "spin_type"sv);
  AppendInt(line, step.spin_type);
  const std::pair<std::string_view, int64_t> amounts[] = {
      {"bet"sv, step.bet_nano},         {"cost"sv, step.cost_nano},
      {"win"sv, step.win_nano},         {"credit_before"sv, step.credit_before_nano},
      {"credit_after"sv, step.credit_after_nano}};
  for (const auto& [name, value] : amounts) {
    AppendMember(line, name);
    AppendAmount(line, value);
  }
  AppendMember(line, "cards"sv);
  AppendJsonString(line, step.cards);
  AppendMember(line, "free_left"sv);
  AppendInt(line, step.free_left);
  // Only a step of a market names it, so that a record of no market is as it always was.
  if (!step.market.empty()) {
    AppendMember(line, "market"sv);
    AppendJsonString(line, step.market);
  }
  AppendMember(line, "files_sha256"sv);
  AppendJsonString(line, context.files_sha256);
  AppendMember(line, "prev_sha256"sv);
  AppendJsonString(line, prev.empty() ? kZeroHash : prev);
  line += '}';
}

}  // namespace korvu::audit
