/*
 * Fills a configuration tree from YAML text, writing straight into the caller's object. DecodeYaml
 * parses the text and starts DecodeRecord at the root; each record pairs field names with
 * decoders, which either convert a scalar or list or walk a nested record. The path grows with
 * each level so that an error names the field it came from. Absent and null nodes leave their
 * field alone, which is how defaults set beforehand survive. Decoding stops at the first bad
 * value, and fields decoded before it keep their new values.
 */
#include "conf/yaml_decode.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/headers.h"

namespace korvu::conf {
namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw std::runtime_error("decode " + path + ": " + why);
}

// Treats a key without a value ("Level:") like a missing key. A quoted empty text is not absent,
// and each scalar decoder gives it a meaning of its own.
bool IsAbsent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// A plain (unquoted) scalar may be a YAML bool; a quoted one is always text.
bool PlainBool(const YAML::Node& n, bool& out) {
  // yaml-cpp tags a quoted scalar "!", which is what tells "true" in quotes from a bare true.
  if (n.Tag() == "!") return false;
  const std::string& s = n.Scalar();
  static const char* kTrue[] = {"true", "True", "TRUE"};
  static const char* kFalse[] = {"false", "False", "FALSE"};
  for (const char* t : kTrue) {
    // The assignment is also the result: it stores true and reports that a bool was found. When
    // nothing matches, out is left untouched.
    if (s == t) return (out = true);
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return true;
    }
  }
  return false;
}

