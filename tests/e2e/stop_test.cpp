// Stopping and logging as an operator meets them: a graceful stop in the middle of
// pipelined traffic, a stuck drain ended by a second signal, and a standard output that
// nobody reads or that goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes; nothing when `limit` passes first (the peer never closed).
std::optional<std::string> ReadToClose(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[65536];
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::nullopt;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string Heartbeats(int n) {
  std::string burst;
  for (int i = 0; i < n; ++i) burst += "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  return burst;
}

// SIGTERM while several clients have pipelined bursts on the wire: every request that
// reached the server is answered and has its access line, and the server exits 0.
TEST(Stop, SigtermAnswersEveryRequestAlreadyReceived) {
  ServerProcess server;
  server.StartDefault();
  constexpr int kClients = 4, kBurst = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    const std::string burst = Heartbeats(kBurst);
    ASSERT_EQ(::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(burst.size()));
    fds.push_back(fd);
  }
  const int idle = Connect(server.port());  // never sends: closed at once by the stop
  ASSERT_GE(idle, 0);
  // Each burst went out in one segment: once the first reply to it is back, all of it has
  // reached the server, and the stop must answer all of it.
  std::vector<std::string> first(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    pollfd p{fds[i], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the server answers the burst";
    char buf[65536];
    const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    first[i].assign(buf, static_cast<size_t>(n));
  }
  ::kill(server.pid(), SIGTERM);

  size_t replies = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    const int fd = fds[i];
    const std::optional<std::string> read = ReadToClose(fd, 20s);
    ASSERT_TRUE(read.has_value()) << "the server closes the connection after its last reply";
    const std::string got = first[i] + *read;
    const size_t n = CountOf(got, "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(n, static_cast<size_t>(kBurst)) << "every pipelined request is answered";
    // A reply written while the stop runs says it is the last; one written before the stop
    // began cannot know (the connection is then closed without a further reply).
    const size_t closing = CountOf(got, "Connection: close\r\n");
    EXPECT_LE(closing, 1u) << "only the last reply ends the connection";
    if (closing == 1) {
      EXPECT_GT(got.rfind("Connection: close\r\n"), got.rfind("HTTP/1.1 200 OK\r\n")) << "the last reply says so";
    }
    replies += n;
    ::close(fd);
  }
  EXPECT_EQ(ReadToClose(idle, 5s), std::optional<std::string>("")) << "closed without a reply";
  ::close(idle);

  const int status = server.WaitExit(30s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = server.Stdout();
  EXPECT_EQ(CountOf(out, "| 200 | "), replies) << "one access line per answered request";
  EXPECT_NE(out.find("received SIGTERM: stopping"), std::string::npos);
  EXPECT_NE(out.find("server stopped"), std::string::npos) << "the last entry";
  EXPECT_GT(out.rfind("server stopped"), out.rfind("| 200 | ")) << "written after the last access line";
}

// A request that never completes holds the drain up to its limit; a second signal ends the
// process at once.
TEST(Stop, ASecondSignalEndsAStuckDrainAtOnce) {
  ServerProcess server;
  std::string config = server.DefaultConfig();
  config += "    BodyTimeout: 120\n    DrainTimeout: 120\n";
  server.Start(config);
  ASSERT_TRUE(server.WaitReady());
  const int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  const std::string partial = "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab";
  ASSERT_GT(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), 0);
  ASSERT_TRUE(ServerHasRead(fd)) << "the server never read the request's start";
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.WaitExit(1s), -1) << "the drain waits for the unfinished request";
  const auto start = Clock::now();
  ::kill(server.pid(), SIGTERM);
  const int status = server.WaitExit(5s);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(server.Stderr().find("second stop signal: exiting at once"), std::string::npos);
  ::close(fd);
}

// Standard output a pipe that nobody reads: other clients are served throughout, what
// could not be written is counted and reported, and entries flow again once the reader
// is back. With the reader gone for good, the process lives on.
TEST(Stop, AStalledOrClosedStandardOutputNeverStopsServing) {
  for (const bool close_reader : {false, true}) {
    SCOPED_TRACE(close_reader ? "reader closed" : "reader stalled");
    ServerProcess server;
    const int reader = server.PipeStdout();
    ASSERT_GE(reader, 0);
    server.Start(server.DefaultConfig());
    ASSERT_TRUE(server.WaitReady());
    if (close_reader) ::close(reader);

    // Requests without a uid, each with a long target, write long access lines (and, up to
    // a cap a second, a warning): the pipe and then the queue fill.
    const std::string said = close_reader ? "write error: write console: Broken pipe" : "log: stdout is not keeping up";
    std::atomic<bool> stop{false};
    std::vector<std::thread> noisy;
    for (int t = 0; t < 3; ++t) {
      noisy.emplace_back([&] {
        ClientThread([&] {
          HttpClient c(server.port());
          const std::string target = "/korvu/slot/spin?" + std::string(240, 'x');
          while (!stop) c.Post(target, "");
        });
      });
    }
    HttpClient& c = server.client();
    Game g(c, SignIn(c));
    std::chrono::nanoseconds worst{0};
    // Spins go on for at least 4 s and until the server has said what befell its output
    // (at most a minute, however slow the build).
    const auto least = Clock::now() + 4s, most = Clock::now() + 60s;
    int spins = 0;
    bool told = false;
    while (Clock::now() < least || (!told && Clock::now() < most)) {
      const auto t = Clock::now();
      g.Spin(1);
      worst = std::max<std::chrono::nanoseconds>(worst, Clock::now() - t);
      if (++spins % 50 == 0) told = server.Stderr().find(said) != std::string::npos;
    }
    stop = true;
    for (auto& t : noisy) t.join();
    EXPECT_TRUE(server.Running()) << "a closed standard output never ends the process";
    EXPECT_GT(spins, 100);
    // A spin that waited for the stalled output would wait for the whole run; the margin
    // is for a loaded machine running a ThreadSanitizer server.
    EXPECT_LT(worst, 2s) << "no spin waits for standard output";
    EXPECT_TRUE(g.Check());
    EXPECT_EQ(g.problems(), "");
    // A stalled reader fills the queue: entries are dropped. A closed one makes every write
    // fail. Either is said once on standard error.
    EXPECT_TRUE(Eventually([&] { return server.Stderr().find(said) != std::string::npos; })) << server.Stderr();
    EXPECT_EQ(CountOf(server.Stderr(), said), 1u) << "once per episode";

    if (!close_reader) {
      // The reader resumes: what is written now arrives, and the episode's count is told.
      ::fcntl(reader, F_SETFL, O_NONBLOCK);
      std::string seen;
      char buf[1 << 16];
      const auto deadline = Clock::now() + 20s;
      bool marker_seen = false;
      while (Clock::now() < deadline && !marker_seen) {
        c.Post("/korvu/slot/heart", "", {{"uid", "marker"}, {"gt", "KORVU"}, {"token", "x"}});
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
        marker_seen = seen.find("token errormarkerKORVU") != std::string::npos;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(marker_seen) << "entries flow again";
      EXPECT_TRUE(Eventually([&] { return server.Stderr().find("log: stdout is keeping up again; ") != std::string::npos; }));
      // Stop while the reader still reads, so that the last entries can leave.
      std::atomic<bool> stopped{false};
      std::thread drain([&] {
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
          if (n > 0) continue;
          if (stopped) break;
          std::this_thread::sleep_for(10ms);
        }
      });
      EXPECT_EQ(server.Stop(), 0);
      stopped = true;
      drain.join();
      ::close(reader);
    }
  }
}

}  // namespace
}  // namespace korvu::e2e
