// The statistics call's argument written by hand must be what protobuf reads as pb.ArgSLS, and
// byte for byte what protobuf itself writes for the same message.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "proto/pallax.pb.h"

namespace share::platform {
namespace {

TEST(EncodeSLS, ProtobufReadsBackWhatWasWritten) {
  const std::string longValue(200, 'v');       // a two-byte length
  const std::string longerValue(20000, 'w');   // a three-byte length, and entries past 16 KiB
  const struct {
    const char* name;
    std::string table;
    Data data;
  } cases[] = {
      {"empty", "", {}},
      {"table only", "share", {}},
      {"one entry", "share", {{"action", "getdata"}}},
      {"one entry with an empty value", "share", {{"material", ""}}},
      {"a getdata record",
       "share",
       {{"action", "getdata"}, {"userid", "o-1"}, {"material", ""}, {"custom", "c=1&d=2 自定义"}, {"", "no key"}}},
      {"long values", "share", {{"long", longValue}, {"longer", longerValue}, {std::string(130, 'k'), "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = EncodeSLS(c.table, c.data);
    pb::ArgSLS read;
    ASSERT_TRUE(read.ParseFromString(wire));
    EXPECT_EQ(read.table(), c.table);
    Data got(read.data().begin(), read.data().end());
    EXPECT_EQ(got, c.data);

    // With one entry protobuf's own order is known: the bytes must match.
    if (c.data.size() <= 1) {
      pb::ArgSLS same;
      same.set_table(c.table);
      same.mutable_data()->insert(c.data.begin(), c.data.end());
      EXPECT_EQ(wire, same.SerializeAsString());
    }
  }
}

}  // namespace
}  // namespace share::platform
