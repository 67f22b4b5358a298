#include "http/reply_wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "game/bet_info.h"
#include "korvu_pb/reply_wire.pb.h"

namespace korvu::http {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The twin must keep every field of the reply under its number, name and type (texts as
// bytes); a field added to one schema and not the other would be dropped or misencoded.
void ExpectTwin(const Descriptor* reply, const Descriptor* twin) {
  ASSERT_EQ(reply->field_count(), twin->field_count()) << reply->full_name();
  for (int i = 0; i < reply->field_count(); ++i) {
    const FieldDescriptor* f = reply->field(i);
    const FieldDescriptor* t = twin->FindFieldByNumber(f->number());
    ASSERT_NE(t, nullptr) << f->full_name();
    EXPECT_EQ(t->name(), f->name());
    EXPECT_EQ(t->label(), f->label()) << f->full_name();
    const auto want = f->type() == FieldDescriptor::TYPE_STRING ? FieldDescriptor::TYPE_BYTES : f->type();
    EXPECT_EQ(t->type(), want) << f->full_name();
    if (f->type() == FieldDescriptor::TYPE_MESSAGE) ExpectTwin(f->message_type(), t->message_type());
  }
}

TEST(ReplyWireTest, TwinHasEveryFieldOfTheReply) {
  ExpectTwin(slot::GetInfoRet::descriptor(), slot_wire::GetInfoRet::descriptor());
}

// Sets every field of `m` (and of its messages) to a random value, or leaves it at its
// default, so that both presence rules and values are covered.
void Fill(Message& m, std::mt19937_64& rng) {
  const auto* refl = m.GetReflection();
  const Descriptor* d = m.GetDescriptor();
  std::uniform_int_distribution<int> pick(0, 5);
  auto text = [&] {
    std::string s(pick(rng) * 40, 'a');
    for (char& c : s) c = static_cast<char>(' ' + rng() % 95);
    return s;
  };
  auto real = [&]() -> double {
    switch (pick(rng)) {
      case 0: return 0.0;
      case 1: return -0.0;  // not the default: it is written
      case 2: return std::numeric_limits<double>::denorm_min();
      default: return std::ldexp(static_cast<double>(rng() % 2000000) - 1000000, -static_cast<int>(rng() % 30));
    }
  };
  auto integer = [&]() -> int64_t {
    switch (pick(rng)) {
      case 0: return 0;
      case 1: return -1;  // ten bytes as a varint
      case 2: return std::numeric_limits<int64_t>::min();
      default: return static_cast<int64_t>(rng() >> (rng() % 64));
    }
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (pick(rng) == 0) continue;  // left at its default
    if (f->is_repeated()) {
      ASSERT_EQ(f->type(), FieldDescriptor::TYPE_FLOAT) << "extend Fill for " << f->full_name();
      for (int k = pick(rng); k > 0; --k) refl->AddFloat(&m, f, static_cast<float>(real()));
      continue;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING: refl->SetString(&m, f, text()); break;
      case FieldDescriptor::TYPE_DOUBLE: refl->SetDouble(&m, f, real()); break;
      case FieldDescriptor::TYPE_INT64: refl->SetInt64(&m, f, integer()); break;
      case FieldDescriptor::TYPE_INT32: refl->SetInt32(&m, f, static_cast<int32_t>(integer())); break;
      case FieldDescriptor::TYPE_BOOL: refl->SetBool(&m, f, rng() % 2 == 0); break;
      case FieldDescriptor::TYPE_MESSAGE: Fill(*refl->MutableMessage(&m, f), rng); break;
      default: FAIL() << "extend Fill for " << f->full_name();
    }
  }
}

TEST(ReplyWireTest, EncodesExactlyAsTheReplyType) {
  std::mt19937_64 rng(7);
  std::string out = "left from an earlier reply";
  for (int round = 0; round < 2000; ++round) {
    slot::GetInfoRet ret;
    if (round > 0) Fill(ret, rng);
    const std::string want = ret.SerializeAsString();
    EncodeGetInfoRet(ret, out);
    ASSERT_EQ(out, want) << "round " << round;
  }
}

// The usual bet table is written from bytes encoded once: with any other fields around it, and
// beside tables that differ from it by a byte or in length, the bytes are the reply type's
// own and read back as the same message.
TEST(ReplyWireTest, UsualBetTableEncodesAsTheReplyType) {
  const std::string usual(game::BetInfo);
  std::string one_byte_off = usual;
  one_byte_off[usual.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string table;
  } cases[] = {
      {"the usual table", usual},
      {"a byte differs", one_byte_off},
      {"one byte short", usual.substr(0, usual.size() - 1)},
      {"one byte more", usual + "x"},
      {"no table", ""},
  };
  std::mt19937_64 rng(11);
  std::string out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 200; ++round) {
      slot::GetInfoRet ret;
      Fill(ret, rng);
      ret.set_betinfo(c.table);
      const slot::GetInfoRet sent = ret;
      EncodeGetInfoRet(ret, out);
      ASSERT_EQ(out, sent.SerializeAsString()) << "round " << round;
      slot::GetInfoRet read;
      ASSERT_TRUE(read.ParseFromString(out));
      ASSERT_EQ(read.betinfo(), c.table);
      ASSERT_EQ(read.SerializeAsString(), sent.SerializeAsString()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace korvu::http
