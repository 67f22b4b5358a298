#include "engine/random_streams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/chacha20_generator.h"
#include "engine/engine.h"
#include "engine/game_files.h"
#include "engine/xoshiro.h"
#include "log/logger.h"
#include "random_reference.h"

namespace korvu::engine {
namespace {

using testing::KeySequence;
using testing::ReferenceWords;

int64_t FixedClock() { return 1'700'000'000'123'456'789; }

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

template <typename Array>
Array HexArray(std::string_view text) {
  const std::vector<uint8_t> bytes = Hex(text);
  Array out{};
  EXPECT_EQ(bytes.size(), out.size()) << text;
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

// ---- ChaCha20 against RFC 8439 ----------------------------------------------------------

constexpr std::string_view kKey0To31 =
    "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d "
    "1e 1f";
constexpr std::string_view kZeroKey =
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00";
constexpr std::string_view kZeroNonce = "00 00 00 00 00 00 00 00 00 00 00 00";

// The RFC's vectors, typed from its text. `plain` empty means a keystream vector (the
// encryption of zeros).
struct RfcVector {
  const char* name;
  std::string_view key, nonce;
  uint32_t counter;
  std::string_view plain;
  std::string_view cipher;
};
const RfcVector kRfcVectors[] = {
    {"A.1 test vector 1", kZeroKey, kZeroNonce, 0, "",
     "76 b8 e0 ad a0 f1 3d 90 40 5d 6a e5 53 86 bd 28 bd d2 19 b8 a0 8d ed 1a a8 36 ef cc 8b 77 "
     "0d c7 da 41 59 7c 51 57 48 8d 77 24 e0 3f b8 d8 4a 37 6a 43 b8 f4 15 18 a1 1c c3 87 b6 69 "
     "b2 ee 65 86"},
    {"A.1 test vector 2", kZeroKey, kZeroNonce, 1, "",
     "9f 07 e7 be 55 51 38 7a 98 ba 97 7c 73 2d 08 0d cb 0f 29 a0 48 e3 65 69 12 c6 53 3e 32 ee "
     "7a ed 29 b7 21 76 9c e6 4e 43 d5 71 33 b0 74 d8 39 d5 31 ed 1f 28 51 0a fb 45 ac e1 0a 1f "
     "4b 79 4d 6f"},
    {"A.1 test vector 3",
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 01",
     kZeroNonce, 1, "",
     "3a eb 52 24 ec f8 49 92 9b 9d 82 8d b1 ce d4 dd 83 20 25 e8 01 8b 81 60 b8 22 84 f3 c9 49 "
     "aa 5a 8e ca 00 bb b4 a7 3b da d1 92 b5 c4 2f 73 f2 fd 4e 27 36 44 c8 b3 61 25 a6 4a dd eb "
     "00 6c 13 a0"},
    {"2.3.2 block function", kKey0To31, "00 00 00 09 00 00 00 4a 00 00 00 00", 1, "",
     "10 f1 e7 e4 d1 3b 59 15 50 0f dd 1f a3 20 71 c4 c7 d1 f4 c7 33 c0 68 03 04 22 aa 9a c3 d4 "
     "6c 4e d2 82 64 46 07 9f aa 09 14 c2 d7 05 d9 8b 02 a2 b5 12 9c d1 de 16 4e b9 cb d0 83 e8 "
     "a2 50 3c 4e"},
    {"2.4.2 encryption, two blocks", kKey0To31, "00 00 00 00 00 00 00 4a 00 00 00 00", 1,
     "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
     "future, sunscreen would be it.",
     "6e 2e 35 9a 25 68 f9 80 41 ba 07 28 dd 0d 69 81 e9 7e 7a ec 1d 43 60 c2 0a 27 af cc fd 9f "
     "ae 0b f9 1b 65 c5 52 47 33 ab 8f 59 3d ab cd 62 b3 57 16 39 d6 24 e6 51 52 ab 8f 53 0c 35 "
     "9f 08 61 d8 07 ca 0d bf 50 0d 6a 61 56 a3 8e 08 8a 22 b6 5e 52 bc 51 4d 16 cc f8 06 81 8c "
     "e9 1a b7 79 37 36 5a f9 0b bf 74 a3 5b e6 b4 0b 8e ed f2 78 5e 42 87 4d"},
};

// The keystream the RFC's vector implies: ciphertext XOR plaintext.
std::vector<uint8_t> ExpectedKeystream(const RfcVector& v) {
  std::vector<uint8_t> ks = Hex(v.cipher);
  for (size_t i = 0; i < v.plain.size() && i < ks.size(); ++i) {
    ks[i] ^= static_cast<uint8_t>(v.plain[i]);
  }
  return ks;
}

TEST(ChaCha20Test, KeystreamMatchesRfc8439) {
  for (const RfcVector& v : kRfcVectors) {
    SCOPED_TRACE(v.name);
    const auto key = HexArray<StreamKey>(v.key);
    const auto nonce = HexArray<StreamNonce>(v.nonce);
    const std::vector<uint8_t> expected = ExpectedKeystream(v);
    std::vector<uint8_t> out((expected.size() + 63) / 64 * 64, 0xa5);
    ChaCha20Keystream(key, nonce, v.counter, out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(expected.size())),
              expected);
    // The tests' own block function, used below to predict the streams, agrees too.
    std::vector<uint8_t> reference;
    for (uint32_t b = 0; b < out.size() / 64; ++b) {
      const auto block = testing::ReferenceBlock(key, v.counter + b, nonce);
      reference.insert(reference.end(), block.begin(), block.end());
    }
    reference.resize(expected.size());
    EXPECT_EQ(reference, expected);
  }
}

TEST(ChaCha20Test, GeneratorGivesTheKeystreamAsLittleEndianWords) {
  // A zero key: the generator's first two blocks are test vectors 1 and 2 of A.1.
  ChaCha20Generator gen([](StreamKey& key) { key.fill(0); }, FixedClock);
  std::vector<uint8_t> bytes = ExpectedKeystream(kRfcVectors[0]);
  const std::vector<uint8_t> second = ExpectedKeystream(kRfcVectors[1]);
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(gen.Next(), 0x903df1a0ade0b876ULL);  // the first eight bytes, read by hand
  for (size_t w = 1; w < bytes.size() / 8; ++w) {
    uint64_t expected = 0;
    for (size_t b = 8; b-- > 0;) expected = expected << 8 | bytes[w * 8 + b];
    EXPECT_EQ(gen.Next(), expected) << "word " << w;
  }
}

TEST(ChaCha20Test, DrawsScaleTheWordsExactly) {
  ChaCha20Generator gen(KeySequence().Source(), FixedClock);
  ReferenceWords ref(0);
  for (int k = 0; k < 200; ++k) {
    const int64_t n = int64_t{1} << (k % 63);
    EXPECT_EQ(gen.Intn(n + k), ref.Intn(n + k)) << k;
    EXPECT_EQ(gen.Float64(), ref.Float64()) << k;
  }
  EXPECT_EQ(gen.Intn(1), 0);
  ref.Next();  // Intn(1) takes a word too
  EXPECT_EQ(gen.Next(), ref.Next());
}

// Reseeding: a fresh key after 1 MiB under one key, and at the first refill once a minute
// has passed since the key was taken; each key starts its keystream at block 0.
TEST(ChaCha20Test, ReseedsAfterAMebibyteAndAfterAMinute) {
  KeySequence keys;
  std::atomic<int64_t> now{FixedClock()};
  ChaCha20Generator gen(keys.Source(), [&now] { return now.load(); });
  EXPECT_EQ(keys.Taken(), 1u);

  constexpr uint64_t kWordsPerKey = ChaCha20Generator::kReseedBytes / 8;
  constexpr uint64_t kBufferWords = ChaCha20Generator::kBufferBytes / 8;
  uint64_t mismatches = 0;
  for (uint64_t w = 0; w < kWordsPerKey; ++w) {
    const uint64_t got = gen.Next();
    // Checking every word against the reference would take long; the buffer edges and a
    // stride cover every refill.
    if (w % kBufferWords == 0 || w % kBufferWords == kBufferWords - 1 || w % 997 == 0) {
      mismatches += got != testing::ReferenceWord(testing::SequenceKey(0), w) ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(keys.Taken(), 1u) << "1 MiB is given under the first key";
  ReferenceWords second(1);
  EXPECT_EQ(gen.Next(), second.Next());
  EXPECT_EQ(keys.Taken(), 2u);

  // 59 s later the next refill keeps the key. At 60 s the rest of the buffer made before
  // still goes out, then the refill after it takes a new key.
  now += ChaCha20Generator::kReseedNanos - 1'000'000'000;
  for (uint64_t w = 1; w < kBufferWords * 3 / 2; ++w) ASSERT_EQ(gen.Next(), second.Next()) << w;
  EXPECT_EQ(keys.Taken(), 2u);
  now += 1'000'000'000;
  for (uint64_t w = 0; w < kBufferWords / 2; ++w) ASSERT_EQ(gen.Next(), second.Next()) << w;
  EXPECT_EQ(keys.Taken(), 2u);
  ReferenceWords third(2);
  EXPECT_EQ(gen.Next(), third.Next());
  EXPECT_EQ(keys.Taken(), 3u);
}

// ---- The deterministic source against its authors' published output ---------------------

TEST(XoshiroTest, MatchesThePublishedReferenceOutput) {
  // xoshiro256** from the state {1, 2, 3, 4}: the first ten outputs of the reference code.
  Xoshiro256 gen = Xoshiro256::FromState({1, 2, 3, 4});
  const uint64_t expected[] = {11520ULL,
                               0ULL,
                               1509978240ULL,
                               1215971899390074240ULL,
                               1216172134540287360ULL,
                               607988272756665600ULL,
                               16172922978634559625ULL,
                               8476171486693032832ULL,
                               10595114339597558777ULL,
                               2904607092377533576ULL};
  for (uint64_t e : expected) EXPECT_EQ(gen.Next(), e);

  // splitmix64 from 1234567, and the state a seed gives: splitmix64's first four outputs.
  uint64_t x = 1234567;
  const uint64_t splitmix[] = {6457827717110365317ULL, 3203168211198807973ULL,
                               9817491932198370423ULL, 4593380528125082431ULL,
                               16408922859458223821ULL};
  for (uint64_t e : splitmix) EXPECT_EQ(Xoshiro256::SplitMix64(x), e);
  Xoshiro256 seeded(0);
  Xoshiro256 by_state = Xoshiro256::FromState(
      {0xe220a8397b1dcdafULL, 0x6e789e6aa1b965f4ULL, 0x06c45d188009454fULL, 0xf88bb8a8724c81ecULL});
  for (int k = 0; k < 8; ++k) EXPECT_EQ(seeded.Next(), by_state.Next()) << k;
}

TEST(XoshiroTest, BoundedDrawsStayInRange) {
  Xoshiro256 gen(42);
  for (uint64_t n : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 1}) {
    for (int k = 0; k < 1000; ++k) ASSERT_LT(gen.Below(n), n);
  }
  EXPECT_EQ(gen.Intn(0), 0);
  EXPECT_EQ(gen.Intn(-5), 0);
}

// Words given in order, for the bounded draw's edges.
class ScriptedBits {
 public:
  explicit ScriptedBits(std::vector<uint64_t> words) : words_(std::move(words)) {}
  uint64_t Next() { return words_.at(used_++); }
  size_t used_ = 0;

 private:
  std::vector<uint64_t> words_;
};

TEST(UniformTest, BoundedDrawRejectsExactlyTheBiasedZone) {
  constexpr uint64_t kHalf = uint64_t{1} << 63;
  const struct {
    const char* name;
    uint64_t n;
    std::vector<uint64_t> words;
    uint64_t value;
    size_t used;
  } cases[] = {
      // 2^64 mod 3 = 1: only x = 0 (low half 0) is in the biased zone.
      {"n 3, x 0 rejected", 3, {0, 5}, 0, 2},
      {"n 3, x 1 kept", 3, {1}, 0, 1},
      {"n 3, top word", 3, {~uint64_t{0}}, 2, 1},
      // 2^64 mod (2^63 + 1) = 2^63 - 1: x = 1 has low half 2^63 + 1, kept; x = 2 has low
      // half 2, rejected.
      {"n 2^63+1, x 1 kept", kHalf + 1, {1}, 0, 1},
      {"n 2^63+1, x 2 rejected", kHalf + 1, {2, ~uint64_t{0}}, kHalf, 2},
      {"n 1 takes a word", 1, {12345}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBits bits(c.words);
    EXPECT_EQ(UniformBelow(bits, c.n), c.value);
    EXPECT_EQ(bits.used_, c.used);
  }
}

TEST(UniformTest, FractionsUseTheTop53Bits) {
  const struct {
    uint64_t word;
    double value;
  } cases[] = {{0, 0.0},
               {(uint64_t{1} << 11) - 1, 0.0},
               {uint64_t{1} << 11, 0x1.0p-53},
               {uint64_t{1} << 63, 0.5},
               {~uint64_t{0}, 1.0 - 0x1.0p-53}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ScriptedBits bits({c.word});
    EXPECT_EQ(UniformFloat64(bits), c.value);
  }
}

// ---- The stream sets -------------------------------------------------------------------

// Collects log entries.
class Capture : public log::Writer {
 public:
  explicit Capture(std::vector<std::string>& lines) : lines_(lines) {}
  std::string Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry);
    return "";
  }

 private:
  std::mutex mu_;
  std::vector<std::string>& lines_;
};

class RandomStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<log::Sink> sinks;
    sinks.push_back(
        log::Sink{log::Level::kDebug, log::EncoderKind::kPlain, std::make_unique<Capture>(lines_)});
    previous_ = log::SetLog(std::make_unique<log::Logger>(std::move(sinks), 0));
  }
  void TearDown() override { log::SetLog(std::move(previous_)); }

