/*
 * Runs ParseListenAddress over two tables: texts it accepts, with the host and port they give, and
 * texts it refuses by throwing std::runtime_error. An IPv6 host loses its brackets, an empty host
 * stays empty, and a wholly empty text means port 80.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvu::http {
namespace {

TEST(ListenAddress, AcceptedForms) {
  const struct {
    std::string text, host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080}, {":8080", "", 8080},
      {"[::1]:0", "::1", 0},                 {"localhost:65535", "localhost", 65535},
      {"", "", 80},                          {"0.0.0.0:00080", "0.0.0.0", 80},
  };
  // Leading zeros do not make a port octal: 00080 is 80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ListenAddress a = ParseListenAddress(c.text);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
}

TEST(ListenAddress, RefusedFormsNameTheTextAndTheReason) {
  const struct {
    std::string text, reason;
  } cases[] = {
      {"127.0.0.1:99999", "decimal number from 0 to 65535"},
      {"127.0.0.1:65536", "decimal number from 0 to 65535"},
      {"127.0.0.1:", "decimal number"},
      {"127.0.0.1:18240 ", "decimal number"},
      {" 127.0.0.1:18240", "neither an IP address nor a host name"},
      {"*:18240", "neither an IP address nor a host name"},
      {"127.0.0.1", "missing port"},
      {"::1:80", "brackets"},
      {"[::1:80", "unclosed bracket"},
      {"[zz]:80", "not an IPv6 address"},
      {"127.0.0.1:-1", "decimal number"},
      {"127.0.0.1:0x50", "decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseListenAddress(c.text);
      // This records a failure without throwing, so the catch below is not entered and the
      // remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // The text must appear unchanged, stray spaces included, so that an operator can see them.
      EXPECT_NE(what.find("listen tcp " + c.text + ": "), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace korvu::http
