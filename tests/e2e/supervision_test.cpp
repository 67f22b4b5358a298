// What a service manager sees of the real binary: the notices on $NOTIFY_SOCKET (READY=1
// once the server can take traffic, STOPPING=1 when a drain begins) and `--check`, which
// judges a configuration exactly as start-up would, without listening or connecting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "server_fixture.h"

namespace korvu::e2e {
namespace {
namespace fs = std::filesystem;

// A datagram socket bound in the test's folder, named to the server in NOTIFY_SOCKET as
// systemd names its own to a Type=notify service.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("no notify socket");
    path_.copy(addr.sun_path, path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind " + path_);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next notice, or empty when none comes within `timeout`.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A loopback socket that listens, so that a server configured on its port cannot.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no listening port");
    }
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

constexpr auto kStartUp = std::chrono::seconds(20);

// The web root and the audit journal are part of what READY=1 promises.
std::string ServedConfig(const ServerProcess& server) {
  return server.DefaultConfig() + "    WebRoot: ../../web\n  Audit:\n    File: ../../state/audit.jsonl\n";
}

TEST(Supervision, ReadyOnlyOnceServingAndStoppingWhenTheDrainBegins) {
  ServerProcess server;
  server.WriteFile("web/index.html", "<title>KORVU</title>");
  NotifySocket notify(server.root() + "/notify.sock");
  server.SetEnv("NOTIFY_SOCKET", notify.path());
  server.Start(ServedConfig(server));

  const std::string ready = notify.Next(kStartUp);
  ASSERT_NE(ready.find("READY=1"), std::string::npos) << "notice: " << ready << "\nstderr:\n" << server.Stderr();
  EXPECT_NE(ready.find("STATUS=serving on 127.0.0.1:"), std::string::npos) << ready;
  // At the moment of the notice: the port accepts, the page is served, the journal is open.
  EXPECT_TRUE(Accepts(server.port()));
  EXPECT_TRUE(fs::exists(server.root() + "/state/audit.jsonl"));
  HttpClient c(server.port());
  EXPECT_EQ(c.Send("GET", "/", "").body, "<title>KORVU</title>");
  EXPECT_FALSE(SignIn(c).uid.empty());

  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  const std::string stopping = notify.Next(kStartUp);
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << "notice: " << stopping;
  const int status = server.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The server's configuration: console on standard output, the game port at `listen`,
// then `extra` (more settings of the Server section, then other sections).
std::string ConfigAt(uint16_t listen, const std::string& extra = "") {
  return "Logger: {Stdout: stdout, Level: info}\nKORVU:\n  Server:\n    Listen: \"127.0.0.1:" +
         std::to_string(listen) + "\"\n    Name: e2e\n" + extra;
}

// A start-up that fails before it can serve never says READY=1.
TEST(Supervision, NoReadinessFromAStartUpThatFails) {
  Listener taken;
  const struct {
    const char* name;
    bool port_taken;
    std::string extra;
    const char* want;
  } cases[] = {
      {"game port in use", true, "", "listen failed: "},
      {"journal under a file", false, "  Audit:\n    File: ../../conf/server.yml/audit.jsonl\n",
       "audit journal cannot be opened: "},
      {"web root missing", false, "    WebRoot: ../../nothere\n", "web root ../../nothere: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess server;
    NotifySocket notify(server.root() + "/notify.sock");
    server.SetEnv("NOTIFY_SOCKET", notify.path());
    server.Start(ConfigAt(k.port_taken ? taken.port : server.port(), k.extra));
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(server.Stdout().find(k.want), std::string::npos) << server.Stdout();
    EXPECT_EQ(notify.Next(std::chrono::milliseconds(0)), "") << "a notice from a server that never served";
  }
}

// The first line a run wrote on standard error.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// --check says what start-up would say, word for word, and exits 1; a configuration that
// start-up could serve gets one line and 0. Neither listens nor connects: its port may be
// taken, its Redis and its audit Kafka may be absent, and its journal file is not created.
TEST(Supervision, CheckJudgesAConfigurationAsStartUpDoes) {
  Listener taken;
  const std::string served = "  Store:\n    Kind: redis\n    Addrs: [\"127.0.0.1:1\"]\n"
                             "  Audit:\n    File: ../../state/audit.jsonl\n    Kafka: {Topic: t, Addrs: [\"127.0.0.1:1\"]}\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string extra;
    bool drop_reel_file;  // rtp_98.json removed
    int want_exit;
    std::string want;     // the start of the check's output; for status 1 also in start-up's
  } cases[] = {
      {"can serve", {}, served, false, 0, "configuration ok: "},
      {"another file by flag", {"--config", "other.yml"}, "", false, 1, "read config error open "},
      {"malformed command line", {"-config", "x.yml"}, "", false, 2, "unknown shorthand flag: 'c' in -config"},
      {"does not fit", {}, "    IoThreads: [1]\n", false, 1, "服务执行异常"},
      {"server setting", {}, "    IoThreads: 1000\n", false, 1, "server settings cannot be used:\nKORVU.Server.IoThreads is 1000"},
      {"reel set of the variant missing", {}, "", true, 1, "KORVU.Game.Rtp is 98: "},
      {"market", {}, "  Market: atlantis\n", false, 1, "market settings cannot be used: market atlantis: unknown market"},
      {"store setting", {}, "  Store:\n    Kind: disk\n", false, 1, "store settings cannot be used: KORVU.Store.Kind"},
      {"audit setting", {}, "  Audit:\n    File: a.jsonl\n    Queue: 3\n", false, 1,
       "audit journal cannot be opened: audit settings cannot be used: KORVU.Audit.Queue"},
      {"web root exposes", {}, "    WebRoot: ../../conf\n", false, 1, "web root error: ../../conf would serve "},
      {"web root missing", {}, "    WebRoot: ../../nothere\n", false, 1, "web root ../../nothere: "},
      {"admin address", {}, "  Admin:\n    Listen: localhost\n", false, 1, "admin listen failed: listen tcp localhost: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess server;
    if (k.drop_reel_file) fs::remove(server.root() + "/config/korvu/rtp_98.json");
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), "--check");
    const std::string config = ConfigAt(taken.port, k.extra);
    server.Start(config, args);
    const int status = server.WaitExit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), k.want_exit);
    const std::string said = k.want_exit == 0 ? server.Stdout() : server.Stderr();
    EXPECT_EQ(said.rfind(k.want, 0), 0u) << said;
    EXPECT_FALSE(fs::exists(server.root() + "/state")) << "the check created the journal";
    if (k.want_exit == 0) {
      EXPECT_EQ(Lines(said).size(), 1u) << said;
      EXPECT_NE(said.find("store redis"), std::string::npos) << said;
      continue;
    }
    if (k.want_exit != 1) continue;
    // Start-up with the same files and arguments, on a free port, fails with the same line.
    const size_t before = server.Stderr().size();
    server.Start(ConfigAt(server.port(), k.extra), k.args);
    ASSERT_NE(server.WaitExit(), -1) << "start-up did not fail";
    const std::string started = server.Stdout() + server.Stderr().substr(before);
    EXPECT_NE(started.find(FirstLine(said)), std::string::npos) << "check: " << said << "\nstart-up: " << started;
  }
}

}  // namespace
}  // namespace korvu::e2e
