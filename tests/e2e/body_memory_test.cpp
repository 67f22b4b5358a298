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

// A heart body of the largest size the server reads: 524,288 empty fields (field 15,
// length 0), which the heart message does not know and keeps as unknown fields.
std::string EmptyFieldsBody() {
  std::string body;
  body.reserve(1 << 20);
  while (body.size() < (1 << 20)) body += std::string("\x7a\x00", 2);
  return body;
}

TEST(BodyMemory, AThousandMegabyteBodiesLeaveResidentMemoryWhereItWas) {
  ServerProcess server;
  server.Start(server.DefaultConfig() + "    HandlerThreads: 8\n");
  ASSERT_TRUE(server.WaitReady());
  const Player p = SignIn(server.client());
  const std::string body = EmptyFieldsBody();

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
      while (next.fetch_add(1) < kBodies) {
        const HttpReply r = c.Post("/korvu/slot/heart", body, p.Headers());
        answered += r.status == 200 && r.body == std::string("\x12\x00", 2);
      }
    }); });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kBodies) << "every body is decoded and answered";

  const long end_kb = ResidentKb(server.pid());
  EXPECT_LT(end_kb - start_kb, 64 * 1024) << "start " << start_kb << " kB, end " << end_kb << " kB";
}

}  // namespace
}  // namespace korvu::e2e
