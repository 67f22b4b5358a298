// The server configuration loader: the YAML decoding and the command line.
//
// The input is a YAML text, then command-line arguments, each part ended by a NUL byte.
// DecodeYaml may refuse a text only with the two exceptions it documents; the command
// line always resolves to a normalised absolute path or to one of the two exits.
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/command_line.h"
#include "conf/config.h"
#include "conf/yaml_decode.h"
#include "fuzz/fuzz_support.h"

namespace korvu::fuzz {
namespace {

constexpr std::string_view kWorkingDir = "/srv/korvu/build/bin";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void DecodeOnce(const std::string& text) {
  conf::TOLKAConfig config;
  try {
    conf::DecodeYaml(text, config);
  } catch (const conf::YamlSyntaxError& e) {
    KORVU_FUZZ_CHECK(StartsWith(e.what(), "yaml: "), e.what());
  } catch (const std::runtime_error& e) {
    KORVU_FUZZ_CHECK(StartsWith(e.what(), "decode "), e.what());
  }
}

// Lexically normal: absolute, no empty, "." or ".." component.
bool IsNormalPath(std::string_view path) {
  if (!StartsWith(path, "/")) return false;
  if (path == "/") return true;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

void ParseOnce(const std::vector<std::string>& args) {
  const conf::CommandLine c =
      conf::ParseCommandLine(args, "korvu-server", std::string(kWorkingDir), "server.yml", "config");
  switch (c.exit_code) {
    case -1:
      KORVU_FUZZ_CHECK(IsNormalPath(c.path), c.path);
      KORVU_FUZZ_CHECK(c.message.empty(), c.message);
      break;
    case 0:
    case 2:
      KORVU_FUZZ_CHECK(c.message.find("Usage of korvu-server:") != std::string::npos, c.message);
      break;
    default:
      Fail("exit code", std::to_string(c.exit_code));
  }
}

}  // namespace
}  // namespace korvu::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvu::fuzz::QuietProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (!rest.empty() && parts.size() < 8) {
    const size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  if (parts.empty()) parts.emplace_back();
  korvu::fuzz::DecodeOnce(parts.front());
  korvu::fuzz::ParseOnce(std::vector<std::string>(parts.begin() + 1, parts.end()));
  return 0;
}
