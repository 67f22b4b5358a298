#pragma once
// An nginx of a test's own, run with the shipped site configuration (deploy/nginx/korvu.conf)
// in front of the test's instances.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/redis_server.h"
#include "server_fixture.h"

namespace korvu::e2e::multi_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The shipped site configuration with the test's own ports in place of the shipped
// addresses (nginx's listen address and the three instances). Fails when one of the shipped
// addresses is missing, so that the file and this test stay in step.
inline ::testing::AssertionResult SiteConfig(uint16_t listen, const std::vector<uint16_t>& instances,
                                      std::string& out) {
  const std::string path = std::string(KORVU_SOURCE_DIR) + "/deploy/nginx/korvu.conf";
  out = ReadText(path);
  if (out.empty()) return ::testing::AssertionFailure() << "cannot read " << path;
  std::vector<std::pair<std::string, uint16_t>> swaps = {{"127.0.0.1:18240", listen}};
  for (size_t i = 0; i < instances.size(); ++i) {
    swaps.emplace_back("127.0.0.1:" + std::to_string(18241 + i), instances[i]);
  }
  for (const auto& [shipped, port] : swaps) {
    const size_t at = out.find(shipped);
    if (at == std::string::npos || out.find(shipped, at + 1) != std::string::npos) {
      return ::testing::AssertionFailure()
             << path << " does not name " << shipped << " exactly once";
    }
    out.replace(at, shipped.size(), "127.0.0.1:" + std::to_string(port));
  }
  return ::testing::AssertionSuccess();
}

// An nginx of the test's own: the site configuration included by a minimal nginx.conf in a
// temporary directory that holds everything nginx writes; its master process runs in the
// foreground as this process's child. The destructor stops it and removes the directory.
class NginxProcess {
 public:
  NginxProcess() {
    char tmpl[] = "/tmp/korvu-nginx-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  }
  ~NginxProcess() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  // Starts nginx with `site` (which listens on 127.0.0.1:port) and waits until it accepts.
  ::testing::AssertionResult Start(const std::string& site, uint16_t port) {
    if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary directory";
    // Started as root, nginx runs its workers as nobody; they must reach the temporary
    // folders that the master creates (and hands to them) beneath this directory.
    ::chmod(dir_.c_str(), 0755);
    std::ofstream(dir_ + "/korvu.conf") << site;
    // Everything nginx writes stays in the directory; each worker may hold every client
    // connection and as many to the instances.
    std::string text = R"(daemon off;
worker_processes 2;
pid @/nginx.pid;
error_log @/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path @/body;
  proxy_temp_path @/proxy;
  fastcgi_temp_path @/fastcgi;
  uwsgi_temp_path @/uwsgi;
  scgi_temp_path @/scgi;
  include @/korvu.conf;
}
)";
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_);
    std::ofstream(dir_ + "/nginx.conf") << text;
    const std::string out = dir_ + "/output.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string prefix = dir_ + "/", conf = dir_ + "/nginx.conf", log = dir_ + "/error.log";
      // -e: the log of start-up, before the configuration is read, goes there too.
      const char* argv[] = {"nginx",      "-p", prefix.c_str(), "-c",
                            conf.c_str(), "-e", log.c_str(),    nullptr};
      ::execv("/usr/sbin/nginx", const_cast<char**>(argv));
      ::execvp("nginx", const_cast<char**>(argv));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!testing::Accepting(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure() << "nginx ended with wait status " << status << ":\n"
                                             << ReadText(out) << ReadText(dir_ + "/error.log");
      }
      if (Clock::now() > deadline) return ::testing::AssertionFailure() << "nginx does not accept";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionSuccess();
  }

  std::string ErrorLog() const { return ReadText(dir_ + "/error.log"); }

 private:
  // SIGTERM is nginx's fast shutdown: the master ends its workers, then itself.
  void Stop() {
    if (pid_ <= 0) return;
    bool graceful = false;
    testing::EndChild(pid_, SIGTERM, std::chrono::seconds(10), &graceful);
    if (!graceful) ADD_FAILURE() << "nginx did not stop on SIGTERM";
    pid_ = -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace korvu::e2e::multi_instance
