// The server against a client that has nothing but a socket: requests for players it never
// signed in, smuggled and malformed requests, slow and idle connections, too many of them.
// Every attack fails, the server goes on serving, and honest players' books stay exact.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "raw_client.h"
#include "server_fixture.h"

namespace korvu::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A plain TCP connection that sends exactly the bytes it is given.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything that arrives until the peer closes or `quiet` passes without a byte.
  std::string ReadAll(milliseconds quiet = milliseconds(1500)) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the peer to close; returns how long that took, or `limit` when it did not.
  milliseconds TimeToClose(milliseconds limit) {
    const auto start = Clock::now();
    char buf[4096];
    while (Clock::now() - start < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      }
    }
    return limit;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string Request(const std::string& path, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    const std::string& extra = "") {
  std::string r = "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  return r + extra + "\r\n" + body;
}

std::string SpinBody(double bet) {
  slot::SpinReq req;
  req.set_bet(bet);
  return req.SerializeAsString();
}

using Reply = RawReply;
inline std::vector<Reply> Replies(const std::string& bytes, bool head_only = false) {
  return RawReplies(bytes, head_only);
}

// Reads until `n` whole replies have arrived, the peer closes, or `limit` passes.
std::vector<Reply> ReadReplies(Raw& raw, size_t n, milliseconds limit = milliseconds(5000)) {
  std::string bytes;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !raw.closed()) {
    if (Replies(bytes).size() >= n) break;
    bytes += raw.ReadAll(milliseconds(20));
  }
  return Replies(bytes);
}

double CreditOf(HttpClient& c, const Player& p) { return Game(c, p).Info().balance(); }

// Process CPU time in clock ticks, from /proc.
long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { server.StartDefault(); }
  ServerProcess server;
};

