#include "propconn/propconn.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "propsrv/server.h"

namespace share::propconn {
namespace {

const std::string kBase = R"(
name: share
mysql: {addr: "h:1"}
redis: {addr: "h:2"}
award_redis: {addr: "h:3"}
nacos: {ip: h, port: 8848}
log: {level: info}
)";

void ApplyConfig(const std::string& yaml) {
  auto doc = config::DecodeYaml(yaml);
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_FALSE(config::Global().Apply(*doc));
}

// One process-wide connection, so one test walks through its life: no entry, an
// unreachable server, the server coming up, a failure code.
TEST(PropConn, ConnectsLateAndReportsFailures) {
  ApplyConfig(kBase);
  EXPECT_TRUE(ConnPropSrv());
  EXPECT_FALSE(ConnOk());
  EXPECT_FALSE(OpDataXX(42, "share", {{15, 100}}, {"tag", "share", "share1"}));

  // A port that was just free: nothing listens there yet.
  uint16_t port;
  {
    auto [probe, err] = propsrv::Server::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    port = probe->Port();
  }
  ApplyConfig(kBase + "prop_server: {addr: 127.0.0.1, port: " + std::to_string(port) + ", timeout: 5}\n");
  errs::Error err = ConnPropSrv();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to dial addr: 127.0.0.1:" + std::to_string(port)), std::string::npos) << err.Text();
  EXPECT_FALSE(ConnOk());
  EXPECT_FALSE(OpDataXX(42, "share", {{15, 100}}, {}));

  auto [server, lerr] = propsrv::Server::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_TRUE(OpDataXX(42, "share", {{15, 100}, {14, -0}}, {"tag", "share", "share1"}));
  EXPECT_TRUE(ConnOk());
  EXPECT_EQ(server->Balance(42, 15), 100);

  server->SetFailCode(3);
  EXPECT_FALSE(OpDataXX(42, "share", {{15, 100}}, {}));
  server->SetFailCode(7);
  EXPECT_TRUE(OpDataXX(42, "share", {{15, 100}}, {}));
  EXPECT_EQ(server->Balance(42, 15), 100);  // failure codes change nothing
}

}  // namespace
}  // namespace share::propconn
