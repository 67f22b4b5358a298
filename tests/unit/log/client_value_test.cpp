// Values that came from a client reach the log escaped and cut, whatever the verb or call.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/format.h"
#include "log/logger.h"

namespace korvu::log {
namespace {

template <typename... A>
std::string F(std::string_view fmt, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  std::string out;
  Sprintf(out, fmt, args);
  return out;
}

std::string Escaped(std::string_view v) {
  std::string out;
  AppendClientText(out, v);
  return out;
}

TEST(ClientValue, ControlBytesAndBrokenUtf8AreEscaped) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "KORVU", "KORVU"},
      {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
      {"backslash doubled, so an escape cannot be forged", "a\\nb", "a\\\\nb"},
      {"terminal escape", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"valid UTF-8 kept", "d\xc3\xa9j\xc3\xa0 \xe4\xb8\xad \xf0\x9f\x8e\xb0", "d\xc3\xa9j\xc3\xa0 \xe4\xb8\xad \xf0\x9f\x8e\xb0"},
      {"C1 control (CSI) in UTF-8", "\xc2\x9b" "31m", "\\u009b31m"},
      {"8-bit CSI alone", "\x9b" "31m", "\\x9b31m"},
      {"truncated sequence", "a\xe4\xb8", "a\\xe4\\xb8"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.in), c.want);
  }
}

TEST(ClientValue, LongValuesAreCutWithTheirLength) {
  const std::string cut = Escaped(std::string(1000, 'x'));
  EXPECT_EQ(cut, std::string(kMaxClientBytes, 'x') + "...(cut, 1000 bytes)");
  // The cut never splits an escape or a character.
  const std::string escapes = Escaped(std::string(300, '\x01'));
  EXPECT_EQ(escapes.substr(0, escapes.find("...")).size(), kMaxClientBytes / 4 * 4);
  EXPECT_EQ(escapes.find("...(cut, 300 bytes)"), kMaxClientBytes / 4 * 4);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xe4\xb8\xad";
  const std::string w = Escaped(wide);
  EXPECT_EQ(w.substr(0, w.find("...")), wide.substr(0, kMaxClientBytes / 3 * 3));
  EXPECT_EQ(Escaped(std::string(kMaxClientBytes, 'y')), std::string(kMaxClientBytes, 'y')) << "no cut at the limit";
}

// Every verb and the joined form write a client's value through the same escaping.
TEST(ClientValue, EveryVerbEscapes) {
  const Client v("a\nb");
  EXPECT_EQ(F("%s|%v|%q|%10s", v, v, v, v), "a\\nb|a\\nb|\"a\\nb\"|      a\\nb");
  EXPECT_EQ(F("%d|%x|%f|%.1s", v, v, v, v), "a\\nb|a\\nb|a\\nb|a\\nb") << "never cut inside an escape";
  EXPECT_EQ(F("%s", Client(std::string(100000, '\n'))).size(), kMaxClientBytes + std::string("...(cut, 100000 bytes)").size());
  const std::array<Arg, 3> joined{MakeArg("token error"), MakeArg(Client("7\r")), MakeArg(Client("KORVU"))};
  std::string out;
  Sprint(out, joined);
  EXPECT_EQ(out, "token error7\\rKORVU") << "a client's value is a string for the joining rule";
}

class Recorder final : public Writer {
 public:
  std::string Write(std::string_view entry) override {
    std::lock_guard<std::mutex> lock(mu);
    entries.emplace_back(entry);
    return "";
  }
  std::mutex mu;
  std::vector<std::string> entries;
};

// The sign-in that could forge a line: a 300,000-byte game type ending in a line break and
// a whole INFO entry, and a short one with the same tail and a terminal escape. Each stays
// one line of the entry that quoted it.
TEST(ClientValue, AForgedEntryStaysInsideTheEntryThatQuotesIt) {
  const std::string tail = "\r\n2026-12-16 09:00:00.000\tINFO\tforged";
  const std::string values[] = {std::string(300000 - tail.size(), 'K') + tail, "KORVU" + tail + "\x1b[2J"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v.size());
    auto rec = std::make_unique<Recorder>();
    Recorder* r = rec.get();
    std::vector<Sink> sinks;
    sinks.push_back(Sink{Level::kDebug, EncoderKind::kPlain, std::move(rec)});
    Logger logger(std::move(sinks), 0);
    logger.Warnf("session store %s: sign-in %s", "unavailable", Client(v));
    ASSERT_EQ(r->entries.size(), 1u);
    const std::string& e = r->entries[0];
    EXPECT_EQ(e.find('\n'), e.size() - 1) << "one line";
    EXPECT_EQ(e.find('\r'), std::string::npos);
    EXPECT_EQ(e.find('\x1b'), std::string::npos);
    EXPECT_EQ(e.find("\tINFO\tforged"), std::string::npos);
    EXPECT_LT(e.size(), 512u);
  }
}

}  // namespace
}  // namespace korvu::log
