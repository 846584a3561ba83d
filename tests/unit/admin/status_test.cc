// The status page's pieces that decide what an operator sees and where the page may listen:
// the admin address check, the masking of the configuration, the state it reports.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "admin/status.h"

namespace share::admin {
namespace {

TEST(AdminListen, LoopbackOnlyUnlessPublicIsAllowed) {
  struct Case {
    const char* text;
    bool allow_public;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", false, true, "127.0.0.1", 9100},
      {"127.0.0.2:9100", false, true, "127.0.0.2", 9100},
      {"[::1]:9100", false, true, "::1", 9100},
      {"localhost:9100", false, true, "127.0.0.1", 9100},
      {"0.0.0.0:9100", false, false, "", 0},  // every interface: refused by default
      {"10.1.2.3:9100", false, false, "", 0},
      {"10.1.2.3:9100", true, true, "10.1.2.3", 9100},
      {"example.com:9100", true, false, "", 0},  // names other than localhost are not resolved
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:0", false, false, "", 0},
      {"127.0.0.1:65536", false, false, "", 0},
      {"127.0.0.1:9x", false, false, "", 0},
      {":9100", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseListen(c.text, c.allow_public);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      EXPECT_NE(r.error().Text().find("SHARE_ADMIN_LISTEN="), std::string::npos);
    }
  }
  auto refused = ParseListen("0.0.0.0:9100", false);
  EXPECT_NE(refused.error().Text().find("SHARE_ADMIN_ALLOW_PUBLIC=1"), std::string::npos);
}

// No password, secret or credential of the configuration reaches the page, wherever it sits.
TEST(AdminRedact, MasksEverySecret) {
  const char* doc = R"(name: share
mysql:
  addr: 127.0.0.1:13306
  user: share
  password: hunter2
  db: [share]
redis:
  addr: 127.0.0.1:16379
  password: "r3dis"
kafka:
  brokers: ["kafka://svc:kpass@10.0.0.5:9092"]
  sasl_password: kafka-secret
merchants:
  - id: m001
    secret: s3cret
    AppSecret: deep
keys:
  func_event: sharev2:event:@FuncChange
)";
  std::string shown = Redact(doc);
  for (const char* secret : {"hunter2", "r3dis", "kpass", "kafka-secret", "s3cret", "deep"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " shown in:\n" << shown;
  }
  // What is not secret stays readable.
  for (const char* kept : {"127.0.0.1:13306", "user: share", "sharev2:event:@FuncChange", "svc:******@10.0.0.5"}) {
    EXPECT_NE(shown.find(kept), std::string::npos) << kept << " missing from:\n" << shown;
  }
  EXPECT_EQ(Redact("password: [unclosed"), "(not shown: the document is not YAML)");
}

TEST(AdminStatus, ReportsTrafficAndState) {
  metrics::Recent recent;
  recent.Observe("rpc", "ShareData", false, 0.003, 1000);
  recent.Observe("rpc", "ShareData", true, 0.003, 1000);
  Sources src;
  src.rpc_conns_in = [] { return size_t{3}; };
  src.prop_connected = [] { return false; };
  src.release_key = [] { return std::string("20240101-abc"); };
  src.config_document = [] { return std::string("mysql: {password: pw-xyz}\n"); };
  src.recent = &recent;
  src.version = "0.0.1";
  auto v = boost::json::parse(StatusJSON(src, 1000, 60)).as_object();
  EXPECT_EQ(v["rpc_conns_in"].as_int64(), 3);
  EXPECT_EQ(v["rpc_conns_out"].as_int64(), -1);  // no source: shown as n/a
  EXPECT_FALSE(v["prop_connected"].as_bool());
  EXPECT_EQ(v["release_key"].as_string(), "20240101-abc");
  EXPECT_EQ(std::string(v["config"].as_string()).find("pw-xyz"), std::string::npos);
  auto& m = v["methods"].as_array().at(0).as_object();
  EXPECT_EQ(m["method"].as_string(), "ShareData");
  EXPECT_EQ(m["calls"].to_number<uint64_t>(), 2u);
  EXPECT_EQ(m["errors"].to_number<uint64_t>(), 1u);
  EXPECT_EQ(m["series"].as_object()["calls"].as_array().size(), 60u);
}

}  // namespace
}  // namespace share::admin