// Requests that name a player they did not sign in: none plays, stores or changes anything.
TEST_F(Hostile, NobodyPlaysForAPlayerTheyDidNotSignIn) {
  HttpClient& c = server.client();
  const Player victim = SignIn(c);
  const std::string next_uid = std::to_string(std::stoll(victim.uid) + 1);
  slot::BuyFreeReq buy;
  buy.set_bet(1);
  buy.set_count(500);
  buy.set_buybonus(100);
  const std::string tail = victim.uid.substr(1);  // "KORVU" + "100001" == "KORVU1" + "00001"
  const struct {
    const char* name;
    std::string path, body;
    std::vector<std::pair<std::string, std::string>> headers;
  } attacks[] = {
      {"spin without a token", "/korvu/slot/spin", SpinBody(1), {{"uid", victim.uid}, {"gt", "KORVU"}}},
      {"spin with an empty token", "/korvu/slot/spin", SpinBody(1), {{"uid", victim.uid}, {"gt", "KORVU"}, {"token", ""}}},
      {"spin with a wrong token", "/korvu/slot/spin", SpinBody(1),
       {{"uid", victim.uid}, {"gt", "KORVU"}, {"token", std::string(25, '0')}}},
      {"spin for a uid nobody signed in", "/korvu/slot/spin", SpinBody(1), {{"uid", "999999"}, {"gt", "KORVU"}}},
      {"purchase for the next uid", "/korvu/slot/buyFree", buy.SerializeAsString(), {{"uid", next_uid}, {"gt", "KORVU"}}},
      {"the victim's token under a game type that runs into the uid", "/korvu/slot/spin", SpinBody(1),
       {{"uid", tail}, {"gt", "KORVU1"}, {"token", victim.token}}},
      // A repeated header is refused whichever of its lines comes first, so neither the first
      // nor the last line may be the one that counts.
      {"a second uid line after a stranger's", "/korvu/slot/spin", SpinBody(1),
       {{"uid", "999999"}, {"uid", victim.uid}, {"gt", "KORVU"}, {"token", victim.token}}},
      {"a stranger's uid line after the victim's", "/korvu/slot/spin", SpinBody(1),
       {{"uid", victim.uid}, {"uid", "999999"}, {"gt", "KORVU"}, {"token", victim.token}}},
      {"a second token line after a wrong one", "/korvu/slot/spin", SpinBody(1),
       {{"uid", victim.uid}, {"gt", "KORVU"}, {"token", "x"}, {"token", victim.token}}},
      {"a wrong token line after the right one", "/korvu/slot/spin", SpinBody(1),
       {{"uid", victim.uid}, {"gt", "KORVU"}, {"token", victim.token}, {"token", "x"}}},
      {"a second gt line", "/korvu/slot/spin", SpinBody(1),
       {{"uid", victim.uid}, {"gt", "KORVU"}, {"gt", "KORVU1"}, {"token", victim.token}}},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    Raw raw(server.port());
    ASSERT_TRUE(raw.Send(Request(a.path, a.body, a.headers)));
    const auto replies = ReadReplies(raw, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    if (a.path == "/korvu/slot/spin") {
      EXPECT_EQ(Parse<slot::SpinRet>(replies[0].body).err(), "server.dlgq");
    } else {
      EXPECT_EQ(Parse<slot::BuyFreeRet>(replies[0].body).count(), 0);
    }
  }
  EXPECT_EQ(CreditOf(c, victim), 100000);

  // The next player to sign in gets the uid a stranger tried to pre-play, with nothing on it.
  Game next(c, SignIn(c));
  ASSERT_EQ(next.player().uid, next_uid);
  EXPECT_EQ(next.PendingOnServer(), 0);
  next.Spin(1);
  EXPECT_EQ(next.problems(), "") << "the first spin costs the bet";
}

// The address sanitizer's runtime keeps freed memory in quarantine and itself needs
// descriptors: measurements of a server's memory and of running out of descriptors mean
// nothing in that build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResourcesMeasurable = false;
#else
constexpr bool kResourcesMeasurable = true;
#endif

// Requests for made-up players keep nothing, whether their uid is too long to look up or
// a well-formed uid that the store is asked about: the server's memory stays flat, and the
// players stay unknown.
TEST_F(Hostile, UnidentifiedRequestsStoreNothing) {
  if (!kResourcesMeasurable) GTEST_SKIP() << "memory is not measurable under the address sanitizer";
  const struct {
    const char* name;
    int requests;
    std::function<std::string(int)> uid;
  } cases[] = {
      {"8000-byte uids", 2000, [](int i) { return std::to_string(i) + std::string(8000, 'u'); }},
      // 20,000 sessions of the size a sign-in stores would take tens of megabytes.
      {"well-formed uids nobody signed in", 20000,
       [](int i) { return std::to_string(900000000 + i) + std::string(50, '7'); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Raw raw(server.port());
    const long before = RssKb(server.pid());
    // Bursts of 500, each read back before the next, so that neither side's buffers fill.
    constexpr int kBurst = 500;
    for (int first = 0; first < k.requests; first += kBurst) {
      std::string burst;
      for (int i = first; i < first + kBurst; ++i) {
        burst += Request("/korvu/slot/heart", "", {{"uid", k.uid(i)}, {"gt", "KORVU"}, {"token", "made-up"}});
      }
      ASSERT_TRUE(raw.Send(burst));
      ASSERT_EQ(ReadReplies(raw, kBurst, milliseconds(30000)).size(), static_cast<size_t>(kBurst));
    }
    const long after = RssKb(server.pid());
    EXPECT_LT(after - before, 8 * 1024) << "made-up players must not be kept (kB)";
  }
  EXPECT_EQ(server.Stdout().find(std::string(100, 'u')), std::string::npos) << "nor repeated in the log";
  // A made-up player the heartbeats named is still unknown: a spin for it is refused.
  Raw raw(server.port());
  ASSERT_TRUE(raw.Send(Request("/korvu/slot/spin", SpinBody(1),
                               {{"uid", "900000007" + std::string(50, '7')}, {"gt", "KORVU"}, {"token", "made-up"}})));
  const auto spin = ReadReplies(raw, 1);
  ASSERT_EQ(spin.size(), 1u);
  EXPECT_EQ(Parse<slot::SpinRet>(spin[0].body).err(), "server.dlgq");
}

// A body whose framing the server does not read exactly as the client meant is refused
// with the connection, so nothing in it is read as a request of its own.
TEST_F(Hostile, SmuggledRequestsAreRefusedWithTheConnection) {
  HttpClient& c = server.client();
  const Player victim = SignIn(c);
  const std::string smuggled =
      Request("/korvu/slot/spin", SpinBody(1), {{"uid", victim.uid}, {"gt", "KORVU"}, {"token", victim.token}});
  const std::vector<std::string> codings = {"gzip", "identity", "chunked, identity", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked"};
  for (const std::string& te : codings) {
    SCOPED_TRACE(te);
    Raw raw(server.port());
    ASSERT_TRUE(raw.Send("POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + te + "\r\n\r\n" + smuggled));
    const auto replies = Replies(raw.ReadAll());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
    EXPECT_EQ(replies[0].body, "400 Bad Request") << "the declared length matches the body";
    EXPECT_TRUE(raw.closed());
  }
  {
    SCOPED_TRACE("length and chunked at once");
    Raw raw(server.port());
    ASSERT_TRUE(raw.Send("POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled));
    const auto replies = Replies(raw.ReadAll());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 400);
  }
  {
    SCOPED_TRACE("a uid in the trailer of a chunked body");
    Raw raw(server.port());
    const std::string body = SpinBody(1);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    ASSERT_TRUE(raw.Send("POST /korvu/slot/spin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         std::string(size) + "\r\n" + body + "\r\n0\r\nuid: " + victim.uid +
                         "\r\ngt: KORVU\r\ntoken: " + victim.token + "\r\n\r\n"));
    const auto replies = ReadReplies(raw, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Parse<slot::SpinRet>(replies[0].body).err(), "server.bhf") << "the trailer named nobody";
  }
  EXPECT_EQ(CreditOf(c, victim), 100000) << "no smuggled spin ran";
}

// HEAD, the 400 reply, and Expect: 100-continue, read the way a strict client reads them.
TEST_F(Hostile, RepliesAreFramedExactly) {
  HttpClient& c = server.client();
  const Player p = SignIn(c);
  {
    SCOPED_TRACE("HEAD");
    Raw raw(server.port());
    ASSERT_TRUE(raw.Send("HEAD /korvu/slot/spin HTTP/1.1\r\nHost: x\r\n\r\n"
                         "HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                         "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    // Until three heads have come (a slow server, e.g. one built with ThreadSanitizer, may
    // pause between replies), then whatever else arrives.
    std::string bytes;
    const auto deadline = Clock::now() + milliseconds(5000);
    while (Clock::now() < deadline && !raw.closed() && Replies(bytes, true).size() < 3) {
      bytes += raw.ReadAll(milliseconds(20));
    }
    bytes += raw.ReadAll(milliseconds(300));
    // Two heads without bodies, then a reply with its body: any body byte after a HEAD
    // reply would be read as the start of the next status line.
    const auto heads = Replies(bytes, true);
    ASSERT_EQ(heads.size(), 3u) << bytes;
    EXPECT_EQ(heads[0].status, 404);
    EXPECT_EQ(heads[1].status, 404);
    EXPECT_NE(heads[0].head.find("Content-Length: 18"), std::string::npos) << "the length a GET would get";
    EXPECT_EQ(heads[2].status, 200);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x12\x00", 2)) << "only the heartbeat has a body";
  }
  {
    SCOPED_TRACE("100 Continue");
    Raw raw(server.port());
    const std::string body = SpinBody(1);
    ASSERT_TRUE(raw.Send("POST /korvu/slot/spin HTTP/1.1\r\nHost: x\r\nuid: " + p.uid + "\r\ngt: KORVU\r\ntoken: " + p.token +
                         "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    const auto interim = ReadReplies(raw, 1);
    ASSERT_EQ(interim.size(), 1u);
    EXPECT_EQ(interim[0].status, 100);
    ASSERT_TRUE(raw.Send(body));
    const auto final_reply = ReadReplies(raw, 1);
    ASSERT_EQ(final_reply.size(), 1u);
    EXPECT_EQ(Parse<slot::SpinRet>(final_reply[0].body).err(), "");
  }
  {
    SCOPED_TRACE("100 Continue for a body over the cap");
    Raw raw(server.port());
    ASSERT_TRUE(raw.Send("POST /korvu/slot/spin HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50000000\r\n\r\n"));
    const auto replies = ReadReplies(raw, 1);
    ASSERT_EQ(replies.size(), 1u) << "refused at once";
    EXPECT_EQ(replies[0].status, 200) << "without leave to send";
    EXPECT_EQ(Parse<slot::SpinRet>(replies[0].body).err(), "read body error");
    EXPECT_NE(replies[0].head.find("Connection: close"), std::string::npos);
  }
}

class HostileLimits : public ::testing::Test {
 protected:
  void Start(const std::string& extra) {
    std::string config = server.DefaultConfig();
    config += extra;
    server.Start(config);
    ASSERT_TRUE(server.WaitReady());
  }
  ServerProcess server;
};

// Slow and idle connections are closed at their limit while other clients are served.
TEST_F(HostileLimits, SlowAndIdleConnectionsAreClosedInTime) {
  Start("    HeaderTimeout: 1\n    BodyTimeout: 1\n    IdleTimeout: 2\n");
  const struct {
    const char* name;
    std::string first;       // sent at once
    bool trickle;            // then one header byte every 300 ms
    milliseconds limit;
  } cases[] = {
      {"slowloris header", "POST /korvu/slot/heart HTTP/1.1\r\n", true, milliseconds(1000)},
      {"connected and silent", "", false, milliseconds(1000)},
      {"stalled body", "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", false,
       milliseconds(1000)},
      {"idle after a reply", "POST /korvu/slot/heart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", false,
       milliseconds(2000)},
  };
  std::vector<std::thread> threads;
  std::vector<milliseconds> took(std::size(cases));
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      Raw raw(server.port());
      const auto start = Clock::now();
      raw.Send(cases[i].first);
      if (cases[i].trickle) {
        // The next byte once 300 ms have passed without the server closing the connection.
        while (Clock::now() - start < milliseconds(5000) && raw.Send("X") &&
               raw.TimeToClose(milliseconds(300)) == milliseconds(300)) {
        }
      }
      const auto sent = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      took[i] = sent + raw.TimeToClose(milliseconds(6000));
      std::lock_guard<std::mutex> lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  // Meanwhile an honest player is served throughout, a spin every 50 ms, until every slow
  // connection is done.
  Game g(server.client(), SignIn(server.client()));
  for (bool all_done = false; !all_done;) {
    g.Spin(1);
    std::unique_lock<std::mutex> lock(mu);
    all_done = cv.wait_for(lock, milliseconds(50), [&] { return done == std::size(cases); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A connection never closed shows as its 6 s wait; the margin is for a loaded machine
    // running a ThreadSanitizer server, whose watchdog looks four times a second.
    EXPECT_LE(took[i], cases[i].limit + milliseconds(2500));
    EXPECT_GE(took[i], cases[i].limit - milliseconds(100));
  }
  EXPECT_TRUE(g.Check());
  EXPECT_EQ(g.problems(), "");
}

// Beyond the connection cap a new connection is closed at once; below it, served again.
TEST_F(HostileLimits, ConnectionsBeyondTheCapAreClosed) {
  Start("    MaxConnections: 4\n");
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(server.port()));
    ASSERT_TRUE(held.back()->Send(Request("/korvu/slot/heart", "", {})));
    ASSERT_EQ(ReadReplies(*held.back(), 1).size(), 1u);
  }
  Raw extra(server.port());
  EXPECT_LT(extra.TimeToClose(milliseconds(2000)), milliseconds(1000));
  held.pop_back();
  // Served again once the server has seen the close: each try is a new connection.
  EXPECT_TRUE(Eventually([&] {
    Raw again(server.port());
    return again.Send(Request("/korvu/slot/heart", "", {})) && ReadReplies(again, 1, milliseconds(500)).size() == 1;
  }));
}

// Out of descriptors, the server neither spins nor stops: it serves the connections it has
// and accepts again as soon as descriptors free up.
TEST_F(Hostile, RunningOutOfDescriptorsNeitherSpinsNorStops) {
  if (!kResourcesMeasurable) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
  HttpClient& c = server.client();
  Game g(c, SignIn(c));
  rlimit limit{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  int open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd")) {
    (void)e;
    ++open_fds;
  }
  rlimit lowered = limit;
  lowered.rlim_cur = static_cast<rlim_t>(open_fds + 3);
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  std::vector<std::unique_ptr<Raw>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<Raw>(server.port()));
  ASSERT_TRUE(Eventually([&] { return server.Stdout().find("accept failed") != std::string::npos; }))
      << "the server never ran out of descriptors";
  // A second out of descriptors: what the server burns meanwhile is its retrying.
  const long cpu_before = CpuTicks(server.pid());
  std::this_thread::sleep_for(milliseconds(1000));
  for (int i = 0; i < 5; ++i) g.Spin(1);  // the connection it has is served
  const long cpu_used = CpuTicks(server.pid()) - cpu_before;
  // A server that retries accept in a loop burns the whole second; half of it leaves room for
  // the five spins under ThreadSanitizer on a loaded machine.
  EXPECT_LT(cpu_used, sysconf(_SC_CLK_TCK) / 2) << "ticks of CPU in a second while out of descriptors";

  crowd.clear();
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  const auto start = Clock::now();
  Raw late(server.port());
  ASSERT_TRUE(late.Send(Request("/korvu/slot/heart", "", {})));
  EXPECT_EQ(ReadReplies(late, 1).size(), 1u);
  EXPECT_LT(Clock::now() - start, milliseconds(3000)) << "the back-off is at most a fifth of a second";
  EXPECT_TRUE(g.Check());
  EXPECT_EQ(g.problems(), "");
  EXPECT_TRUE(Eventually([&] { return server.Stdout().find("accepting connections again") != std::string::npos; }));
  const std::string out = server.Stdout();
  size_t episodes = 0;
  for (size_t at = out.find("accept failed"); at != std::string::npos; at = out.find("accept failed", at + 1)) ++episodes;
  EXPECT_EQ(episodes, 1u) << "one line per episode, not per attempt";
}

}  // namespace
}  // namespace korvu::e2e
