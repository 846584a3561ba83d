// The change events' payloads as the back office writes them, and the channel names.
#include <gtest/gtest.h>

#include "event/event.h"
#include "publish/publish.h"

namespace share::event {
namespace {

TEST(EventPayloadTest, FunctionPointAndLimitEvents) {
  // The upper-case MCH_ID still fills MchID, and the unknown key junk is skipped without an error.
  auto f = DecodeFuncEvent(R"({"MCH_ID":"m1","conf":{"tag":"m-revive","daily_limit":3,"junk":1}})");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->MchID, "m1");
  ASSERT_TRUE(f->Conf);
  EXPECT_EQ(f->Conf->Tag, "m-revive");
  EXPECT_EQ(f->Conf->DailyLimit, 3);
  EXPECT_EQ(f->Conf->Used, 1);  // absent "used" reads as 1, as for stored rows
  // A zero that was sent is kept; the default of 1 fills in only for a missing key.
  EXPECT_EQ(DecodeFuncEvent(R"({"mch_id":"m1","conf":{"tag":"t","used":0}})")->Conf->Used, 0);
  // Decoding succeeds here and leaves Conf empty, so a handler has to test Conf before it reads
  // through it.
  EXPECT_FALSE(DecodeFuncEvent(R"({"mch_id":"m1"})")->Conf);  // no conf: nothing to apply

  auto l = DecodeLimitEvent(R"({"mch_id":"m1","conf":{"daily_ad":4,"level_fission":{"1":{"min":0,"max":5}}}})");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->Conf->DailyAD, 4);
  // JSON object keys are text, but the levels are looked up as integers: "1" becomes 1.
  EXPECT_EQ(l->Conf->LevelFission.at(1).Max, 5);
}

TEST(EventPayloadTest, RefusedPayloads) {
  // The first case sends 300, above the int8 maximum of 127, and must be refused, not cut down to
  // fit. An empty error string means that only the refusal is checked, not its wording.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"mch_id":"m1","conf":{"tag":"t","used":300}})", "json: cannot unmarshal number 300 into field FuncEvent.conf.used of type int8"},
      {R"({"mch_id":7})", "json: cannot unmarshal number 7 into field FuncEvent.mch_id of type string"},
      {"m001", ""},  // the domain channel's plain text is no JSON for the others
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto f = DecodeFuncEvent(c.json);
    ASSERT_FALSE(f);
    if (*c.error) EXPECT_EQ(f.error().Text(), c.error);
  }
  // Neither value is coerced: the text "yes" is not taken for a boolean, nor an empty array for an
  // empty conf object.
  EXPECT_FALSE(DecodeContentEvent(R"({"mch_id":"m1","all":"yes"})"));
  EXPECT_FALSE(DecodeLimitEvent(R"({"mch_id":"m1","conf":[]})"));
}

TEST(EventPayloadTest, ContentAndSpecialChannelEventsRoundTrip) {
  auto text = Encode(ContentEvent{"m1", "t1", true});
  ASSERT_TRUE(text);
  auto c = DecodeContentEvent(*text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MchID, "m1");
  EXPECT_EQ(c->Tag, "t1");
  EXPECT_TRUE(c->All);
  EXPECT_EQ(DecodeSpecialChannelEvent(*Encode(SpecialChannelEvent{"m2"}))->MchID, "m2");
}

TEST(EventPayloadTest, ConfiguredChannelNamesReplaceTheDefaultsOnlyWhenSet) {
  // With no keys configured, all five names come from the defaults.
  Channels d = ChannelsFrom({});
  EXPECT_EQ(d.Func, "sharev2:event:@FuncChange");
  EXPECT_EQ(d.Limit, "sharev2:event:@LimitChange");
  EXPECT_EQ(d.Domain, "sharev2:event:@DomainChange");
  EXPECT_EQ(d.Content, "sharev2:event:@ContentChange");
  EXPECT_EQ(d.Special, "sharev2:event:@SpecialChange");
  config::EntityKeys keys;
  keys.FuncEvent = "f";
  keys.LimitEvent = "l";
  Channels c = ChannelsFrom(keys);
  EXPECT_EQ(c.Func, "f");
  EXPECT_EQ(c.Limit, "l");
  // Each name falls back on its own, so setting Func and Limit leaves Domain at its default.
  EXPECT_EQ(c.Domain, d.Domain);
}

TEST(EventPayloadTest, EventWireForm) {
  pb::Event ev;
  ev.set_type(pb::DELETE);
  ev.set_key("k");
  // The length of 2 is needed because a plain literal would end at the leading NUL; the value must
  // come through as bytes, not as C text.
  ev.set_value(std::string("\0v", 2));
  auto back = publish::DecodeEvent(ev.SerializeAsString());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type(), pb::DELETE);
  EXPECT_EQ(back->value(), std::string("\0v", 2));
  EXPECT_EQ(publish::TypeName(pb::PUT), "PUT");
  // A type number without a name is printed as its decimal digits.
  EXPECT_EQ(publish::TypeName(2), "2");
  // Both bytes have the varint continuation bit set, so the first field tag never ends and parsing
  // fails.
  EXPECT_EQ(publish::DecodeEvent("\xff\xff").error(), publish::ErrBadEvent);
}

}  // namespace
}  // namespace share::event
