// The shipped proxy site waits longer than an instance can take to answer: a request nginx has
// given up on is never settled afterwards by the instance. The instance's longest answer is
// its request deadline, then a save's command time limit, then the fence that finds the save
// out; the shipped configuration and the built-in defaults both must fit under the proxy.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "conf/config.h"
#include "conf/yaml_decode.h"

namespace korvu::conf {
namespace {

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(KORVU_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << relative;
  return text.str();
}

// nginx's time `directive` in the site, in milliseconds ("10s", "1500ms").
int64_t NginxMs(const std::string& site, const std::string& directive) {
  std::smatch m;
  const std::regex re(directive + R"(\s+(\d+)(ms|s);)");
  EXPECT_TRUE(std::regex_search(site, m, re)) << directive << " not in the site";
  if (m.empty()) return 0;
  return std::stoll(m[1]) * (m[2] == "s" ? 1000 : 1);
}

int64_t LongestAnswerMs(const ServerConfig& k) { return k.Server.RequestTimeout + k.Store.Timeout + k.Store.FenceTimeout; }

TEST(DeployConsistency, TheProxyOutwaitsEveryAnswer) {
  const int64_t read_ms = NginxMs(ReadSource("deploy/nginx/korvu.conf"), "proxy_read_timeout");
  TOLKAConfig shipped;
  DecodeYaml(ReadSource("conf/server.yml"), shipped);
  const TOLKAConfig defaults;
  for (const TOLKAConfig* c : {static_cast<const TOLKAConfig*>(&shipped), &defaults}) {
    SCOPED_TRACE(c == &shipped ? "conf/server.yml" : "built-in defaults");
    EXPECT_LT(LongestAnswerMs(c->KORVU), read_ms);
    EXPECT_GE(c->KORVU.Server.RequestTimeout, 1000) << "room for a store round trip and a spin";
  }
}

}  // namespace
}  // namespace korvu::conf
