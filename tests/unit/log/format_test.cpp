/*
 * Checks the text that the log's formatting calls build and the level that a name selects. F and J
 * turn their arguments into an Arg array for Sprintf and Sprint, so each case compares a finished
 * string with the expected one, with no logger or sink involved.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "log/level.h"

namespace korvu::log {
namespace {

template <typename... A>
std::string F(std::string_view fmt, const A&... a) {
  // With no arguments the array has size zero, which is how the bare "100%%" case runs.
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  std::string out;
  Sprintf(out, fmt, args);
  return out;
}

template <typename... A>
std::string J(const A&... a) {
  const std::array<Arg, sizeof...(A)> args{MakeArg(a)...};
  std::string out;
  Sprint(out, args);
  return out;
}

// The double nearest to 1.005 lies just below it, so %.2f gives 1.00, not 1.01. A missing or
// surplus argument leaves a marker in the text.
TEST(Sprintf, VerbsTheServerUses) {
  const struct {
    std::string got, want;
  } cases[] = {
      {F("buy bet err %s %f %f", std::string("KORVU"), 1.0, 2.0), "buy bet err KORVU 1.000000 2.000000"},
      {F("free bet err %f %f", 5.0, 2.0), "free bet err 5.000000 2.000000"},
      {F("gameType error \n %s %s", std::string_view("KORVU2"), "KORVU"), "gameType error \n KORVU2 KORVU"},
      {F("服务器(%s)启动: %s---", "n", "127.0.0.1:8080"), "服务器(n)启动: 127.0.0.1:8080---"},
      {F("%d秒", int64_t{0}), "0秒"},
      {F("%v|%v|%v|%v", "s", 3, 2.5, true), "s|3|2.5|true"},
      {F("%+v", "detail"), "detail"},
      {F("%.2f %5d|%-3s|", 1.005, 42, "a"), "1.00    42|a  |"},
      {F("100%%"), "100%"},
      {F("%d %d", 1), "1 %!d(MISSING)"},
      {F("%d", 1, 2), "1%!(EXTRA 2)"},
      {F("%v", 1e21), "1e+21"},
      {F("%x", 255), "ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// In "1x2.5 true" the string x gets no blank on either side.
TEST(Sprint, BlankOnlyBetweenTwoNonStrings) {
  EXPECT_EQ(J("a", 1, 2), "a1 2");
  EXPECT_EQ(J("token error", "100001", "KORVU"), "token error100001KORVU");
  EXPECT_EQ(J(1, "x", 2.5, true), "1x2.5 true");
  EXPECT_EQ(J("read body error", "http: request body too large"),
            "read body errorhttp: request body too large");
}

TEST(GetLogLevel, NamesIgnoreCaseEmptyIsInfoUnknownIsDebug) {
  const struct {
    const char* text;
    Level want;
  } cases[] = {
      {"", Level::kInfo},       {"info", Level::kInfo},   {"Warn", Level::kWarn},
      {"ERROR", Level::kError}, {"debug", Level::kDebug}, {"dPanic", Level::kDPanic},
      {"fatal", Level::kFatal}, {"verbose", Level::kDebug},
  };
  for (const auto& c : cases) {
    // Two inputs expect kInfo and two kDebug, so the trace names the text, not the level.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(getLogLevel(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvu::log
