// Large request bodies leave nothing resident behind them: a megabyte of empty fields
// decodes into tens of megabytes of message, which goes with the request.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace korvu::e2e {
namespace {

// VmRSS of a process, in kB; -1 when it cannot be read.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Bodies of the largest size the server reads (1 MiB), each a route and what it answers:
// half a million empty fields that the heart message does not know (field 15, length 0),
// as many empty elements of the spin's list of multipliers, both refused as bodies that
// do not decode; and one unknown field holding the whole megabyte, which decodes.
struct Body {
  const char* route;
  std::string bytes;
  std::string reply;
};

std::vector<Body> Bodies() {
  constexpr size_t kMiB = 1 << 20;
  std::string empty_unknown, empty_muls;
  while (empty_unknown.size() < kMiB) empty_unknown += std::string("\x7a\x00", 2);
  while (empty_muls.size() < kMiB) empty_muls += std::string("\x22\x00", 2);
  // Field 14 and a length of three varint bytes: 4 bytes of head, then the payload.
  const size_t len = kMiB - 4;
  std::string one_field = "\x72";
  for (size_t n = len, i = 0; i < 3; ++i, n >>= 7) one_field += static_cast<char>((n & 0x7f) | (i < 2 ? 0x80 : 0));
  one_field += std::string(len, 'x');
  return {{"/korvu/slot/heart", empty_unknown, ""},
          {"/korvu/slot/spin", empty_muls, std::string("\x22\x14unmarshal body error", 22)},
          {"/korvu/slot/heart", one_field, std::string("\x12\x00", 2)}};
}

// The address sanitizer keeps freed memory in quarantine: a server's resident memory
// means nothing in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMeasurable = false;
#else
constexpr bool kResidentMeasurable = true;
#endif

TEST(BodyMemory, AThousandMegabyteBodiesLeaveResidentMemoryWhereItWas) {
  if (!kResidentMeasurable) GTEST_SKIP() << "resident memory is not measurable under the address sanitizer";
  ServerProcess server;
  server.Start(server.DefaultConfig() + "    HandlerThreads: 8\n");
  ASSERT_TRUE(server.WaitReady());
  const Player p = SignIn(server.client());
  const std::vector<Body> bodies = Bodies();

  // The start: the server has served each kind of request once.
  ASSERT_EQ(server.client().Post("/korvu/slot/heart", "", p.Headers()).status, 200);
  const long start_kb = ResidentKb(server.pid());
  ASSERT_GT(start_kb, 0);

  constexpr int kClients = 8, kBodies = 1000;
  std::atomic<int> next{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] { ClientThread([&] {
      HttpClient c(server.port());
      for (int i; (i = next.fetch_add(1)) < kBodies;) {
        const Body& b = bodies[static_cast<size_t>(i) % bodies.size()];
        const HttpReply r = c.Post(b.route, b.bytes, p.Headers());
        answered += r.status == 200 && r.body == b.reply;
      }
    }); });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kBodies) << "every body is answered as its kind is";

  const long end_kb = ResidentKb(server.pid());
  EXPECT_LT(end_kb - start_kb, 64 * 1024) << "start " << start_kb << " kB, end " << end_kb << " kB";
}

}  // namespace
}  // namespace korvu::e2e
