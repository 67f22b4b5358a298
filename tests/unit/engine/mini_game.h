#pragma once

// A small game built in code for the rule tests: every strip is a row of 3-symbol blocks
// with stop weight 1, so a scripted draw of 3 * b stops a reel at block b and the board
// is whatever blocks the test names.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace korvu::engine::testing {

using Blocks = std::vector<std::vector<int64_t>>;

inline std::vector<int64_t> Strip(const Blocks& blocks) {
  std::vector<int64_t> strip;
  for (const auto& b : blocks) strip.insert(strip.end(), b.begin(), b.end());
  return strip;
}

inline ReelInfo MiniMode(const std::vector<Blocks>& reels, double hit) {
  ReelInfo mode;
  mode.Hit = hit;
  for (const Blocks& blocks : reels) {
    mode.Reel.push_back(Strip(blocks));
    mode.ReelWeight.emplace_back(mode.Reel.back().size(), 1);
  }
  mode.Wild = {13, 14, 15};
  mode.WildWeight = {1, 1, 1};
  updateReelWeight(mode);
  return mode;
}

// Normal mode: block 0 is the board of the document example, block 1 a board that wins
// 1.5 on line 2 with three scatters, block 2 a board without any win.
inline const std::vector<Blocks> kNormalBlocks = {
    {{7, 3, 12}, {1, 6, 12}, {5, 6, 8}},     {{7, 14, 5}, {1, 7, 8}, {6, 5, 9}},
    {{15, 12, 9}, {1, 8, 9}, {9, 10, 11}},   {{2, 3, 9}, {12, 9, 10}, {10, 11, 8}},
    {{12, 8, 10}, {12, 10, 11}, {11, 8, 9}},
};

// Free mode: block 0 wins nothing, block 1 wins 2 (three 2s on line 2), block 2 wins 0.5
// (three 4s), block 4 of reel 1 holds a placeholder 13, blocks 4 and 5 of reel 3 hold a
// 14 and a 15 in row 1.
inline const std::vector<Blocks> kFreeBlocks = {
    {{5, 6, 8}, {2, 6, 8}, {4, 6, 8}, {3, 6, 8}, {13, 6, 8}},
    {{6, 5, 9}, {2, 7, 9}, {4, 7, 9}},
    {{9, 10, 11}, {2, 8, 10}, {4, 8, 10}, {9, 10, 11}, {6, 14, 9}, {6, 15, 9}},
    {{10, 11, 8}, {7, 9, 11}, {7, 9, 11}},
    {{11, 8, 9}, {8, 9, 10}, {8, 9, 10}},
};

// Paylines 1 to 4 of the worked examples, wilds 13/14/15 with multipliers 2/3/5, BaseBet 20.
inline GameTables MiniTables() {
  GameTables t;
  t.GameConfigs.Scatter.First = {{"min", 3}};
  t.GameConfigs.WildMul = {2, 3, 5};
  t.GameConfigs.Paylines = {{1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {2, 2, 2, 2, 2}, {0, 1, 2, 1, 0}};
  t.OddConfigs.BaseBet = 20;
  t.OddConfigs.Odds = {{1, {{3, 30}}},
                       {2, {{3, 40}}},
                       {3, {{4, 25}}},
                       {4, {{3, 10}}},
                       {5, {{3, 5}, {4, 10}, {5, 20}}},
                       {7, {{3, 50}}},
                       {12, {{3, 2}}}};
  ReelConfig set;
  set.Normal = MiniMode(kNormalBlocks, 1);
  set.Free = MiniMode(kFreeBlocks, 1);
  set.Weight = 1;
  set.WinFreeSpinCountWeight = {{0, 1}, {1, 1}, {2, 1}};  // a draw of v awards v
  set.WinFreeSpinCountWeightTotal = 3;
  t.ReelConfigs.push_back(set);
  t.allWeight = 1;
  return t;
}

// A draw source that hands out scripted values in order and records the keys asked for.
// Running out of values fails the test.
class ScriptedRandom final : public IRandom {
 public:
  ScriptedRandom() = default;
  ScriptedRandom(std::initializer_list<double> values) : values_(values) {}

  void Push(double v) { values_.push_back(v); }
  // Stops each reel at the given block (one draw per reel).
  void PushBoard(std::initializer_list<int> blocks) {
    for (int b : blocks) values_.push_back(3.0 * b);
  }
  void PushAll(std::initializer_list<double> values) { values_.insert(values_.end(), values); }

  double Float64(std::string_view key) override { return Next(key); }
  int64_t Intn(int64_t n, std::string_view key) override {
    const auto v = static_cast<int64_t>(Next(key));
    EXPECT_LT(v, n) << "scripted draw " << v << " on " << key << " is not below " << n;
    return v;
  }

  size_t Left() const { return values_.size(); }
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  double Next(std::string_view key) {
    keys_.emplace_back(key);
    if (values_.empty()) {
      ADD_FAILURE() << "scripted draws ran out at " << key;
      return 0;
    }
    const double v = values_.front();
    values_.pop_front();
    return v;
  }

  std::deque<double> values_;
  std::vector<std::string> keys_;
};

// A no-win generator with scripted values, for the core templates.
struct ScriptedPro {
  std::deque<int64_t> values;
  int64_t Intn(int64_t n) {
    if (values.empty()) {
      ADD_FAILURE() << "scripted no-win draws ran out";
      return 0;
    }
    const int64_t v = values.front();
    values.pop_front();
    EXPECT_LT(v, n);
    return v;
  }
};

inline Cards Board5x3(std::initializer_list<std::initializer_list<int64_t>> reels) {
  Cards cards;
  for (const auto& r : reels) cards.emplace_back(r);
  return cards;
}

inline ImagesItem ImageOf(const Cards& cards) {
  ImagesItem l = NewImage();
  l.Cards.emplace();
  for (const auto& c : cards) l.Cards->emplace_back(c);
  return l;
}

}  // namespace korvu::engine::testing
