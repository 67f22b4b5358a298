#pragma once

#include <string>

#include "engine/play_tables.h"
#include "engine/spin_core.h"

namespace korvu::engine {

// Appends the spin list of one core image, {"si":[{...}]}: the same bytes as
// AppendJSON(out, Images{ {ToImagesItem(t, img)} }), written straight from the fixed-size
// image without building the records. A reused `out` keeps its room, so a spin's list then
// costs no allocation.
void AppendSpinList(std::string& out, const PlayTables& t, const SpinResult& img);

}  // namespace korvu::engine
