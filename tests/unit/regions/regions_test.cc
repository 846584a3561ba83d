#include <gtest/gtest.h>

#include "regions/regions.h"

namespace share::regions {
namespace {

TEST(Regions, SuffixTableAsConfigured) {
  const auto& t = Regions();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("province"),
            (std::vector<std::string>{"维吾尔自治区", "回族自治区", "壮族自治区", "特别行政区", "自治区", "省", "市"}));
  EXPECT_EQ(t.at("city"),
            (std::vector<std::string>{"市", "朝鲜族自治州", "自治区", "省直辖县级行政区划", "省直辖县级行政区"}));
  EXPECT_EQ(t.at("area"), (std::vector<std::string>{"满族自治县", "朝鲜族自治县", "尔罗斯蒙古自治县", "县", "区",
                                                    "乡", "市", "镇"}));
}

TEST(Regions, ShortNameRemovesOnlyTheFirstMatchingSuffix) {
  struct Case {
    const char* level;
    const char* name;
    const char* want;
  } cases[] = {
      {"province", "新疆维吾尔自治区", "新疆"},   // the longer suffix comes first, "自治区" is not tried
      {"province", "内蒙古自治区", "内蒙古"},
      {"province", "广东省", "广东"},
      {"province", "北京市", "北京"},
      {"province", "香港特别行政区", "香港"},
      {"province", "台湾", "台湾"},              // no suffix: whole
      {"city", "广州市", "广州"},
      {"city", "延边朝鲜族自治州", "延边"},
      {"city", "省直辖县级行政区划", ""},  // the whole name is a suffix
      {"area", "市辖区", "市辖"},                 // "区" is tried before "市"
      {"area", "宽甸满族自治县", "宽甸"},
      {"area", "前郭尔罗斯蒙古自治县", "前郭"},
      {"area", "市中市", "中"},                   // county-level city: every "市" goes
      {"area", "番禺区", "番禺"},
      {"unknown", "广东省", "广东省"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortName(c.level, c.name), c.want) << c.level << " " << c.name;
}

}  // namespace
}  // namespace share::regions
