#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "game_model.h"
#include "http_client.h"

namespace korvu::e2e {

// The real server binary, started in a temporary installation:
//   <root>/conf/server.yml   the configuration (DefaultConfig or the caller's text)
//   <root>/config/korvu/     a copy of the shipped game files
//   <root>/run/bin/          the working directory
// Standard output and error go to files that the test can read.
class ServerProcess {
 public:
  ServerProcess();
  // Stops a running server with SIGTERM and fails the test unless it exits with status 0;
  // fails it too when the server ended on its own without the test waiting for that, or
  // wrote a sanitizer report to standard error. Then removes the directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The loopback port chosen for this server (held until it binds it); once WaitReady has
  // returned, the port the server reported it listens on.
  uint16_t port() const { return port_; }
  // The admin port the server reported (0: none), once WaitReady has returned.
  uint16_t admin_port() const { return admin_port_; }
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_; }

  // The bundled configuration's shape listening on 127.0.0.1:port(), console at `level`,
  // file and Kafka sinks off. `logger_extra` is appended inside the Logger section
  // (indented two blanks).
  std::string DefaultConfig(const std::string& level = "info", const std::string& logger_extra = "") const;

  // Writes the configuration file (name under conf/) and starts the server with `args`.
  void Start(const std::string& config_text, const std::vector<std::string>& args = {},
             const std::string& config_name = "server.yml");
  // Starts with DefaultConfig() and waits until it accepts connections.
  void StartDefault();
  // Waits until this child reports, in the file the environment's KORVU_READY_FILE names,
  // that it listens, and its port accepts connections; fails the test (and returns false)
  // if the process exits first or `timeout` passes.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to exit (an end the test expects); returns its wait status, or
  // -1 on timeout.
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM, then waits for the exit; returns the wait status. Fails the test unless the
  // server exits with status 0 (a crash at stop is a signal, whose WEXITSTATUS reads 0), and
  // when it does not stop within `timeout` (then after a SIGKILL).
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends the server at once (an end the test expects); fails the test when the server had
  // already ended without the test waiting for that.
  void Kill();
  // Before Start: the server is started with this environment variable set too.
  void SetEnv(const std::string& name, const std::string& value) { env_.emplace_back(name, value); }
  // Before Start: the server's standard output becomes a pipe; returns its read end,
  // which the test owns.
  int PipeStdout();
  bool Running();

  std::string Stdout() const;
  // Standard error of every run of this fixture, restarts included.
  std::string Stderr() const;
  // Overwrites a file of the installation, relative to the root.
  void WriteFile(const std::string& relative, const std::string& text) const;

  HttpClient& client();

 private:
  std::string root_;
  std::string ReadyFile() const;

  uint16_t port_ = 0;
  uint16_t admin_port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  bool waited_ = false;
  bool stdout_pipe_ = false;
  int stdout_pipe_read_ = -1, stdout_pipe_write_ = -1;
  HttpClient* client_ = nullptr;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The protobuf bytes of a message.
template <typename M>
std::string Bytes(const M& m) {
  return m.SerializeAsString();
}

// Parses a reply body into a message; fails the test when it does not decode.
template <typename M>
M Parse(const std::string& body) {
  M m;
  EXPECT_TRUE(m.ParseFromString(body)) << "the reply does not decode";
  return m;
}

// Signs in a new player with game type KORVU.
Player SignIn(HttpClient& client);

// Log entries leave through queues: waits until `ready` holds (true) or `timeout` passes
// (false), checking every 10 ms.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the server has read everything sent so far on the client socket `fd`: the
// server's end of the connection holds no unread byte (as /proc/net/tcp shows it). False when
// `timeout` passes first.
bool ServerHasRead(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the work of a client thread: a request that throws (the server closed or reset the
// connection) fails the test instead of ending the test program, so that the fixture still
// reports how the server ended and what it wrote to standard error.
inline void ClientThread(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a client's request failed: " << e.what();
  }
}

// A loopback port that nothing listens on now, held by this process (bound, not listening)
// so that no other process is handed it; a peer that binds with SO_REUSEADDR can take it.
uint16_t FreePort();

// Lines of a text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace korvu::e2e
