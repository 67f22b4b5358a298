#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/par_sheet.h"
#include "engine/round_driver.h"
#include "engine/simulation.h"
#include "engine/spin_list.h"

namespace korvu::engine {
namespace {

const Engine& Shipped() {
  static const auto* engine = [] {
    GameTables tables = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
    return new Engine(std::move(tables), 1);
  }();
  return *engine;
}

// The engine as the server builds it: every random source a ChaCha20 generator keyed from
// the operating system.
const Engine& ServerEngine() {
  static const auto* engine = [] {
    GameTables tables = LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu");
    auto* e = new Engine(std::move(tables));
    e->InitRandom();
    return e;
  }();
  return *engine;
}

// A lock-free source reached through the IRandom interface, as the driver sees it.
SeededRandom& PlainSource() {
  static SeededRandom random(7);
  return random;
}

// ---- Draws: the server's strong generator against the deterministic one ----------------
// One bounded draw over a reel's weight sum (469, the shipped base reels). Items/s is
// draws per second.

void BM_Draw_Xoshiro(benchmark::State& state) {
  Xoshiro256 gen(1);
  for (auto _ : state) benchmark::DoNotOptimize(gen.Intn(469));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw_Xoshiro);

void BM_Draw_ChaCha20(benchmark::State& state) {
  ChaCha20Generator gen(OsRandomKey, SteadyClockNanos);
  for (auto _ : state) benchmark::DoNotOptimize(gen.Intn(469));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw_ChaCha20);

// A stream as it was before: xoshiro256** behind the stream's lock.
void BM_Draw_XoshiroStream(benchmark::State& state) {
  std::mutex mu;
  Xoshiro256 gen(1);
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(gen.Intn(469));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw_XoshiroStream);

// A stream as the server has it: ChaCha20 behind the stream's lock.
void BM_Draw_Stream(benchmark::State& state) {
  RandItem stream(OsRandomKey, SteadyClockNanos);
  for (auto _ : state) benchmark::DoNotOptimize(stream.Intn(469));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw_Stream);

// The whole server path of one draw: the per-round Random, the operator's set, the stream
// by name, its lock and its generator.
void BM_Draw_ServerRandom(benchmark::State& state) {
  Random random(ServerEngine().Streams(), "", false, true);
  for (auto _ : state) benchmark::DoNotOptimize(random.Intn(469, kStreamCol3));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Draw_ServerRandom);

void BM_GetCard(benchmark::State& state) {
  const PreparedMode& mode = Shipped().Play().sets[0].normal;
  FastRandom random(1);
  Board board{};
  for (auto _ : state) {
    GetCardCore(random, mode, board);
    benchmark::DoNotOptimize(board);
  }
}
BENCHMARK(BM_GetCard);

void BM_GetCard_Documents(benchmark::State& state) {
  const Engine& engine = Shipped();
  const ReelConfig& set = engine.Tables().ReelConfigs[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(GetCard(engine, PlainSource(), set, set.Normal, false));
}
BENCHMARK(BM_GetCard_Documents);

// Line evaluation over a pool of drawn boards (state.range(0): 0 base strips, 1 free strips).
void BM_GetWinCards(benchmark::State& state) {
  const PlayTables& play = Shipped().Play();
  const PreparedMode& mode = state.range(0) == 0 ? play.sets[0].normal : play.sets[0].free;
  FastRandom random(3);
  std::vector<SpinResult> pool(1024);
  for (auto& img : pool) {
    img.Reset();
    GetCardCore(random, mode, img.cards);
  }
  size_t i = 0;
  for (auto _ : state) {
    SpinResult& img = pool[i++ & 1023];
    evaluateLines(play, mode, img);
    benchmark::DoNotOptimize(img.winGold);
  }
}
BENCHMARK(BM_GetWinCards)->Arg(0)->Arg(1);

void BM_GetWinCards_Documents(benchmark::State& state) {
  const Engine& engine = Shipped();
  const ReelConfig& set = engine.Tables().ReelConfigs[0];
  std::vector<ImagesItem> pool;
  for (int i = 0; i < 256; ++i) {
    ImagesItem l = NewImage();
    const Cards cards = GetCard(engine, PlainSource(), set, set.Normal, false);
    l.Cards.emplace(cards.begin(), cards.end());
    pool.push_back(l);
  }
  size_t i = 0;
  for (auto _ : state) {
    ImagesItem l = pool[i++ & 255];
    benchmark::DoNotOptimize(GetWinCards(engine, set.Normal, l));
  }
}
BENCHMARK(BM_GetWinCards_Documents);

// One base spin on the core: hit draw, board, lines, scatters (state.range(0): 0 a final
// source, 1 the same source through IRandom, 2 the server's sources: the named ChaCha20
// streams through Random and the ChaCha20 randPro). Arg 2 less arg 1 is what the strong
// generator costs a spin.
void BM_GetSpinImage(benchmark::State& state) {
  const Engine& engine = Shipped();
  const PlayTables& play = engine.Play();
  const PreparedSet& set = play.sets[0];
  StickyGrid sticky;
  SpinResult img;
  FastRandom fast(5);
  FastRandom pro(6);
  if (state.range(0) == 0) {
    for (auto _ : state)
      benchmark::DoNotOptimize(
          GetSpinImageCore(play, fast, pro, set, set.normal, false, sticky, img));
  } else if (state.range(0) == 1) {
    IRandom& random = PlainSource();
    for (auto _ : state)
      benchmark::DoNotOptimize(
          GetSpinImageCore(play, random, pro, set, set.normal, false, sticky, img));
  } else {
    const Engine& server = ServerEngine();
    Random random(server.Streams(), "", false, true);
    for (auto _ : state)
      benchmark::DoNotOptimize(
          GetSpinImageCore(play, random, server.randPro(), set, set.normal, false, sticky, img));
  }
}
BENCHMARK(BM_GetSpinImage)->Arg(0)->Arg(1)->Arg(2);

void BM_GetSpinImage_Documents(benchmark::State& state) {
  const Engine& engine = Shipped();
  const ReelConfig& set = engine.Tables().ReelConfigs[0];
  for (auto _ : state)
    benchmark::DoNotOptimize(GetSpinImage(engine, PlainSource(), set, set.Normal, false, {}));
}
BENCHMARK(BM_GetSpinImage_Documents);

// A round document in the middle of a free game: the awarding image and sticky wilds.
CustomData SampleDocument() {
  const Engine& engine = Shipped();
  SeededRandom random(11);
  player::Session slot = player::Session::Fresh("KORVU", "bench", "");
  spin::SpinLogicReq req;
  req.set_bet(1);
  req.set_stype(2);
  for (int i = 0; i < 4; ++i) {
    RoundStep step = SpinLogicRealAxis(engine, RoundOf(slot), req, random);
    slot.data = step.ret.data();
    slot.fg_count = step.ret.fgcount();
    slot.memo = std::move(step.memo);
    req.set_stype(0);
  }
  CustomData doc;
  (void)doc.UnmarshalJSON(slot.data);
  return doc;
}

void BM_CustomDataMarshal(benchmark::State& state) {
  const CustomData doc = SampleDocument();
  std::string out;
  for (auto _ : state) {
    out.clear();
    doc.AppendJSON(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_CustomDataMarshal);

void BM_CustomDataUnmarshal(benchmark::State& state) {
  const std::string text = SampleDocument().MarshalJSON();
  for (auto _ : state) {
    CustomData doc;
    benchmark::DoNotOptimize(doc.UnmarshalJSON(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CustomDataUnmarshal);

void BM_ImagesMarshal(benchmark::State& state) {
  const CustomData doc = SampleDocument();
  Images images;
  images.Si = doc.SpinImage;
  for (auto _ : state) benchmark::DoNotOptimize(images.MarshalJSON());
}
BENCHMARK(BM_ImagesMarshal);

// The spin list of one core image written straight into a reused string, over a pool of
// played images (wins included), against the same lists written through the records.
std::vector<SpinResult> PlayedImages() {
  const Engine& engine = Shipped();
  const PreparedSet& set = engine.Play().sets[0];
  FastRandom fast(9);
  FastRandom pro(10);
  StickyGrid sticky;
  std::vector<SpinResult> images(64);
  for (SpinResult& img : images) {
    GetSpinImageCore(engine.Play(), fast, pro, set, set.normal, false, sticky, img);
  }
  return images;
}

void BM_SpinList(benchmark::State& state) {
  const Engine& engine = Shipped();
  const std::vector<SpinResult> images = PlayedImages();
  std::string out;
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    AppendSpinList(out, engine.Play(), images[i++ % images.size()]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpinList);

void BM_SpinList_Records(benchmark::State& state) {
  const Engine& engine = Shipped();
  const std::vector<SpinResult> images = PlayedImages();
  size_t i = 0;
  for (auto _ : state) {
    Images list;
    list.Si.emplace().emplace_back(ToImagesItem(engine.Play(), images[i++ % images.size()]));
    benchmark::DoNotOptimize(list.MarshalJSON());
  }
}
BENCHMARK(BM_SpinList_Records);

// The whole driver: decode the stored document, play, encode the spin list and document.
void BM_SpinLogicRealAxis(benchmark::State& state) {
  const Engine& engine = Shipped();
  player::Session slot = player::Session::Fresh("KORVU", "bench", "");
  spin::SpinLogicReq req;
  req.set_bet(1);
  for (auto _ : state) {
    RoundStep step = SpinLogicRealAxis(engine, RoundOf(slot), req, PlainSource());
    slot.data = step.ret.data();
    slot.fg_count = step.ret.fgcount();
    slot.memo = std::move(step.memo);
    benchmark::DoNotOptimize(step.ret);
  }
}
BENCHMARK(BM_SpinLogicRealAxis);

// The server's draw sources: named ChaCha20 streams with their locks, ChaCha20 randPro.
void BM_SpinLogicRealAxis_Streams(benchmark::State& state) {
  const Engine& engine = ServerEngine();
  player::Session slot = player::Session::Fresh("KORVU", "bench", "");
  spin::SpinLogicReq req;
  req.set_bet(1);
  req.set_randomtype(2);
  for (auto _ : state) {
    RoundStep step = SpinLogicRealAxis(engine, RoundOf(slot), req);
    slot.data = step.ret.data();
    slot.fg_count = step.ret.fgcount();
    slot.memo = std::move(step.memo);
    benchmark::DoNotOptimize(step.ret);
  }
}
BENCHMARK(BM_SpinLogicRealAxis_Streams);

// Paid rounds of the simulator, free games included.
void BM_SimulatorPaidRound(benchmark::State& state) {
  RoundPlayer player(Shipped().Play(), 21, 22, 1);
  for (auto _ : state) benchmark::DoNotOptimize(player.PlayPaidRound());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatorPaidRound);

void BM_SimulatorBoughtRound(benchmark::State& state) {
  RoundPlayer player(Shipped().Play(), 23, 24, 1);
  for (auto _ : state) benchmark::DoNotOptimize(player.PlayBoughtRound());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimulatorBoughtRound);

// The exact PAR sheet of the shipped files, as korvu-par computes it: range(0) 1 with the
// two directed-rounding runs that bound the error (what the tool does), 0 one run only.
void BM_ParSheet(benchmark::State& state) {
  ParOptions options;
  options.enclose = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(ComputeParSheet(Shipped().Play(), options));
}
BENCHMARK(BM_ParSheet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvu::engine

BENCHMARK_MAIN();
