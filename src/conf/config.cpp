/*
 * Loads the YAML configuration named by the command line and holds the process-wide copy.
 * InitConfig resets that copy and passes it to LoadConfig, which resolves the path, checks the
 * file, reads it whole and decodes it. Command-line exits and file or syntax errors end the
 * process here, while other decoding exceptions reach the caller.
 */
#include "conf/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "conf/command_line.h"
#include "conf/yaml_decode.h"
#include "util/path.h"

namespace korvu::conf {
namespace {

// Does not return, so callers need no else branch after it.
void PrintAndExit(const std::string& text, int status) {
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  std::exit(status);
}

}  // namespace

void LoadConfig(std::string_view cfg_name, std::string_view cmd_name, TOLKAConfig& target,
                const std::vector<std::string>& args, std::string_view program) {
  std::string path;
  LoadConfig(cfg_name, cmd_name, target, args, program, path);
}

void LoadConfig(std::string_view cfg_name, std::string_view cmd_name, TOLKAConfig& target,
                const std::vector<std::string>& args, std::string_view program, std::string& path) {
  CommandLine cl =
      ParseCommandLine(args, program, util::WorkingDirectory(), cfg_name, cmd_name);
  if (cl.exit_code >= 0) PrintAndExit(cl.message, cl.exit_code);
  // Stored before the file is read, so the path is known even if decoding throws.
  path = cl.path;

  // A directory opens like a file and reads as empty, which would serve defaults: only a
  // regular file (or a link to one) is a configuration.
  std::error_code ec;
  // The error_code overload reports a missing or inaccessible path as false instead of throwing.
  if (!std::filesystem::is_regular_file(cl.path, ec)) {
    PrintAndExit("read config error open " + cl.path + ": not a readable file\n", 1);
  }
  std::ifstream in(cl.path, std::ios::binary);
  if (!in) PrintAndExit("read config error open " + cl.path + ": no such file or unreadable\n", 1);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) PrintAndExit("read config error read " + cl.path + "\n", 1);
  try {
    DecodeYaml(text.str(), target);
  } catch (const YamlSyntaxError& e) {
    PrintAndExit(std::string("read config error") + e.what() + "\n", 1);
  }
}

// Built on first use, so it is ready whichever caller comes first. Later writes are not
// synchronised.
TOLKAConfig& Config() {
  static TOLKAConfig config;
  return config;
}

namespace {
std::string& StoredConfigPath() {
  static std::string path;
  return path;
}
}  // namespace

void InitConfig(const std::vector<std::string>& args, std::string_view program) {
  // Restores the declared defaults, so nothing from an earlier call remains before decoding.
  Config() = TOLKAConfig{};
  LoadConfig("server.yml", "config", Config(), args, program, StoredConfigPath());
}

const std::string& ConfigPath() { return StoredConfigPath(); }

}  // namespace korvu::conf