  std::vector<std::string> lines_;
  std::unique_ptr<log::Logger> previous_;
};

// Keys go out in creation order: the process-wide generator when the registry is built
// (key 0), then Def (1) and the named streams in the order start-up gives (2 to 9).
TEST_F(RandomStreamsTest, StreamsTakeTheirKeysInCreationOrder) {
  KeySequence keys;
  RandomRegistry registry(keys.Source(), FixedClock);
  EXPECT_EQ(keys.Taken(), 1u);
  registry.InitDefaultStreams();
  EXPECT_EQ(keys.Taken(), 10u);
  Random random(registry, "", false, true);
  const struct {
    std::string_view name;
    uint64_t key;
  } cases[] = {{kStreamWin, 2},  {kStreamFreeSpinCount, 3},
               {kStreamCol1, 4}, {kStreamCol3, 6},
               {kStreamWild, 9}, {"RealAxisCoI3" /* misspelt: the default stream */, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReferenceWords ref(c.key);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(random.Intn(1000000, c.name), ref.Intn(1000000));
  }
  EXPECT_TRUE(lines_.empty()) << "a name the set lacks is silent";

  // A name is its text, wherever it is held: a copy of a stream's name, a prefix of it at
  // the constant's own address, and the constant all reach the streams above.
  const std::string copy(kStreamCol3);
  ReferenceWords col3(6), def(1);
  for (int k = 0; k < 4; ++k) col3.Intn(1000000), def.Intn(1000000);  // the draws above
  EXPECT_EQ(random.Intn(1000000, copy), col3.Intn(1000000));
  EXPECT_EQ(random.Intn(1000000, kStreamCol3), col3.Intn(1000000));
  EXPECT_EQ(random.Intn(1000000, kStreamCol3.substr(0, 8)), def.Intn(1000000));
}

TEST_F(RandomStreamsTest, IntegerAndFractionDrawsShareOneSequence) {
  KeySequence keys;
  RandomRegistry registry(keys.Source(), FixedClock);
  registry.InitDefaultStreams();
  RandomOps* set = registry.GetRandomOps("平台");
  ASSERT_NE(set, nullptr);
  ReferenceWords ref(2);  // RealAxisWin
  const double f = set->Float64(kStreamWin);
  EXPECT_EQ(f, ref.Float64());
  EXPECT_EQ(set->Intn(10, kStreamWin), ref.Intn(10));
  EXPECT_GE(f, 0.0);
  EXPECT_LT(f, 1.0);
  EXPECT_EQ(set->Intn(1, kStreamWin), 0);
  ref.Next();
  EXPECT_EQ(set->Float64(kStreamWin), ref.Float64());
}

TEST_F(RandomStreamsTest, OldRandomTypesUseTheProcessGenerator) {
  KeySequence keys;
  RandomRegistry registry(keys.Source(), FixedClock);
  registry.InitDefaultStreams();
  Random random(registry, "", false, false);
  ReferenceWords global(0);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(random.Intn(1000, kStreamCol1), global.Intn(1000));
  EXPECT_EQ(random.Float64(kStreamWin), global.Float64());
}

TEST_F(RandomStreamsTest, NewOperatorWarnsFallsBackThenGetsItsOwnDefaultStream) {
  KeySequence keys;
  RandomRegistry registry(keys.Source(), FixedClock);
  registry.InitDefaultStreams();
  Random random(registry, "acme", false, true);
  ReferenceWords global(0);
  EXPECT_EQ(random.Intn(1000, kStreamCol1), global.Intn(1000));
  registry.WaitForBackgroundTasks();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("GetRandomOps acme failed"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("WARN"), std::string::npos) << lines_[0];
  // Now the set exists with its default stream only, keyed next after the ten before it:
  // every name draws from it.
  ReferenceWords own(10);
  EXPECT_EQ(random.Intn(1000, kStreamCol1), own.Intn(1000));
  EXPECT_EQ(random.Intn(1000, kStreamWild), own.Intn(1000));
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(keys.Taken(), 11u);
}

TEST_F(RandomStreamsTest, InitRandomRunsOnceUnderConcurrentCalls) {
  RandomRegistry registry(KeySequence().Source(), FixedClock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&registry, t] { registry.InitRandom({t % 2 == 0 ? "a" : "b"}); });
  }
  for (auto& t : threads) t.join();
  RandomOps* set = registry.GetRandomOps("");
  ASSERT_NE(set, nullptr);
  EXPECT_NE((set->Find("a") != nullptr), (set->Find("b") != nullptr))
      << "exactly one call took effect";
  registry.InitRandom({"c"});
  EXPECT_EQ(set->Find("c"), nullptr);
}

