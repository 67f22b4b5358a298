/*
 * Checks how YAML text is laid over a TOLKAConfig that already holds its defaults. DecodeYaml
 * writes into the object it is given: keys that are present replace fields, and absent ones leave
 * them as they were. Values are converted where a sensible reading exists. Otherwise a
 * std::runtime_error names the path of the key, while text that is not YAML at all raises
 * YamlSyntaxError.
 */
#include "conf/yaml_decode.h"

#include <gtest/gtest.h>

namespace korvu::conf {
namespace {

// Covers the accepted conversions: "5" and 7.0 become whole numbers, 1 and "f" become flags, 42
// becomes text, and the single value one:9092 becomes a list of one. Unknown keys are skipped at
// the top level and inside a section. The Listen under `Other` must not reach KORVU.Server.Listen.
TEST(DecodeYaml, KeysIgnoreCaseAndValuesConvertLeniently) {
  TOLKAConfig c;
  DecodeYaml(R"(
sname: s1
LOGGER:
  stdout: stderr
  level: Warn
  logfileconfig: {enable: "true", filename: /var/log/k.log, maxsize: "5", MAXAGE: 7.0, compress: 1, localtime: "f"}
  LogKafkaConfig: {Enable: 1, Topic: t, Partition: "3", Addrs: one:9092}
Other: {Server: {Listen: ":1"}}
korvu:
  server:
    listen: 127.0.0.1:8080
    name: 42
    webROOT: ../../web/dist
    maxconnectionsperaddress: "32"
    unknown: [1, 2]
)",
             c);
  EXPECT_EQ(c.Sname, "s1");
  EXPECT_EQ(c.Logger.Stdout, "stderr");
  EXPECT_EQ(c.Logger.Level, "Warn");
  EXPECT_TRUE(c.Logger.LogFileConfig.Enable);
  EXPECT_EQ(c.Logger.LogFileConfig.Filename, "/var/log/k.log");
  EXPECT_EQ(c.Logger.LogFileConfig.MaxSize, 5);
  EXPECT_EQ(c.Logger.LogFileConfig.MaxAge, 7);
  EXPECT_TRUE(c.Logger.LogFileConfig.Compress);
  EXPECT_FALSE(c.Logger.LogFileConfig.LocalTime);
  EXPECT_TRUE(c.Logger.LogKafkaConfig.Enable);
  EXPECT_EQ(c.Logger.LogKafkaConfig.Partition, 3);
  ASSERT_EQ(c.Logger.LogKafkaConfig.Addrs.size(), 1u);
  EXPECT_EQ(c.Logger.LogKafkaConfig.Addrs[0], "one:9092");
  EXPECT_EQ(c.KORVU.Server.Listen, "127.0.0.1:8080");
  EXPECT_EQ(c.KORVU.Server.Name, "42");
  EXPECT_EQ(c.KORVU.Server.WebRoot, "../../web/dist");
  EXPECT_EQ(c.KORVU.Server.MaxConnectionsPerAddress, 32);
}

// Absent keys keep what the object held, which isn't always zero: MaxConnectionsPerAddress stays
// at 256. The second decode, of an empty text, runs on the same object and must leave the name `n`
// from the first, so decoding doesn't reset anything.
TEST(DecodeYaml, AbsentKeysLeaveZeroValues) {
  TOLKAConfig c;
  DecodeYaml("KORVU: {Server: {Name: n}}\n", c);
  EXPECT_EQ(c.KORVU.Server.Listen, "");
  EXPECT_EQ(c.KORVU.Server.WebRoot, "");  // no files are served unless a root is named
  EXPECT_EQ(c.KORVU.Server.MaxConnectionsPerAddress, 256);
  EXPECT_EQ(c.Logger.Level, "");
  EXPECT_FALSE(c.Logger.LogFileConfig.Enable);
  EXPECT_EQ(c.Logger.LogFileConfig.MaxSize, 0);
  DecodeYaml("", c);
  EXPECT_EQ(c.KORVU.Server.Name, "n");
}

// An explicit 0 counts as a value: SignInRate goes from 20 to 0 and doesn't fall back to its
// default.
TEST(DecodeYaml, SessionLimitsHaveDefaultsAndDecode) {
  TOLKAConfig c;
  EXPECT_EQ(c.KORVU.Server.SignInRate, 20);
  EXPECT_EQ(c.KORVU.Server.SignInBurst, 100);
  EXPECT_EQ(c.KORVU.Store.MaxSessions, 1000000);
  EXPECT_EQ(c.KORVU.Store.SignInTTL, 60);
  DecodeYaml("KORVU:\n  Server: {signinrate: 0, SignInBurst: \"7\"}\n  Store: {MaxSessions: 3, signInTtl: 5}\n", c);
  EXPECT_EQ(c.KORVU.Server.SignInRate, 0);
  EXPECT_EQ(c.KORVU.Server.SignInBurst, 7);
  EXPECT_EQ(c.KORVU.Store.MaxSessions, 3);
  EXPECT_EQ(c.KORVU.Store.SignInTTL, 5);
}

// A quoted number converts, but a word such as `high` throws instead of quietly leaving the
// previous value in force.
TEST(DecodeYaml, GameRtpHasADefaultAndDecodes) {
  TOLKAConfig c;
  EXPECT_EQ(c.KORVU.Game.Rtp, 98);  // the variant a default install plays
  DecodeYaml("KORVU:\n  game: {rtp: \"94\"}\n", c);
  EXPECT_EQ(c.KORVU.Game.Rtp, 94);
  EXPECT_THROW(DecodeYaml("KORVU:\n  Game: {Rtp: high}\n", c), std::runtime_error);
}

// The defaults are checked before decoding, on an untouched object, since the decode then replaces
// them. Kafka.Addrs is given as a real list here, and its order must be kept.
TEST(DecodeYaml, AuditSettingsHaveDefaultsAndDecode) {
  TOLKAConfig c;
  EXPECT_EQ(c.KORVU.Audit.File, "");
  EXPECT_EQ(c.KORVU.Audit.MaxSize, 100);
  EXPECT_EQ(c.KORVU.Audit.Queue, 100000);
  EXPECT_EQ(c.KORVU.Audit.StopTimeout, 10);
  DecodeYaml("KORVU:\n  audit:\n    file: /var/j.jsonl\n    MaxSize: \"7\"\n    queue: 64\n    stoptimeout: 3\n"
             "    Kafka: {Topic: t, Addrs: [\"a:1\", \"b:2\"]}\n",
             c);
  EXPECT_EQ(c.KORVU.Audit.File, "/var/j.jsonl");
  EXPECT_EQ(c.KORVU.Audit.MaxSize, 7);
  EXPECT_EQ(c.KORVU.Audit.Queue, 64);
  EXPECT_EQ(c.KORVU.Audit.StopTimeout, 3);
  EXPECT_EQ(c.KORVU.Audit.Kafka.Topic, "t");
  EXPECT_EQ(c.KORVU.Audit.Kafka.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
}

// Each error must carry the dotted path of the key, so that an operator can find it in a long
// file. Leniency has limits: a single value may stand for a list, but a list can't stand for a
// number or a section. The partition 99999999999 exceeds 2147483647, the largest signed 32-bit
// integer, and must be refused rather than wrapped.
TEST(DecodeYaml, ValuesThatDoNotFitAreErrors) {
  const struct {
    const char* yaml;
    const char* where;
  } cases[] = {
      {"Logger: {LogFileConfig: {MaxSize: [1, 2]}}", "Logger.LogFileConfig.MaxSize"},
      {"Logger: {LogFileConfig: {MaxSize: ten}}", "Logger.LogFileConfig.MaxSize"},
      {"Logger: {LogFileConfig: {Enable: maybe}}", "Logger.LogFileConfig.Enable"},
      {"Logger: [1, 2]", "Logger"},
      {"KORVU: {Server: {Listen: {a: 1}}}", "KORVU.Server.Listen"},
      {"KORVU: {Server: {MaxConnectionsPerAddress: many}}", "KORVU.Server.MaxConnectionsPerAddress"},
      {"Logger: {LogKafkaConfig: {Partition: 99999999999}}", "Logger.LogKafkaConfig.Partition"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // A new object for each case, so fields filled before a failure can't affect the next one.
    TOLKAConfig cfg;
    try {
      DecodeYaml(c.yaml, cfg);
      ADD_FAILURE() << "accepted";
    } catch (const YamlSyntaxError& e) {
      // This handler comes before the one for std::runtime_error, so a syntax error can't pass as
      // a badly typed value: these texts are all valid YAML.
      ADD_FAILURE() << "reported as a syntax error: " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
  }
}

// The opened bracket and brace are never closed, so parsing fails before there are any keys to
// decode.
TEST(DecodeYaml, TextThatIsNotYamlIsASyntaxError) {
  TOLKAConfig c;
  EXPECT_THROW(DecodeYaml("a: [1, 2\nb: {", c), YamlSyntaxError);
}

}  // namespace
}  // namespace korvu::conf