// Reads the whole text as a signed integer with an optional 0x, 0o or 0b prefix after the sign.
// "0x1F" becomes "1F" in base 16, giving 31; "-0b101" becomes "-101" in base 2, giving -5. On
// failure out is unchanged, so the caller can try another reading.
bool ParseInteger(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  std::string t = s;
  int base = 10;
  size_t start = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // The length test guarantees a character after the zero, so a lone "0" stays decimal. A leading
  // zero without a letter does not mean octal: "010" is 10.
  if (t.size() > start + 1 && t[start] == '0') {
    char p = t[start + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    // Removes only the two prefix characters and keeps the sign in front, because strtoll is not
    // relied on to know 0o and 0b.
    if (base != 10) t.erase(start, 2);
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, base);
  // Refuses overflow, text without digits (a bare "0x" is empty by now) and trailing characters
  // such as the point in "1.5".
  if (errno != 0 || end == t.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

bool ParseDouble(const std::string& s, double& out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Infinity and NaN count as parsed here; a caller that needs a finite value must test for it.
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

void DecodeString(const YAML::Node& n, const std::string& path, std::string& out) {
  if (IsAbsent(n)) return;
  if (!n.IsScalar()) Fail(path, "expected a text, got a list or a map");
  bool b;
  // An unquoted true becomes the text "1" and false becomes "0"; in quotes they stay as written.
  // Numbers are copied as typed, so 007 keeps its zeros.
  if (PlainBool(n, b)) {
    out = b ? "1" : "0";
    return;
  }
  out = n.Scalar();
}

// Tries the readings from strict to loose: bool, empty text as 0, integer, then floating point.
// The integer comes before the double so that large values keep all their digits; a double is
// exact only up to 2^53.
void DecodeInt(const YAML::Node& n, const std::string& path, int64_t& out) {
  if (IsAbsent(n)) return;
  if (!n.IsScalar()) Fail(path, "expected a number, got a list or a map");
  const std::string& s = n.Scalar();
  bool b;
  if (PlainBool(n, b)) {
    out = b ? 1 : 0;
    return;
  }
  if (s.empty()) {
    out = 0;
    return;
  }
  int64_t i;
  if (ParseInteger(s, i)) {
    out = i;
    return;
  }
  double d;
  // Accepts forms such as "1e3" (1000) and cuts fractions toward zero, so 2.9 gives 2 and -2.9
  // gives -2. The limit lies just below 2^63, about 9.223e18, because casting a double outside the
  // int64_t range is undefined.
  if (ParseDouble(s, d) && std::isfinite(d) && std::fabs(d) < 9.2e18) {
    out = static_cast<int64_t>(d);
    return;
  }
  Fail(path, "cannot parse '" + s + "' as a number");
}

void DecodeInt32(const YAML::Node& n, const std::string& path, int32_t& out) {
  // Starts from the current value, so an absent node passes the range check and writes the same
  // number back.
  int64_t v = out;
  DecodeInt(n, path, v);
  if (v < INT32_MIN || v > INT32_MAX) Fail(path, "number out of range for a 32-bit integer");
  out = static_cast<int32_t>(v);
}

// Quoting makes no difference here, unlike in DecodeString. Known words are tried first, then any
// number, where nonzero means true: "2" is true and "0.0" is false. Words such as "yes" are
// refused.
void DecodeBool(const YAML::Node& n, const std::string& path, bool& out) {
  if (IsAbsent(n)) return;
  if (!n.IsScalar()) Fail(path, "expected a flag, got a list or a map");
  const std::string& s = n.Scalar();
  static const char* kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
  static const char* kFalse[] = {"0", "f", "F", "false", "False", "FALSE", ""};
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return;
    }
  }
  double d;
  if (ParseDouble(s, d)) {
    out = d != 0;
    return;
  }
  Fail(path, "cannot parse '" + s + "' as a flag");
}

void DecodeStrings(const YAML::Node& n, const std::string& path, std::vector<std::string>& out) {
  if (IsAbsent(n)) return;
  if (n.IsMap()) Fail(path, "expected a list, got a map");
  // A given list replaces the earlier one rather than adding to it, and "[]" leaves it empty.
  // Clearing comes after the absent and map checks, so those cases keep the old content.
  out.clear();
  if (n.IsScalar()) {
    std::string s;
    DecodeString(n, path, s);
    out.push_back(std::move(s));
    return;
  }
  for (size_t i = 0; i < n.size(); ++i) {
    // A fresh string for each element: a null element leaves it untouched and so becomes an empty
    // entry, which keeps the positions.
    std::string s;
    DecodeString(n[i], path + "[" + std::to_string(i) + "]", s);
    out.push_back(std::move(s));
  }
}

using FieldDecoder = std::function<void(const YAML::Node&, const std::string&)>;

// Walks a map node and hands each member whose key names a field (ignoring case) to that
// field's decoder. Later duplicates win, as they overwrite.
void DecodeRecord(const YAML::Node& n, const std::string& path,
                  const std::vector<std::pair<std::string_view, FieldDecoder>>& fields) {
  if (IsAbsent(n)) return;
  if (!n.IsMap()) Fail(path, "expected a map");
  for (const auto& kv : n) {
    // A key that is itself a list or a map cannot name a field and is passed over like an unknown
    // key.
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    for (const auto& [name, decode] : fields) {
      if (util::EqualsIgnoreCase(key, name)) {
        // The path takes the spelling of the table, not of the file: "logger: level:" is reported
        // as "Logger.Level". At the root the path is empty, and no leading dot is added.
        decode(kv.second, path.empty() ? std::string(name) : path + "." + std::string(name));
        break;
      }
    }
  }
}

// The decoders capture the config by reference and run before DecodeRecord returns, so the
// references stay valid. A new field needs an entry here; without one its key is silently ignored.
void DecodeLogConfig(const YAML::Node& n, const std::string& path, log::LogConfig& c) {
  auto& f = c.LogFileConfig;
  auto& k = c.LogKafkaConfig;
  DecodeRecord(
      n, path,
      {{"LogFileConfig",
        [&](const YAML::Node& v, const std::string& p) {
          DecodeRecord(v, p,
                       {{"Enable", [&](auto& x, auto& q) { DecodeBool(x, q, f.Enable); }},
                        {"Filename", [&](auto& x, auto& q) { DecodeString(x, q, f.Filename); }},
                        {"MaxSize", [&](auto& x, auto& q) { DecodeInt(x, q, f.MaxSize); }},
                        {"MaxAge", [&](auto& x, auto& q) { DecodeInt(x, q, f.MaxAge); }},
                        {"MaxBackups", [&](auto& x, auto& q) { DecodeInt(x, q, f.MaxBackups); }},
                        {"LocalTime", [&](auto& x, auto& q) { DecodeBool(x, q, f.LocalTime); }},
                        {"Compress", [&](auto& x, auto& q) { DecodeBool(x, q, f.Compress); }},
                        {"Level", [&](auto& x, auto& q) { DecodeString(x, q, f.Level); }}});
        }},
       {"LogKafkaConfig",
        [&](const YAML::Node& v, const std::string& p) {
          DecodeRecord(v, p,
                       {{"Enable", [&](auto& x, auto& q) { DecodeBool(x, q, k.Enable); }},
                        {"Topic", [&](auto& x, auto& q) { DecodeString(x, q, k.Topic); }},
                        {"Partition", [&](auto& x, auto& q) { DecodeInt32(x, q, k.Partition); }},
                        {"Addrs", [&](auto& x, auto& q) { DecodeStrings(x, q, k.Addrs); }},
                        {"Level", [&](auto& x, auto& q) { DecodeString(x, q, k.Level); }}});
        }},
       {"Stdout", [&](auto& x, auto& q) { DecodeString(x, q, c.Stdout); }},
       {"Level", [&](auto& x, auto& q) { DecodeString(x, q, c.Level); }},
       {"SimilarPerSecond", [&](auto& x, auto& q) { DecodeInt(x, q, c.SimilarPerSecond); }}});
}

// Kafka is decoded as a record within this one, so giving only its Topic leaves its Addrs as they
// were.
void DecodeAuditInfo(const YAML::Node& n, const std::string& path, AuditInfo& a) {
  DecodeRecord(
      n, path,
      {{"File", [&](auto& x, auto& q) { DecodeString(x, q, a.File); }},
       {"MaxSize", [&](auto& x, auto& q) { DecodeInt(x, q, a.MaxSize); }},
       {"Queue", [&](auto& x, auto& q) { DecodeInt(x, q, a.Queue); }},
       {"StopTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, a.StopTimeout); }},
       {"Kafka", [&](const YAML::Node& v, const std::string& p) {
          DecodeRecord(v, p,
                       {{"Topic", [&](auto& x, auto& q) { DecodeString(x, q, a.Kafka.Topic); }},
                        {"Addrs", [&](auto& x, auto& q) { DecodeStrings(x, q, a.Kafka.Addrs); }}});
        }}});
}

// Checks the kind of each value, not its range: a negative number for a count or a timeout is
// stored as given. Sections are independent and may come in any order or be missing.
void DecodeServerConfig(const YAML::Node& n, const std::string& path, ServerConfig& c) {
  auto& s = c.Server;
  DecodeRecord(
      n, path,
      {{"Server", [&](const YAML::Node& v, const std::string& p) {
          DecodeRecord(
              v, p,
              {{"Listen", [&](auto& x, auto& q) { DecodeString(x, q, s.Listen); }},
               {"Name", [&](auto& x, auto& q) { DecodeString(x, q, s.Name); }},
               {"IoThreads", [&](auto& x, auto& q) { DecodeInt(x, q, s.IoThreads); }},
               {"HandlerThreads", [&](auto& x, auto& q) { DecodeInt(x, q, s.HandlerThreads); }},
               {"HeaderTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, s.HeaderTimeout); }},
               {"BodyTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, s.BodyTimeout); }},
               {"IdleTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, s.IdleTimeout); }},
               {"RequestTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, s.RequestTimeout); }},
               {"MaxConnections", [&](auto& x, auto& q) { DecodeInt(x, q, s.MaxConnections); }},
               {"SignInRate", [&](auto& x, auto& q) { DecodeInt(x, q, s.SignInRate); }},
               {"SignInBurst", [&](auto& x, auto& q) { DecodeInt(x, q, s.SignInBurst); }},
               {"DrainTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, s.DrainTimeout); }},
               {"WebRoot", [&](auto& x, auto& q) { DecodeString(x, q, s.WebRoot); }},
               {"MaxConnectionsPerAddress",
                [&](auto& x, auto& q) { DecodeInt(x, q, s.MaxConnectionsPerAddress); }}});
        }},
       {"Market", [&](auto& x, auto& q) { DecodeString(x, q, c.Market); }},
       {"Admin", [&](const YAML::Node& v, const std::string& p) {
          // The nested record has a single member, but going through DecodeRecord still gives it
          // the map check and the full path in errors.
          DecodeRecord(v, p, {{"Listen", [&](auto& x, auto& q) { DecodeString(x, q, c.Admin.Listen); }}});
        }},
       {"Game", [&](const YAML::Node& v, const std::string& p) {
          DecodeRecord(v, p, {{"Rtp", [&](auto& x, auto& q) { DecodeInt(x, q, c.Game.Rtp); }}});
        }},
       {"Store", [&](const YAML::Node& v, const std::string& p) {
          auto& st = c.Store;
          DecodeRecord(v, p,
                       {{"Kind", [&](auto& x, auto& q) { DecodeString(x, q, st.Kind); }},
                        {"Addrs", [&](auto& x, auto& q) { DecodeStrings(x, q, st.Addrs); }},
                        {"Password", [&](auto& x, auto& q) { DecodeString(x, q, st.Password); }},
                        {"DB", [&](auto& x, auto& q) { DecodeInt(x, q, st.DB); }},
                        {"Prefix", [&](auto& x, auto& q) { DecodeString(x, q, st.Prefix); }},
                        {"Timeout", [&](auto& x, auto& q) { DecodeInt(x, q, st.Timeout); }},
                        {"FenceTimeout", [&](auto& x, auto& q) { DecodeInt(x, q, st.FenceTimeout); }},
                        {"Pool", [&](auto& x, auto& q) { DecodeInt(x, q, st.Pool); }},
                        {"MaxSessions", [&](auto& x, auto& q) { DecodeInt(x, q, st.MaxSessions); }},
                        {"SignInTTL", [&](auto& x, auto& q) { DecodeInt(x, q, st.SignInTTL); }},
                        {"UidFile", [&](auto& x, auto& q) { DecodeString(x, q, st.UidFile); }}});
        }},
       {"Audit", [&](const YAML::Node& v, const std::string& p) { DecodeAuditInfo(v, p, c.Audit); }}});
}

}  // namespace

void DecodeYaml(const std::string& text, TOLKAConfig& target) {
  YAML::Node root;
  try {
    // Only the parsing is inside the try, so bad syntax gives YamlSyntaxError while a value that
    // does not convert keeps its own error type.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw YamlSyntaxError(std::string("yaml: ") + e.what());
  }
  // Empty text loads as null, which is valid and changes nothing in target.
  if (IsAbsent(root)) return;
  DecodeRecord(
      root, "",
      {{"Sname", [&](auto& x, auto& q) { DecodeString(x, q, target.Sname); }},
       {"Logger", [&](auto& x, auto& q) { DecodeLogConfig(x, q, target.Logger); }},
       {"KORVU", [&](auto& x, auto& q) { DecodeServerConfig(x, q, target.KORVU); }}});
}

}  // namespace korvu::conf
