/*
 * Checks the JSON of the round documents in both directions: the exact bytes written, and what
 * reading keeps, skips or refuses. One example image exists both as a record and as text, so the
 * two have to be changed together. UnmarshalJSON returns an empty string on success and an error
 * text otherwise. It fills the document it is called on, so values set beforehand show what a read
 * left alone. The last two tests feed it damaged and very deeply nested text.
 */
#include "engine/documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvu::engine {
namespace {

// The image of the document example: a base spin at bet 1 whose line 2 wins 12.5 and whose
// three scatters award 11 free spins.
ImagesItem ExampleImage() {
  ImagesItem l;
  // std::in_place makes the outer list present but empty. A default one is absent, is written as
  // null and has no list for emplace_back to append to.
  l.Cards = NullableList<NullableList<int64_t>>(std::in_place);
  for (auto reel :
       {std::vector<int64_t>{7, 3, 12}, {7, 14, 5}, {15, 12, 9}, {2, 3, 9}, {12, 8, 10}}) {
    l.Cards->emplace_back(reel);
  }
  l.WinGold = 12.5;
  l.FreeGold = 2;
  l.FreeSpins = 11;
  l.GainedFreeSpins = 11;
  l.WonFreeSpins = true;
  l.WinCards = NullableList<NullableList<int64_t>>(std::in_place);
  for (auto pos : {std::vector<int64_t>{0, 0}, {1, 0}, {2, 0}}) l.WinCards->emplace_back(pos);
  l.Mul = 1;
  l.FreeMul = 1;
  l.TotalWinGold = 12.5;
  // The values fill WinPos, Line, WinGold, Mul and Count in that order. WinGold 2.5 times Mul 5
  // gives the 12.5 of the image's own WinGold.
  WinCombo combo{std::vector<CardPos>{{0, 0}, {1, 0}, {2, 0}}, 2, 2.5, 5, 3};
  l.WinCombo = std::vector<WinCombo>{combo};
  // The nine entries add up to 11, the same figure as FreeSpins.
  l.FreeSpinsSeq = std::vector<int64_t>{1, 1, 2, 1, 1, 1, 2, 1, 1};
  return l;
}

// Members that ExampleImage leaves unset still appear with their zero values: tumbleWinGold 0,
// maxWin false, isFree false. Whole strings are compared, so the order of the names counts too.
constexpr std::string_view kExampleImageJson =
    R"({"cards":[[7,3,12],[7,14,5],[15,12,9],[2,3,9],[12,8,10]],"winGold":12.5,"tumbleWinGold":0,)"
    R"("freeGold":2,"freeSpins":11,"gainedFreeSpins":11,"wonFreeSpins":true,"winCards":[[0,0],[1,0],[2,0]],)"
    R"("mul":1,"freeMul":1,"totalWinGold":12.5,"winCombo":[{"winPos":[{"x":0,"y":0},{"x":1,"y":0},{"x":2,"y":0}],)"
    R"("line":2,"winGold":2.5,"mul":5,"count":3}],"maxWin":false,"freeSpinsSeq":[1,1,2,1,1,1,2,1,1],"isFree":false})";

TEST(DocumentsTest, ExampleImageAndSpinListByteForByte) {
  Images images;
  images.Si = ImageList(std::vector<std::optional<ImagesItem>>{ExampleImage()});
  EXPECT_EQ(images.MarshalJSON(),
            std::string(R"({"si":[)") + std::string(kExampleImageJson) + "]}");
}

TEST(DocumentsTest, ExampleRoundDocumentByteForByte) {
  CustomData doc;
  doc.Tw = 12.5;
  doc.Sstw = 12.5;
  doc.SpinImage = ImageList(std::vector<std::optional<ImagesItem>>{ExampleImage()});
  doc.ScatterNum = 1;
  doc.TotalWin = 12.5;
  const std::string expected =
      R"({"Tw":12.5,"Sstw":12.5,"Fsci":0,"Fsmi":0,"SpinImage":[)" + std::string(kExampleImageJson) +
      R"(],"scatterNum":1,"HitRateType":0,"FreeTimeType":0,"NewTypeNum":0,)"
      R"("AxleIndex":0,"totalWin":12.5,"Idx":0})";
  EXPECT_EQ(doc.MarshalJSON(), expected);
}

// Takes one document through absent, empty and filled lists. The two lists follow different rules:
// an absent SpinImage is written as null and an empty one as [], while StickyWilds loses its name
// in both cases.
TEST(DocumentsTest, AbsentEmptyAndStickyMembers) {
  CustomData doc;
  EXPECT_EQ(doc.MarshalJSON(),
            R"({"Tw":0,"Sstw":0,"Fsci":0,"Fsmi":0,"SpinImage":null,"scatterNum":0,"HitRateType":0,)"
            R"("FreeTimeType":0,"NewTypeNum":0,"AxleIndex":0,"totalWin":0,"Idx":0})");
  doc.SpinImage.emplace();
  doc.StickyWilds.emplace();  // empty: still left out
  EXPECT_NE(doc.MarshalJSON().find(R"("SpinImage":[],)"), std::string::npos);
  EXPECT_EQ(doc.MarshalJSON().find("stickyWilds"), std::string::npos);
  doc.StickyWilds->push_back({14, 1, 1});
  EXPECT_NE(doc.MarshalJSON().find(
                R"("AxleIndex":0,"stickyWilds":[{"cardValue":14,"x":1,"y":1}],"totalWin":0)"),
            std::string::npos);
  doc.SpinImage->push_back(std::nullopt);
  EXPECT_NE(doc.MarshalJSON().find(R"("SpinImage":[null],)"), std::string::npos);

  ImagesItem blank;
  blank.WinCards.emplace();
  blank.WinCombo.emplace();
  std::string out;
  AppendJSON(out, blank);
  EXPECT_NE(out.find(R"("winCards":[],)"), std::string::npos);
  EXPECT_NE(out.find(R"("winCombo":[],)"), std::string::npos);
  EXPECT_NE(out.find(R"("freeSpinsSeq":null,)"), std::string::npos);
  EXPECT_NE(out.find(R"("cards":null,)"), std::string::npos);
}

TEST(DocumentsTest, FloatForms) {
  // The values sit around the points where the form changes: 0.0001 and 100000 stay plain, 0.00005
  // and 1e6 switch to an exponent. Negative zero keeps its sign, and 0.1 + 0.2 needs 17 digits to
  // read back as the same double.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1500000, "1.5e+06"},
      {100000, "100000"},
      {0.00005, "5e-05"},
      {0.25, "0.25"},
      {0, "0"},
      {-0.0, "-0"},
      {2, "2"},
      {9, "9"},
      {9.5, "9.5"},
      {10, "10"},
      {1e-300, "1e-300"},
      {16.25, "16.25"},
      {0.0001, "0.0001"},
      {1e6, "1e+06"},
      {1234567.5, "1.2345675e+06"},
      {-3.5, "-3.5"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendFloat(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  AppendFloat(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(DocumentsTest, RoundTripKeepsEveryMember) {
  CustomData doc;
  doc.Tw = 0.1 + 0.2;
  doc.Sstw = 1e-7;
  doc.Fsci = -4;
  doc.Fsmi = 7;
  doc.SpinImage = ImageList(std::vector<std::optional<ImagesItem>>{ExampleImage(), std::nullopt});
  doc.ScatterNum = 9;
  doc.HitRateType = 1;
  doc.FreeTimeType = 2;
  doc.NewTypeNum = 3;
  doc.AxleIndex = 4;
  doc.StickyWilds = std::vector<StickyWildInfo>{{13, 0, 0}, {15, 4, 2}};
  doc.TotalWin = 123456789.125;
  // The lowest 64-bit value has a magnitude one above the highest, so a reader that parsed the
  // digits as a positive number and then negated it would overflow.
  doc.Idx = std::numeric_limits<int64_t>::min();
  (*doc.SpinImage)[0]->WinCards->push_back(std::nullopt);
  CustomData back;
  EXPECT_EQ(back.UnmarshalJSON(doc.MarshalJSON()), "");
  EXPECT_EQ(back, doc);
}

TEST(DocumentsTest, ReaderRules) {
  CustomData doc;
  doc.ScatterNum = 5;
  // Unknown names are skipped whole, a lower-case "tw" is not "Tw", null keeps the field,
  // the later of two equal members wins, members come in any order, escapes are decoded.
  EXPECT_EQ(doc.UnmarshalJSON(R"( {"tw":3,"other":{"a":[1,{"b":[2,3]}],"c":"x"},"scatterNum":null,)"
                              R"("Idx":1,"Idx":2,"\u0054w":1.5,"Sstw":-0.5e1} )"),
            "");
  // The 1.5 comes from the name whose first letter is written as an escape; the 3 under tw is
  // skipped.
  EXPECT_EQ(doc.Tw, 1.5);
  EXPECT_EQ(doc.ScatterNum, 5);
  EXPECT_EQ(doc.Idx, 2);
  EXPECT_EQ(doc.Sstw, -5);

  CustomData untouched;
  untouched.Idx = 8;
  EXPECT_EQ(untouched.UnmarshalJSON("null"), "");
  EXPECT_EQ(untouched.Idx, 8);

  // Null elements: absent image, absent inner list, record of zeros.
  CustomData lists;
  EXPECT_EQ(
      lists.UnmarshalJSON(R"({"SpinImage":[null,{"cards":[null,[1,2,3]]}],"stickyWilds":[null]})"),
      "");
  ASSERT_EQ(lists.SpinImage->size(), 2u);
  EXPECT_FALSE((*lists.SpinImage)[0].has_value());
  EXPECT_FALSE((*(*lists.SpinImage)[1]->Cards)[0].has_value());
  // A sticky wild is a plain record with no absent state, unlike an image, so null becomes a
  // record here.
  EXPECT_EQ((*lists.StickyWilds)[0], StickyWildInfo{});
}

TEST(DocumentsTest, ReaderStopsAtTheFirstFaultKeepingWhatItRead) {
  // The last two columns tell how far reading got. In the fraction case Tw 2 is stored, then 1.5
  // is refused and scatterNum keeps its 7. With trailing text both members are stored before the
  // fault is met. A refused number is not stored in part: 01 leaves Tw at 9, not at 0.
  const struct {
    const char* name;
    const char* text;
    double tw;           // Tw after reading (read before the fault, or kept)
    int64_t scatterNum;  // ScatterNum after reading
  } cases[] = {
      {"fraction for an integer", R"({"Tw":2,"scatterNum":1.5,"Idx":3})", 2, 7},
      {"number in quotes", R"({"Tw":2,"scatterNum":"1"})", 2, 7},
      {"integer out of range", R"({"Tw":2,"scatterNum":9223372036854775808})", 2, 7},
      {"exponent for an integer", R"({"Tw":2,"scatterNum":1e2})", 2, 7},
      {"text for a float", R"({"scatterNum":1,"Tw":"2"})", 9, 1},
      {"number for a truth value", R"({"scatterNum":1,"SpinImage":[{"maxWin":1}]})", 9, 1},
      {"null in a list of integers", R"({"scatterNum":1,"SpinImage":[{"freeSpinsSeq":[1,null]}]})",
       9, 1},
      {"object for a list", R"({"scatterNum":1,"stickyWilds":{}})", 9, 1},
      {"truncated", R"({"scatterNum":1,"Tw":)", 9, 1},
      {"missing comma", R"({"scatterNum":1 "Tw":2})", 9, 1},
      {"trailing text", R"({"scatterNum":1,"Tw":2} x)", 2, 1},
      {"second document", R"({"scatterNum":1} {})", 9, 1},
      {"bad literal", R"({"scatterNum":1,"x":nul})", 9, 1},
      {"leading zero", R"({"scatterNum":1,"Tw":01})", 9, 1},
      {"float out of range", R"({"scatterNum":1,"Tw":1e400})", 9, 1},
      {"control character in a name", "{\"scatterNum\":1,\"a\tb\":1}", 9, 1},
      {"not an object", R"([1,2])", 9, 7},
      {"empty text", "", 9, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomData doc;
    doc.Tw = 9;
    doc.ScatterNum = 7;
    const std::string error = doc.UnmarshalJSON(c.text);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(doc.Tw, c.tw);
    EXPECT_EQ(doc.ScatterNum, c.scatterNum);
  }
}

// Mangled documents (bytes changed, cut short) are read without harm: either a fault is
// reported, or what was read writes and reads back the same.
TEST(DocumentsTest, MangledDocumentsAreReadSafely) {
  CustomData doc;
  doc.SpinImage = ImageList(std::vector<std::optional<ImagesItem>>{ExampleImage()});
  doc.StickyWilds = std::vector<StickyWildInfo>{{13, 0, 0}};
  const std::string text = doc.MarshalJSON();
  const std::string alphabet = "{}[],:\"0123456789-.eE+ntrufalse\\u \t";
  uint64_t state = 12345;
  auto next = [&state] {
    // Unsigned overflow wraps by definition. The shift drops the low bits, which repeat with short
    // periods in this kind of generator, and leaves 31 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  int faults = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string mangled = text;
    // The bound is drawn anew before each pass: k = 0 passes with any draw and k = 3 with none, so
    // one to three bytes are replaced.
    for (int k = 0; k < 1 + static_cast<int>(next() % 3); ++k) {
      mangled[next() % mangled.size()] = alphabet[next() % alphabet.size()];
    }
    // About one text in four is cut, possibly down to nothing. The cut comes after the
    // replacements because they take a remainder by the text's size, which must not be 0.
    if (next() % 4 == 0) mangled.resize(next() % mangled.size());
    CustomData read;
    if (!read.UnmarshalJSON(mangled).empty()) {
      ++faults;
      continue;
    }
    // The mangled text is no yardstick, since a changed letter can turn a member into an unknown
    // name that is skipped. What was read is therefore written, read again and compared with its
    // own text.
    CustomData again;
    ASSERT_EQ(again.UnmarshalJSON(read.MarshalJSON()), "") << mangled;
    ASSERT_EQ(again.MarshalJSON(), read.MarshalJSON()) << mangled;
  }
  EXPECT_GT(faults, 1000);
}

TEST(DocumentsTest, DeepNestingIsAFaultNotACrash) {
  // The brackets balance and x is an unknown name, so the depth of 100000 is the fault. Skipping
  // an unknown value has to limit its depth, because unbounded recursion would exhaust the stack.
  std::string text = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  CustomData doc;
  EXPECT_FALSE(doc.UnmarshalJSON(text).empty());
}

}  // namespace
}  // namespace korvu::engine