TEST_F(RandomStreamsTest, ConcurrentDrawsAndOnDemandSets) {
  RandomRegistry registry;
  registry.InitDefaultStreams();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&registry, t] {
      Random random(registry, t % 2 == 0 ? "" : "op" + std::to_string(t % 3), false, true);
      for (int k = 0; k < 2000; ++k) {
        const int64_t v = random.Intn(7, kColumnStreams[static_cast<size_t>(k % 5)]);
        ASSERT_TRUE(v >= 0 && v < 7);
        const double f = random.Float64(kStreamWin);
        ASSERT_TRUE(f >= 0 && f < 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  registry.WaitForBackgroundTasks();
  EXPECT_NE(registry.GetRandomOps("op1"), nullptr);
}

// ---- The server's engine -----------------------------------------------------------------

// The first draws of every source a server engine has: the named streams, the default
// stream, the process-wide generator and the no-win generator.
std::vector<int64_t> FirstDraws(const Engine& engine) {
  engine.InitRandom();
  std::vector<int64_t> out;
  Random streams(engine.Streams(), "", false, true);
  for (std::string_view name : kStreamNames) out.push_back(streams.Intn(int64_t{1} << 62, name));
  out.push_back(streams.Intn(int64_t{1} << 62, "no such stream"));
  Random global(engine.Streams(), "", false, false);
  out.push_back(global.Intn(int64_t{1} << 62, kStreamWin));
  out.push_back(engine.randPro().Intn(int64_t{1} << 62));
  return out;
}

// Two start-ups whose clocks read the same value draw different sequences from every
// source: nothing of the clock goes into a key.
TEST(ServerRandomTest, StreamsAreNotReproducibleAcrossStartUpsAtOneClock) {
  const std::string dir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";
  const Engine first(LoadGameTables(dir), FixedClock);
  const Engine second(LoadGameTables(dir), FixedClock);
  const std::vector<int64_t> a = FirstDraws(first);
  const std::vector<int64_t> b = FirstDraws(second);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i], b[i]) << "source " << i;
}

// The server's engine is built from the game tables and at most a clock for the reseed
// interval; no seed, key or generator can be handed to it, and its no-win generator is
// strong like the streams. The replayable engine of tests needs a seed in code.
TEST(ServerRandomTest, NoDeterministicSourceIsReachableFromTheServerEngine) {
  static_assert(!std::is_constructible_v<RandItem, int64_t>);
  static_assert(!std::is_constructible_v<RandItem, uint64_t>);
  static_assert(!std::is_constructible_v<RandomRegistry, uint64_t>);
  static_assert(!std::is_constructible_v<Engine, GameTables, KeySource>);
  static_assert(!std::is_constructible_v<Engine, GameTables, ClockNanos, uint64_t>);
  const std::string dir = std::string(KORVU_SOURCE_DIR) + "/config/korvu";
  EXPECT_FALSE(Engine(LoadGameTables(dir)).randPro().Seeded());
  EXPECT_FALSE(Engine(LoadGameTables(dir), FixedClock).randPro().Seeded());
  EXPECT_TRUE(Engine(LoadGameTables(dir), uint64_t{7}).randPro().Seeded());
}

}  // namespace
}  // namespace korvu::engine
