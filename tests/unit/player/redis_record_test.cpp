// Where the Redis store keeps a session's record: under a key of its own beside the session's
// hash (same hash tag), written by a plain SET to a key of the one write that the save script
// renames into place. Redis is a real redis-server of the test's own.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <string>
#include <vector>

#include "player/redis_store.h"
#include "support/redis_server.h"

namespace korvu::player {
namespace {

using Result = SessionStore::Result;

RedisOptions OptionsFor(const testing::RedisServer& redis) {
  RedisOptions o;
  o.addr = redis.addr();
  o.timeout = std::chrono::seconds(5);
  return o;
}

std::string Ask(const testing::RedisServer& redis, const std::vector<std::string>& args) {
  redisContext* c = redisConnect("127.0.0.1", redis.port());
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  std::string out = r == nullptr                      ? "(no reply)"
                    : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                    : r->type == REDIS_REPLY_NIL     ? "(nil)"
                                                     : std::string(r->str ? r->str : "", r->len);
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

// How many keys match `pattern`.
std::string CountKeys(const testing::RedisServer& redis, const std::string& pattern) {
  return Ask(redis, {"EVAL", "return #redis.call('KEYS', ARGV[1])", "0", pattern});
}

constexpr const char* kHash = "korvu:s:{5:KORVU100001}";
constexpr const char* kRecord = "korvu:r:{5:KORVU100001}";

TEST(RedisStoreRecord, RecordHasAKeyOfItsOwnAndNoStagedWriteStays) {
  testing::RedisServer redis;
  RedisStore one(OptionsFor(redis)), two(OptionsFor(redis));
  ASSERT_EQ(one.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
  EXPECT_EQ(one.RecordOf(one.KeyOf("KORVU", "100001")), kRecord) << "the session's hash tag";
  EXPECT_EQ(Ask(redis, {"HEXISTS", kHash, "rec"}), "0");
  ASSERT_EQ(Ask(redis, {"EXISTS", kRecord}), "1");

  // One save lands (its staged record renamed into place), the other finds another version
  // (its staged record deleted): no staging key is left either way.
  SessionStore::Loaded a = one.Load("KORVU", "100001", "t");
  SessionStore::Loaded b = two.Load("KORVU", "100001", "t");
  ASSERT_EQ(a.result, Result::kOk);
  ASSERT_EQ(b.result, Result::kOk);
  a.value.balance = 10;
  b.value.balance = 20;
  EXPECT_EQ(one.Save(*a.hold, a.value), Result::kOk);
  EXPECT_EQ(two.Save(*b.hold, b.value), Result::kConflict);
  a = {};
  b = {};
  EXPECT_EQ(CountKeys(redis, "korvu:t:*"), "0");
  const auto stored = DecodeSession(Ask(redis, {"GET", kRecord}));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->balance, 10);
  EXPECT_EQ(Ask(redis, {"HGET", kHash, "ver"}), "2");
  // The record outlives its session: twice the session's expiry after a save.
  const int ttl = std::stoi(Ask(redis, {"TTL", kRecord}));
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
  EXPECT_LE(std::stoi(Ask(redis, {"TTL", kHash})), 300);
  // A load extends it only when it has less than the session's expiry left.
  Ask(redis, {"EXPIRE", kRecord, "100"});
  ASSERT_EQ(one.Load("KORVU", "100001", "t").result, Result::kOk);
  EXPECT_GT(std::stoi(Ask(redis, {"TTL", kRecord})), 590);
  Ask(redis, {"EXPIRE", kRecord, "400"});
  ASSERT_EQ(one.Load("KORVU", "100001", "t").result, Result::kOk);
  EXPECT_LE(std::stoi(Ask(redis, {"TTL", kRecord})), 400);

  // A staged record whose script never ran (its instance died between the two) is read by
  // nobody and expires by itself.
  const std::string stray = one.StagingOf(kHash, "0-0");
  EXPECT_EQ(stray.rfind("korvu:t:{5:KORVU100001}", 0), 0u) << stray;
  Ask(redis, {"SET", stray, "not a record", "EX", "300"});
  SessionStore::Loaded c = two.Load("KORVU", "100001", "t");
  ASSERT_EQ(c.result, Result::kOk);
  EXPECT_EQ(c.value.balance, 10);
  c.value.balance = 30;
  EXPECT_EQ(two.Save(*c.hold, c.value), Result::kOk);
  c = {};
  EXPECT_EQ(one.Load("KORVU", "100001", "t").value.balance, 30);
  EXPECT_GT(std::stoi(Ask(redis, {"TTL", stray})), 0);
}

// A save whose staged record Redis refused (out of memory) changes nothing and says so; the
// next save, once memory is back, lands.
TEST(RedisStoreRecord, RefusedStagingChangesNothing) {
  testing::RedisServer redis;
  RedisStore store(OptionsFor(redis));
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
  SessionStore::Loaded l = store.Load("KORVU", "100001", "t");
  ASSERT_EQ(l.result, Result::kOk);
  const std::string before = Ask(redis, {"GET", kRecord});
  ASSERT_EQ(Ask(redis, {"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(Ask(redis, {"CONFIG", "SET", "maxmemory", "1"}), "OK");
  l.value.balance = 7;
  EXPECT_EQ(store.Save(*l.hold, l.value), Result::kUnavailable);
  ASSERT_EQ(Ask(redis, {"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_EQ(Ask(redis, {"HGET", kHash, "ver"}), "1");
  EXPECT_EQ(Ask(redis, {"GET", kRecord}), before);
  EXPECT_EQ(store.Save(*l.hold, l.value), Result::kOk) << "the version is still the one loaded";
  l = {};
  EXPECT_EQ(store.Load("KORVU", "100001", "t").value.balance, 7);
}

// Loads and saves go on when Redis has lost its scripts; a session kept with its record inside
// the hash (the earlier layout) is not read.
TEST(RedisStoreRecord, LostScriptsAndEarlierLayout) {
  testing::RedisServer redis;
  RedisStore store(OptionsFor(redis));
  ASSERT_EQ(store.Create(Session::Fresh("KORVU", "100001", "t")), Result::kOk);
  ASSERT_EQ(Ask(redis, {"SCRIPT", "FLUSH"}), "OK");
  SessionStore::Loaded l = store.Load("KORVU", "100001", "t");
  ASSERT_EQ(l.result, Result::kOk);
  l.value.balance = 5;
  ASSERT_EQ(Ask(redis, {"SCRIPT", "FLUSH"}), "OK");
  EXPECT_EQ(store.Save(*l.hold, l.value), Result::kOk);
  l = {};
  EXPECT_EQ(store.Load("KORVU", "100001", "t").value.balance, 5);
  EXPECT_EQ(CountKeys(redis, "korvu:t:*"), "0");

  const std::string rec = Ask(redis, {"GET", kRecord});
  Ask(redis, {"DEL", kRecord});
  Ask(redis, {"HSET", kHash, "rec", rec});
  EXPECT_EQ(store.Load("KORVU", "100001", "t").result, Result::kNotFound);
}

}  // namespace
}  // namespace korvu::player
