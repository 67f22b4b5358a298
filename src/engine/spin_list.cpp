#include "engine/spin_list.h"

#include "engine/json_out.h"

namespace korvu::engine {
namespace {

// Room for an image without wins, and for each winning line (its five positions, its
// combo record and its winCards pairs).
constexpr size_t kImageRoom = 420;
constexpr size_t kLineRoom = 200;

void WriteBoard(JsonOut& w, const Board& board) {
  w.Char('[');
  for (size_t x = 0; x < board.size(); ++x) {
    if (x > 0) w.Char(',');
    w.Char('[');
    for (size_t y = 0; y < board[x].size(); ++y) {
      if (y > 0) w.Char(',');
      w.Int(board[x][y]);
    }
    w.Char(']');
  }
  w.Char(']');
}

// Every position of the winning lines, each once, in line order then reel order; a
// position off the board (which validated tables cannot give) is listed every time.
void WriteWinCards(JsonOut& w, const PlayTables& t, const SpinResult& img) {
  bool marked[kReels][kRows] = {};
  bool first = true;
  w.Char('[');
  for (int32_t i = 0; i < img.lineCount; ++i) {
    const LineWin& win = img.lines[static_cast<size_t>(i)];
    const auto& rows = t.paylines[static_cast<size_t>(win.line - 1)];
    for (int32_t k = 0; k < win.count; ++k) {
      const int64_t y = rows[static_cast<size_t>(k)];
      if (k < kReels && y >= 0 && y < kRows) {
        bool& m = marked[k][y];
        if (m) continue;
        m = true;
      }
      if (!first) w.Char(',');
      first = false;
      w.Char('[');
      w.Int(k);
      w.Char(',');
      w.Int(y);
      w.Char(']');
    }
  }
  w.Char(']');
}

void WriteCombos(JsonOut& w, const PlayTables& t, const SpinResult& img) {
  w.Char('[');
  for (int32_t i = 0; i < img.lineCount; ++i) {
    const LineWin& win = img.lines[static_cast<size_t>(i)];
    const auto& rows = t.paylines[static_cast<size_t>(win.line - 1)];
    if (i > 0) w.Char(',');
    w.Lit("{\"winPos\":[");
    for (int32_t k = 0; k < win.count; ++k) {
      if (k > 0) w.Char(',');
      w.Lit("{\"x\":");
      w.Int(k);
      w.Lit(",\"y\":");
      w.Int(rows[static_cast<size_t>(k)]);
      w.Char('}');
    }
    w.Lit("],\"line\":");
    w.Int(win.line);
    w.Lit(",\"winGold\":");
    w.Float(win.winGold);
    w.Lit(",\"mul\":");
    w.Int(win.mul);
    w.Lit(",\"count\":");
    w.Int(win.count);
    w.Char('}');
  }
  w.Char(']');
}

void WriteSeq(JsonOut& w, const SpinResult& img) {
  if (!img.hasSeq) {
    w.Lit("null");
    return;
  }
  w.Char('[');
  for (size_t i = 0; i < img.seq.size(); ++i) {
    if (i > 0) w.Char(',');
    w.Int(img.seq[i]);
  }
  w.Char(']');
}

}  // namespace

void AppendSpinList(std::string& out, const PlayTables& t, const SpinResult& img) {
  JsonOut w(out, kImageRoom + kLineRoom * static_cast<size_t>(img.lineCount));
  w.Lit("{\"si\":[{\"cards\":");
  WriteBoard(w, img.cards);
  w.Lit(",\"winGold\":");
  w.Float(img.winGold);
  w.Lit(",\"tumbleWinGold\":");
  w.Float(img.tumbleWinGold);
  w.Lit(",\"freeGold\":");
  w.Float(img.freeGold);
  w.Lit(",\"freeSpins\":");
  w.Int(img.freeSpins);
  w.Lit(",\"gainedFreeSpins\":");
  w.Int(img.gainedFreeSpins);
  w.Lit(",\"wonFreeSpins\":");
  w.Bool(img.wonFreeSpins);
  w.Lit(",\"winCards\":");
  WriteWinCards(w, t, img);
  // A new image's multipliers are 1; the core image has no others.
  w.Lit(",\"mul\":1,\"freeMul\":1,\"totalWinGold\":");
  w.Float(img.totalWinGold);
  w.Lit(",\"winCombo\":");
  WriteCombos(w, t, img);
  w.Lit(",\"maxWin\":false,\"freeSpinsSeq\":");
  WriteSeq(w, img);
  w.Lit(",\"isFree\":false}]}");
}

}  // namespace korvu::engine
