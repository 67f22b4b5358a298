/*
 * Checks how command-line arguments become either a configuration file path or a reason to exit.
 * ParseCommandLine gets the arguments, program name, working directory, default file name and flag
 * name, and touches no real file in these cases. An exit_code of -1 means carry on with `path`; 0
 * and 2 mean stop and show `message`.
 */
#include "conf/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvu::conf {
namespace {

// Paths are built from the working directory as ../../conf plus the name, then normalised:
// /srv/game/bin gives /srv/conf. An absolute name is still appended, so /etc/x.yml becomes
// /srv/conf/etc/x.yml, while leading `..` parts climb and stop at the root. The flag wins over a
// positional name.
TEST(CommandLine, FileNameAndFlagResolveUnderConf) {
  const std::string wd = "/srv/game/bin";
  const struct {
    std::vector<std::string> args;
    std::string want_path;
  } cases[] = {
      {{}, "/srv/conf/server.yml"},
      {{"other.yml"}, "/srv/conf/other.yml"},
      {{"--config", "f.yml"}, "/srv/conf/f.yml"},
      {{"--config=f.yml"}, "/srv/conf/f.yml"},
      {{"a.yml", "--config", "b.yml"}, "/srv/conf/b.yml"},
      {{"a.yml", "junk", "--config", "b.yml", "--unknown"}, "/srv/conf/b.yml"},
      {{"/etc/x.yml"}, "/srv/conf/etc/x.yml"},
      {{"--config", "../../../etc/passwd"}, "/etc/passwd"},
      {{"a.yml", "positional"}, "/srv/conf/a.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_path);
    CommandLine cl = ParseCommandLine(c.args, "korvu-server", wd, "server.yml", "config");
    EXPECT_EQ(cl.exit_code, -1) << cl.message;
    EXPECT_EQ(cl.path, c.want_path);
  }
}

// A single dash starts shorthand letters, so `-config` fails at its first letter, c. The message
// must begin with the error on a line of its own, with the usage after it.
TEST(CommandLine, MalformedLinesExitWithStatusTwoAndUsage) {
  const struct {
    std::vector<std::string> args;
    std::string want_error;
  } cases[] = {
      {{"-config", "f.yml"}, "unknown shorthand flag: 'c' in -config"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"--verbose"}, "unknown flag: --verbose"},
      {{"a.yml", "-x"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    CommandLine cl = ParseCommandLine(c.args, "korvu-server", "/srv/game/bin", "server.yml", "config");
    EXPECT_EQ(cl.exit_code, 2);
    EXPECT_EQ(cl.message.rfind(c.want_error + "\n", 0), 0u) << cl.message;
    EXPECT_NE(cl.message.find("--config string   config file"), std::string::npos);
  }
}

// Help yields 0 rather than -1, so a caller can tell a successful early exit from a normal start.
TEST(CommandLine, HelpPrintsUsageAndExitsCleanly) {
  CommandLine cl = ParseCommandLine({"--help"}, "korvu-server", "/w/a/b", "server.yml", "config");
  EXPECT_EQ(cl.exit_code, 0);
  EXPECT_NE(cl.message.find("Usage of korvu-server"), std::string::npos);
  EXPECT_NE(cl.message.find("--check "), std::string::npos) << "the check is named in the usage";
}

}  // namespace
}  // namespace korvu::conf
