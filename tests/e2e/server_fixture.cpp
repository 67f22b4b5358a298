#include "server_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvu_pb/auth2.pb.h"
#include "support/refusing_port.h"

namespace korvu::e2e {
namespace fs = std::filesystem;

namespace {

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

uint16_t FreePort() { return testing::FreePort(); }

ServerProcess::ServerProcess() {
  char tmpl[] = "/tmp/korvu-e2e-XXXXXX";
  root_ = mkdtemp(tmpl);
  fs::create_directories(root_ + "/conf");
  fs::create_directories(root_ + "/run/bin");
  fs::create_directories(root_ + "/config");
  const fs::path games = fs::path(KORVU_SOURCE_DIR) / "config" / "korvu";
  if (fs::exists(games)) fs::copy(games, root_ + "/config/korvu", fs::copy_options::recursive);
  port_ = FreePort();
}

ServerProcess::~ServerProcess() {
  delete client_;
  if (pid_ > 0) {
    // Stopped the way an operator does; a server that ended on its own (unless the test
    // waited for that), did not stop cleanly, or reported a sanitizer finding fails the test.
    if (Running()) {
      Stop();  // which fails the test unless the exit is a clean 0
    } else if (!waited_) {
      ADD_FAILURE() << "the server ended on its own with wait status " << status_ << "\nstderr:\n" << Stderr();
    }
    const std::string err = Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                               "WARNING: ThreadSanitizer", "ERROR: ThreadSanitizer"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << "the server reported: " << report << "\n" << err;
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

int ServerProcess::Stop(std::chrono::milliseconds timeout) {
  if (!Running()) return status_;
  kill(pid_, SIGTERM);
  const int status = WaitExit(timeout);
  if (status != -1) {
    // A stop is clean only as exit status 0: a crash at stop (a signal) is a failure even
    // though WEXITSTATUS of it reads 0.
    if (status != 0) {
      ADD_FAILURE() << "the server did not stop cleanly: "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "exit status " + std::to_string(WEXITSTATUS(status)))
                    << "\nstderr:\n" << Stderr();
    }
    return status;
  }
  ADD_FAILURE() << "the server did not stop within " << timeout.count() << " ms of SIGTERM";
  Kill();
  return status_;
}

std::string ServerProcess::DefaultConfig(const std::string& level, const std::string& logger_extra) const {
  std::string text =
      "Sname: korvu\n"
      "Logger:\n"
      "  Stdout: stdout\n"
      "  Level: " + level + "\n" + logger_extra +
      "KORVU:\n"
      "  Server:\n"
      "    Listen: 127.0.0.1:" + std::to_string(port_) + "\n"
      "    Name: e2e\n";
  return text;
}

void ServerProcess::WriteFile(const std::string& relative, const std::string& text) const {
  const fs::path p = fs::path(root_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void ServerProcess::Start(const std::string& config_text, const std::vector<std::string>& args,
                          const std::string& config_name) {
  WriteFile("conf/" + config_name, config_text);
  const std::string out = root_ + "/stdout.txt", err = root_ + "/stderr.txt";
  const std::string ready = ReadyFile();
  ::unlink(ready.c_str());
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir((root_ + "/run/bin").c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error is kept across restarts, so that a report of an earlier run is still
    // scanned when the test ends.
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    setenv("KORVU_READY_FILE", ready.c_str(), 1);
    dup2(stdout_pipe_ ? stdout_pipe_write_ : o, 1);
    dup2(e, 2);
    if (stdout_pipe_) {
      close(stdout_pipe_write_);
      close(stdout_pipe_read_);
    }
    // Every sanitizer finding ends the server, and leaks are checked when it exits.
    setenv("ASAN_OPTIONS", "detect_leaks=1:halt_on_error=1", 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1", 1);
    setenv("TSAN_OPTIONS", "halt_on_error=1:second_deadlock_stack=1", 1);
    for (const auto& [name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KORVU_SERVER_BIN));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KORVU_SERVER_BIN, argv.data());
    _exit(127);
  }
  exited_ = false;
  waited_ = false;
  if (stdout_pipe_) close(stdout_pipe_write_);
}

int ServerProcess::PipeStdout() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  stdout_pipe_ = true;
  stdout_pipe_read_ = fds[0];
  stdout_pipe_write_ = fds[1];
  return fds[0];
}

void ServerProcess::StartDefault() {
  Start(DefaultConfig());
  ASSERT_TRUE(WaitReady());
}

bool ServerProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

std::string ServerProcess::ReadyFile() const { return root_ + "/ready.txt"; }

// Ready means: this very child wrote its ready file (so it listens, and on which ports) and
// its game port accepts a connection.
bool ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) {
      ADD_FAILURE() << "server exited with status " << status_ << "\nstdout:\n" << Stdout()
                    << "\nstderr:\n" << Stderr();
      return false;
    }
    std::istringstream ready(ReadFile(ReadyFile()));
    long pid = 0;
    unsigned game = 0, admin = 0;
    if (ready >> pid >> game >> admin && pid == pid_ && game > 0 && game <= 65535) {
      port_ = static_cast<uint16_t>(game);
      admin_port_ = static_cast<uint16_t>(admin);
      if (CanConnect(port_)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "server not ready\nstdout:\n" << Stdout() << "\nstderr:\n" << Stderr();
  return false;
}

int ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) {
      waited_ = true;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void ServerProcess::Kill() {
  if (Running()) {
    kill(pid_, SIGKILL);
    if (WaitExit(std::chrono::seconds(30)) == -1) ADD_FAILURE() << "the server outlived SIGKILL for 30 s";
  } else if (pid_ > 0 && !waited_) {
    // The test meant to end a running server: one that had already ended crashed or quit
    // on its own, which the test must hear about.
    ADD_FAILURE() << "the server had already ended (wait status " << status_ << ") before the test killed it"
                  << "\nstderr:\n" << Stderr();
  }
  waited_ = true;
}

std::string ServerProcess::Stdout() const { return ReadFile(root_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(root_ + "/stderr.txt"); }

HttpClient& ServerProcess::client() {
  if (client_ == nullptr) client_ = new HttpClient(port_);
  return *client_;
}

Player SignIn(HttpClient& client) {
  Player p = SignInPlayer(client);
  EXPECT_FALSE(p.uid.empty()) << "sign-in reply does not decode";
  return p;
}

bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// The bytes waiting unread at the socket whose local port is `local` and remote port
// `remote`, from a table in the form of /proc/net/tcp; -1 when no such socket is listed.
long UnreadAt(const std::string& table, uint16_t local, uint16_t remote) {
  std::istringstream in(ReadFile(table));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, here, there, state, queues;
    if (!(f >> slot >> here >> there >> state >> queues)) continue;
    auto port = [](const std::string& addr) { return std::stoul(addr.substr(addr.rfind(':') + 1), nullptr, 16); };
    if (port(here) != local || port(there) != remote) continue;
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

bool ServerHasRead(int fd, std::chrono::milliseconds timeout) {
  sockaddr_in mine{}, peer{};
  socklen_t len = sizeof mine, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return false;
  }
  const uint16_t client = ntohs(mine.sin_port), server = ntohs(peer.sin_port);
  return Eventually(
      [&] {
        // The server's end: local port the server's, remote port the client's.
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
          if (const long unread = UnreadAt(table, server, client); unread >= 0) return unread == 0;
        }
        return false;
      },
      timeout);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

}  // namespace korvu::e2e
