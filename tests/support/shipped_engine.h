#pragma once

#include <string>

#include "engine/engine.h"
#include "engine/game_files.h"

namespace korvu::testing {

// An engine over the game files shipped in config/korvu, built once per test binary.
// Needs KORVU_SOURCE_DIR defined as the repository root.
inline const engine::Engine& ShippedEngine() {
  static const engine::Engine* engine = [] {
    auto* e = new engine::Engine(engine::LoadGameTables(std::string(KORVU_SOURCE_DIR) + "/config/korvu"));
    e->InitRandom();
    return e;
  }();
  return *engine;
}

}  // namespace korvu::testing
