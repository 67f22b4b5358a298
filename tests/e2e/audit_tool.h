#pragma once
// Runs korvu-audit verify on journals a test's servers wrote, and reads what it said.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "server_fixture.h"

namespace korvu::e2e {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// korvu-audit verify --from-start on `journals` (paths separated by spaces) with the server's
// game files, bounded by timeout(1).
inline ToolRun Verify(const ServerProcess& server, const std::string& journals, const std::string& flags = "") {
  const std::string base = server.root() + "/verify";
  const std::string cmd = std::string("timeout 120 ") + KORVU_AUDIT_BIN + " verify --from-start " + flags +
                          " --dir " + server.root() + "/config/korvu " + journals + " >" + base + ".out 2>" +
                          base + ".err";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(base + ".out"), Slurp(base + ".err")};
}

}  // namespace korvu::e2e
