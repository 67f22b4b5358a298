// Writing the documents. Every writer appends through one JsonOut, so that a document costs
// one room check per piece and no temporary text.
#include "engine/documents.h"

#include "engine/json_out.h"

namespace korvu::engine {

void AppendFloat(std::string& out, double v) {
  char buf[32];
  // Appends exactly the number of characters WriteFloat returns, so the buffer needs no
  // terminator.
  out.append(buf, WriteFloat(buf, v));
}

namespace {

// These declarations must stay above the templates. A template finds a later overload only by
// argument-dependent lookup, which does not look into an unnamed namespace, so an element writer
// declared further down would not be found.
void Write(JsonOut& w, int64_t v) { w.Int(v); }
void Write(JsonOut& w, const CardPos& v);
void Write(JsonOut& w, const StickyWildInfo& v);
void Write(JsonOut& w, const WinCombo& v);
void Write(JsonOut& w, const ImagesItem& v);
template <typename T>
void Write(JsonOut& w, const std::vector<T>& list);

template <typename T>
void Write(JsonOut& w, const std::optional<T>& v) {
  // An optional without a value is written as null, while one holding an empty list is written as
  // [], so a reader can tell them apart.
  if (!v) {
    w.Lit("null");
    return;
  }
  Write(w, *v);
}

template <typename T>
void Write(JsonOut& w, const std::vector<T>& list) {
  w.Char('[');
  for (size_t i = 0; i < list.size(); ++i) {
    // The comma goes before every element but the first: 1, 2, 3 gives [1,2,3], and an empty list
    // gives [].
    if (i > 0) w.Char(',');
    Write(w, list[i]);
  }
  w.Char(']');
}

void Write(JsonOut& w, const CardPos& v) {
  w.Lit("{\"x\":");
  w.Int(v.X);
  w.Lit(",\"y\":");
  w.Int(v.Y);
  w.Char('}');
}

void Write(JsonOut& w, const StickyWildInfo& v) {
  w.Lit("{\"cardValue\":");
  w.Int(v.CardValue);
  w.Lit(",\"x\":");
  w.Int(v.X);
  w.Lit(",\"y\":");
  w.Int(v.Y);
  w.Char('}');
}

// Keys and punctuation are fixed literals, each later one carrying its own leading comma. A new
// member needs its comma and quotes inside the literal.
void Write(JsonOut& w, const WinCombo& v) {
  w.Lit("{\"winPos\":");
  Write(w, v.WinPos);
  w.Lit(",\"line\":");
  w.Int(v.Line);
  w.Lit(",\"winGold\":");
  w.Float(v.WinGold);
  w.Lit(",\"mul\":");
  w.Int(v.Mul);
  w.Lit(",\"count\":");
  w.Int(v.Count);
  w.Char('}');
}

void Write(JsonOut& w, const ImagesItem& v) {
  w.Lit("{\"cards\":");
  Write(w, v.Cards);
  w.Lit(",\"winGold\":");
  w.Float(v.WinGold);
  w.Lit(",\"tumbleWinGold\":");
  w.Float(v.TumbleWinGold);
  w.Lit(",\"freeGold\":");
  w.Float(v.FreeGold);
  w.Lit(",\"freeSpins\":");
  w.Int(v.FreeSpins);
  w.Lit(",\"gainedFreeSpins\":");
  w.Int(v.GainedFreeSpins);
  w.Lit(",\"wonFreeSpins\":");
  w.Bool(v.WonFreeSpins);
  w.Lit(",\"winCards\":");
  Write(w, v.WinCards);
  w.Lit(",\"mul\":");
  w.Int(v.Mul);
  w.Lit(",\"freeMul\":");
  w.Float(v.FreeMul);
  w.Lit(",\"totalWinGold\":");
  w.Float(v.TotalWinGold);
  w.Lit(",\"winCombo\":");
  Write(w, v.WinCombo);
  w.Lit(",\"maxWin\":");
  w.Bool(v.MaxWin);
  w.Lit(",\"freeSpinsSeq\":");
  Write(w, v.FreeSpinsSeq);
  w.Lit(",\"isFree\":");
  w.Bool(v.IsFree);
  w.Char('}');
}

void Write(JsonOut& w, const Images& v) {
  w.Lit("{\"si\":");
  Write(w, v.Si);
  w.Char('}');
}

// The mixed letter case of the keys is part of the output, and so is their order; neither is
// derived from the field names.
void Write(JsonOut& w, const CustomData& v) {
  w.Lit("{\"Tw\":");
  w.Float(v.Tw);
  w.Lit(",\"Sstw\":");
  w.Float(v.Sstw);
  w.Lit(",\"Fsci\":");
  w.Int(v.Fsci);
  w.Lit(",\"Fsmi\":");
  w.Int(v.Fsmi);
  w.Lit(",\"SpinImage\":");
  Write(w, v.SpinImage);
  w.Lit(",\"scatterNum\":");
  w.Int(v.ScatterNum);
  w.Lit(",\"HitRateType\":");
  w.Int(v.HitRateType);
  w.Lit(",\"FreeTimeType\":");
  w.Int(v.FreeTimeType);
  w.Lit(",\"NewTypeNum\":");
  w.Int(v.NewTypeNum);
  w.Lit(",\"AxleIndex\":");
  w.Int(v.AxleIndex);
  // The sticky-wild member is the one member left out when it has nothing to say.
  if (v.StickyWilds && !v.StickyWilds->empty()) {
    w.Lit(",\"stickyWilds\":");
    Write(w, *v.StickyWilds);
  }
  // The comma belongs to this literal, so the text is well formed whether or not the sticky wilds
  // were written.
  w.Lit(",\"totalWin\":");
  w.Float(v.TotalWin);
  w.Lit(",\"Idx\":");
  w.Int(v.Idx);
  w.Char('}');
}

// Room for a document without images: its members, a few sticky wilds.
constexpr size_t kRoundDocumentRoom = 256;
// Room for one image with a few winning lines.
constexpr size_t kImageRoom = 640;

}  // namespace

void AppendJSON(std::string& out, const CardPos& v) {
  JsonOut w(out);
  Write(w, v);
}
void AppendJSON(std::string& out, const StickyWildInfo& v) {
  JsonOut w(out);
  Write(w, v);
}
void AppendJSON(std::string& out, const WinCombo& v) {
  JsonOut w(out);
  Write(w, v);
}
void AppendJSON(std::string& out, const ImagesItem& v) {
  // An image can hold lists of its own, so it asks for more room than the small documents above.
  JsonOut w(out, kImageRoom);
  Write(w, v);
}
void AppendJSON(std::string& out, const Images& v) {
  // Three images ask for 640 * 3 + 8 = 1928 bytes. Without a list the text is {"si":null}, 11
  // characters, which fits in 16.
  JsonOut w(out, v.Si ? kImageRoom * v.Si->size() + 8 : 16);
  Write(w, v);
}

std::string Images::MarshalJSON() const {
  std::string out;
  AppendJSON(out, *this);
  return out;
}

void CustomData::AppendJSON(std::string& out) const {
  // Counts images only to size the request: two give 256 + 640 * 2 = 1536 bytes. A missing list
  // counts as zero here but is still written as null.
  const size_t images = SpinImage ? SpinImage->size() : 0;
  JsonOut w(out, kRoundDocumentRoom + kImageRoom * images);
  Write(w, *this);
}

std::string CustomData::MarshalJSON() const {
  std::string out;
  // Calls the member above, whose JsonOut is gone by the time it returns, so no writer refers to
  // the string when it is handed back.
  AppendJSON(out);
  return out;
}

}  // namespace korvu::engine
