/*
 * Feeds YAML texts through decoding, validation, redaction and publishing. DecodeYaml turns a text
 * into an EntityServer or an error, and Validate then names required sections that are missing. A
 * Holder takes a decoded document through Apply, sets up logging from it and hands it to readers
 * through Current; a refused document leaves the published one in place. The free getters read the
 * global holder and fill in defaults for some of what the document leaves out. Logging is
 * process-wide, so HolderTest resets it around its tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/config.h"

namespace share::config {
namespace {

// Has no entry for LimitEvent under keys, which shows what an absent key decodes to. Its passwords
// and access keys are the strings that the redaction test searches for, so the two must change
// together.
const char* kFull = R"(
runmode: release
name: share
brand: 3
rpc_port: 9090
http_port: 8080
bms_port: 7070
mch_srv: merchants
awards_srv: awards
uc_domain: uc.example.com
mysql:
  addr: 127.0.0.1:3306
  user: share
  password: db-s3cret
  db: [share, share_log]
  max_open: 50
  max_idle: 10
redis:
  addr: 127.0.0.1:6379
  password: redis-s3cret
  db: 2
  pool_size: 20
  pool_timeout: 3
award_redis:
  addr: 127.0.0.1:6380
  db: 1
oss:
  endpoint: oss.example.com
  access_key: AK-s3cret
  access_secret: AS-s3cret
  bucket: pics
  domain: cdn.example.com
  scheme: https
nacos:
  namespace_id: ns1
  ip: 127.0.0.1
  port: 8848
log:
  file: /var/log/share.log
  level: debug
keys:
  func_event: my:func
  resolve_img_queue: q
prop_server:
  addr: 10.0.0.9
  port: 7000
  timeout: 5
kafka:
  brokers: [k1:9092, k2:9092]
  topic_statistics: stats
imsdk:
  srv_name: relation
  app_id: app-1
)";

// The five required sections and a name. Tests edit it by searching for "level: info" and "name:
// share", so both must stay spelled like this: find would otherwise return npos and replace would
// throw.
const char* kMinimal = R"(
name: share
mysql: {addr: "h:1"}
redis: {addr: "h:2"}
award_redis: {addr: "h:3"}
nacos: {ip: h, port: 8848}
log: {level: info}
)";

// A failed decode is recorded as a test failure, and an empty record is returned so that the
// caller does not go on with a null pointer.
std::shared_ptr<const EntityServer> MustDecode(const std::string& yaml) {
  auto s = DecodeYaml(yaml);
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? *s : std::make_shared<const EntityServer>();
}

TEST(Decode, EveryKeyOfTheDocument) {
  auto s = MustDecode(kFull);
  EXPECT_EQ(s->RunMode, "release");
  EXPECT_EQ(s->Name, "share");
  EXPECT_EQ(s->Brand, 3);
  EXPECT_EQ(s->RPCPort, 9090);
  EXPECT_EQ(s->HTTPPort, 8080);
  EXPECT_EQ(s->BMSPort, 7070);
  EXPECT_EQ(s->MchSrv, "merchants");
  EXPECT_EQ(s->AwardsSrv, "awards");
  EXPECT_EQ(s->UCDomain, "uc.example.com");
  // A section can be absent, so each one is asserted before it is dereferenced. Keys is a plain
  // member and needs no such check.
  ASSERT_TRUE(s->Mysql);
  EXPECT_EQ(s->Mysql->Addr, "127.0.0.1:3306");
  EXPECT_EQ(s->Mysql->UserName, "share");
  EXPECT_EQ(s->Mysql->Password, "db-s3cret");
  EXPECT_EQ(s->Mysql->Db, (std::vector<std::string>{"share", "share_log"}));
  EXPECT_EQ(s->Mysql->MaxOpen, 50);
  EXPECT_EQ(s->Mysql->MaxIdle, 10);
  ASSERT_TRUE(s->Redis);
  EXPECT_EQ(s->Redis->Addr, "127.0.0.1:6379");
  EXPECT_EQ(s->Redis->Pwd, "redis-s3cret");
  EXPECT_EQ(s->Redis->DB, 2);
  EXPECT_EQ(s->Redis->PoolSize, 20);
  EXPECT_EQ(s->Redis->PoolTimeout, 3);
  ASSERT_TRUE(s->AwardRedis);
  EXPECT_EQ(s->AwardRedis->Addr, "127.0.0.1:6380");
  EXPECT_EQ(s->AwardRedis->DB, 1);
  ASSERT_TRUE(s->Oss);
  EXPECT_EQ(s->Oss->AccessKey, "AK-s3cret");
  EXPECT_EQ(s->Oss->AccessSecret, "AS-s3cret");
  EXPECT_EQ(s->Oss->Scheme, "https");
  ASSERT_TRUE(s->Nacos);
  EXPECT_EQ(s->Nacos->NamespaceID, "ns1");
  EXPECT_EQ(s->Nacos->IP, "127.0.0.1");
  EXPECT_EQ(s->Nacos->Port, 8848);
  ASSERT_TRUE(s->Log);
  EXPECT_EQ(s->Log->File, "/var/log/share.log");
  EXPECT_EQ(s->Log->Level, "debug");
  EXPECT_EQ(s->Keys.FuncEvent, "my:func");
  // The decoder leaves an absent entry empty; the default for it is supplied later by GetKeys.
  EXPECT_EQ(s->Keys.LimitEvent, "");
  EXPECT_EQ(s->Keys.ResolveImgQueue, "q");
  ASSERT_TRUE(s->PropServer);
  EXPECT_EQ(s->PropServer->Address(), "10.0.0.9:7000");
  EXPECT_EQ(s->PropServer->TimeOut, 5);
  ASSERT_TRUE(s->KafKa);
  EXPECT_EQ(s->KafKa->Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(s->KafKa->TopicStatistics, "stats");
  ASSERT_TRUE(s->IMSdk);
  EXPECT_EQ(s->IMSdk->SrvName, "relation");
  EXPECT_EQ(s->IMSdk->APPId, "app-1");
  EXPECT_FALSE(Validate(*s));
}

TEST(Decode, MissingRequiredSectionsAreNamed) {
  struct Case {
    std::string drop;
    std::string want;
  } cases[] = {
      {"mysql", "missing required section(s): mysql"},
      {"redis", "missing required section(s): redis"},
      {"award_redis", "missing required section(s): award_redis"},
      {"nacos", "missing required section(s): nacos"},
      {"log", "missing required section(s): log"},
  };
  for (const auto& c : cases) {
    std::string yaml;
    for (std::string line : {std::string("name: share"), std::string("mysql: {addr: \"h:1\"}"),
                             std::string("redis: {addr: \"h:2\"}"), std::string("award_redis: {addr: \"h:3\"}"),
                             std::string("nacos: {ip: h}"), std::string("log: {level: info}")}) {
      // rfind with position 0 tests for a prefix, so dropping "redis" does not also drop the
      // "award_redis" line.
      if (line.rfind(c.drop + ":", 0) != 0) yaml += line + "\n";
    }
    auto s = MustDecode(yaml);
    // A document without the section still decodes; it is Validate that objects.
    errs::Error e = Validate(*s);
    ASSERT_TRUE(e) << c.drop;
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << e.Text();
  }
  // A section written without a body is as good as absent.
  errs::Error e = Validate(*MustDecode("mysql:\nredis: ~\nlog: {}\n"));
  // A key with nothing after the colon and a ~ are both null in YAML. They must be listed together
  // with the sections that are not written at all, in this order.
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("missing required section(s): mysql, redis, award_redis, nacos"), std::string::npos)
      << e.Text();
}

TEST(Decode, DefaultTagNameMatchesNoYamlKey) {
  // The records carry yaml tags; with the client's default tag name "config" the root member
  // "Server" never meets the key "server.yaml", so nothing of the document is decoded.
  auto s = DecodeYaml(kFull, "config");
  // When the tag name makes the whole document go unread, DecodeYaml itself refuses it, whereas
  // missing sections are otherwise left to Validate.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("tag name \"config\""), std::string::npos) << s.error().Text();
  EXPECT_NE(s.error().Text().find("missing required section(s): mysql, redis, award_redis, nacos, log"),
            std::string::npos);
  EXPECT_TRUE(DecodeYaml(kFull, "yaml"));
}

TEST(Decode, BadDocumentsAreErrors) {
  // A value of the wrong kind is an error and is not converted: "9090" in quotes is a string, and
  // 99999999999 does not fit a 32-bit integer.
  const char* cases[] = {
      "name: share\nmysql: {addr: [unclosed\n",  // does not parse
      "- a\n- b\n",                            // not a mapping
      "rpc_port: \"9090\"\n",                   // quoted port
      "rpc_port: 99999999999\n",                // out of range
      "mysql: {db: share}\n",                   // a list expected
      "log: warn\n",                            // a section expected
      "kafka: {brokers: [[a]]}\n",
  };
  for (const char* yaml : cases) {
    auto s = DecodeYaml(yaml);
    EXPECT_FALSE(s) << yaml;
    // EXPECT_FALSE does not stop the loop, and error() may be read only when there is no value.
    if (!s) {
      EXPECT_NE(s.error().Text().find("server.yaml"), std::string::npos) << s.error().Text();
    }
  }
}

TEST(Redaction, SecretsNeverWritten) {
  auto s = MustDecode(kFull);
  std::string json = RedactedJson(*s);
  // The last two entries are key names: the object store's credentials must be left out together
  // with their keys, while a password keeps its key and shows a fixed mask.
  for (const char* secret : {"db-s3cret", "redis-s3cret", "AK-s3cret", "AS-s3cret", "access_key", "access_secret"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  EXPECT_NE(json.find("\"password\":\"******\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"bucket\":\"pics\""), std::string::npos);
  // Writing the section by itself must drop the credentials too, not only going through
  // RedactedJson.
  EXPECT_EQ(ToJson(*s->Oss),
            R"({"endpoint":"oss.example.com","bucket":"pics","domain":"cdn.example.com","scheme":"https"})");
}

class HolderTest : public ::testing::Test {
 protected:
  // The level is set here rather than in TearDown, so it is known at the start whatever ran
  // before.
  void SetUp() override {
    log::Reset();
    log::SetLevel(log::Level::Info);
  }
  void TearDown() override { log::Reset(); }
};

TEST_F(HolderTest, FirstApplyBuildsTheLoggerLaterOnlyTheLevel) {
  Holder h;
  EXPECT_EQ(h.Current(), nullptr);
  ASSERT_FALSE(h.Apply(MustDecode(kMinimal)));
  EXPECT_EQ(h.Current()->Name, "share");
  EXPECT_EQ(log::GetLevel(), log::Level::Info);

  std::string next = kMinimal;
  // 11 is the length of "level: info" and also of "name: share" on the next line.
  next.replace(next.find("level: info"), 11, "level: DEBUG");
  next.replace(next.find("name: share"), 11, "name: share2");
  ASSERT_FALSE(h.Apply(MustDecode(next)));
  // The upper-case name in the document is accepted.
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  EXPECT_EQ(h.Current()->Name, "share2");
}

TEST_F(HolderTest, RefusedDocumentsChangeNothing) {
  Holder h;
  std::string debug = kMinimal;
  debug.replace(debug.find("level: info"), 11, "level: debug");
  ASSERT_FALSE(h.Apply(MustDecode(debug)));
  // Kept as a pointer, so the comparisons below prove that the very same document is still
  // published and not merely an equal one.
  auto before = h.Current();

  std::string verbose = kMinimal;
  verbose.replace(verbose.find("level: info"), 11, "level: verbose");
  verbose.replace(verbose.find("name: share"), 11, "name: other");
  // The document decodes, and the unknown level is refused only by Apply, which has to find it
  // before it publishes anything or touches the current level.
  errs::Error e = h.Apply(MustDecode(verbose));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("log.level"), std::string::npos) << e.Text();
  EXPECT_EQ(h.Current(), before);
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);

  // The level is good here but sections are missing. If Apply set the level before it validated,
  // the level would now be info and the last comparison would fail.
  EXPECT_TRUE(h.Apply(MustDecode("name: other\nlog: {level: info}\n")));
  EXPECT_EQ(h.Current(), before);
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  EXPECT_TRUE(h.Apply(nullptr));
}

TEST_F(HolderTest, FirstApplyWithBadLevelFails) {
  Holder h;
  std::string bad = kMinimal;
  bad.replace(bad.find("level: info"), 11, "level: loud");
  errs::Error e = h.Apply(MustDecode(bad));
  ASSERT_TRUE(e);
  // The first document goes into setting up the logger, so its refusal starts with this text; a
  // later refusal only has to mention log.level.
  EXPECT_EQ(e.Text().rfind("init log failed: ", 0), 0u) << e.Text();
  EXPECT_NE(e.Text().find("loud"), std::string::npos) << e.Text();
  EXPECT_EQ(h.Current(), nullptr);
}

TEST_F(HolderTest, ReadersOfTheGlobalHolder) {
  // The fixture resets the logger but not this holder, so what is applied here stays published
  // after the test.
  ASSERT_FALSE(Global().Apply(MustDecode(kMinimal)));
  // The minimal document has no mch_srv, keys or imsdk, so these are the built-in defaults.
  // Sections without a default come back unset, and ports as 0.
  EXPECT_EQ(GetMchSrvName(), "mchsrv");
  EXPECT_EQ(GetKeys().FuncEvent, "sharev2:event:@FuncChange");
  EXPECT_EQ(GetKeys().LimitEvent, "sharev2:event:@LimitChange");
  EXPECT_EQ(RelationSrvName(), "imsdk_relation");
  EXPECT_EQ(RelationAppID(), "");
  EXPECT_FALSE(GetIMSdk());
  EXPECT_FALSE(GetKafka());
  EXPECT_FALSE(GetPropServer());
  EXPECT_EQ(GetRPCPort(), 0);
  EXPECT_EQ(HTTPPort(), 0);
  EXPECT_EQ(GetMysql().Addr, "h:1");
  EXPECT_EQ(GetRedis().Addr, "h:2");
  EXPECT_EQ(GetAwardRedisConf().Addr, "h:3");
  EXPECT_EQ(GetNacos().Port, 8848);

  // 12 is the length of "level: debug". The full document also names a log file, but the logger
  // was built by the first Apply, so this one changes only the level and does not open that file.
  std::string full = kFull;
  full.replace(full.find("level: debug"), 12, "level: info");
  ASSERT_FALSE(Global().Apply(MustDecode(full)));
  EXPECT_EQ(GetMchSrvName(), "merchants");
  EXPECT_EQ(GetKeys().FuncEvent, "my:func");
  // Defaults are filled in entry by entry: FuncEvent now comes from the document, while LimitEvent
  // still has its default.
  EXPECT_EQ(GetKeys().LimitEvent, "sharev2:event:@LimitChange");
  EXPECT_EQ(RelationSrvName(), "relation");
  EXPECT_EQ(RelationAppID(), "app-1");
  EXPECT_EQ(GetKafka()->TopicStatistics, "stats");
  EXPECT_EQ(GetPropServer()->Address(), "10.0.0.9:7000");
  EXPECT_EQ(GetName(), "share");
  EXPECT_EQ(RunMode(), "release");
  EXPECT_EQ(GetBrand(), 3);
  EXPECT_EQ(GetRPCPort(), 9090);
  EXPECT_EQ(HTTPPort(), 8080);

  // An empty name counts as absent and gives way to the default; the app id has no default and is
  // returned as written.
  auto empty_name = MustDecode(std::string(kMinimal) + "mch_srv: \"\"\nimsdk: {srv_name: \"\", app_id: x}\n");
  ASSERT_FALSE(Global().Apply(empty_name));
  EXPECT_EQ(GetMchSrvName(), "mchsrv");
  EXPECT_EQ(RelationSrvName(), "imsdk_relation");
  EXPECT_EQ(RelationAppID(), "x");
}

TEST_F(HolderTest, ReadersNeverSeeHalfADocument) {
  Holder h;
  std::string a = std::string(kMinimal) + "rpc_port: 1\nhttp_port: 1\n";
  // Inside one document the two ports and the name agree, so a reader that finds port 1 beside
  // port 2, or beside the wrong name, has caught a mixture.
  std::string b = std::string(kMinimal) + "rpc_port: 2\nhttp_port: 2\n";
  b.replace(b.find("name: share"), 11, "name: other");
  // Decoded once in advance, so the loop below does little but swap the two and the readers meet
  // many changes.
  auto da = MustDecode(a), db = MustDecode(b);
  // The readers use Current without a null check, so a document has to be published before they
  // start.
  ASSERT_FALSE(h.Apply(da));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // The fields are read from one snapshot. Calling Current once for each field could fall on
        // both sides of an Apply and report a mixture that never existed.
        auto s = h.Current();
        bool first = s->RPCPort == 1;
        if ((s->HTTPPort == 1) != first || (s->Name == "share") != first) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) ASSERT_FALSE(h.Apply(i % 2 ? da : db));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace share::config

namespace share::config {
namespace {

// Ties the development file to fixed addresses and ports, so a change to them there has to be made
// here as well.
TEST(DevStack, ServerYamlIsAValidDocument) {
  std::ifstream in(std::string(SHARE_SOURCE_DIR) + "/dev/apollo/server.yaml");
  ASSERT_TRUE(in) << "dev/apollo/server.yaml is missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto s = DecodeYaml(ss.str());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(Validate(**s));
  EXPECT_EQ((*s)->Mysql->Addr, "127.0.0.1:13306");
  EXPECT_EQ((*s)->Redis->Addr, "127.0.0.1:16379");
  EXPECT_EQ((*s)->Nacos->Port, 18848);
  EXPECT_EQ((*s)->HTTPPort, 8080);
  EXPECT_EQ((*s)->RPCPort, 9090);
  // An empty file name sends the log to standard output.
  EXPECT_EQ((*s)->Log->File, "");
  EXPECT_EQ((*s)->Log->Level, "info");
}

}  // namespace
}  // namespace share::config

namespace share::config {
namespace {

TEST(Decode, TruncatedAndMangledDocumentsNeverCrash) {
  // Every prefix of a real document, then seeded random byte changes: each either decodes or is
  // refused with an error that names the document; nothing throws or aborts. A prefix cut before
  // the log section never passes as a whole document, and the whole one does.
  auto check = [](const std::string& doc) -> std::optional<std::string> {
    // Holds an error until the call assigns a result. Its text does not contain "server.yaml", so
    // if the decode threw, the check below would fail too.
    errs::Result<std::shared_ptr<const EntityServer>> s = errs::Unexpected(errs::Error::New("not run"));
    EXPECT_NO_THROW(s = DecodeYaml(doc)) << doc;
    if (!s) {
      EXPECT_NE(s.error().Text().find("server.yaml"), std::string::npos) << s.error().Text() << "\n" << doc;
      // Three outcomes reach the caller: nullopt for a refused document, Validate's text for one
      // that decoded but is incomplete, and an empty text for a valid one.
      return std::nullopt;
    }
    errs::Error invalid;
    EXPECT_NO_THROW(invalid = Validate(**s)) << doc;
    return invalid ? invalid.Text() : std::string();
  };

  const std::string full = kFull;
  const size_t log_at = full.find("\nlog:");
  ASSERT_NE(log_at, std::string::npos);
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    auto invalid = check(full.substr(0, n));
    // Up to this point the text has no log section, so a prefix that decodes must be reported with
    // log among the missing. An empty text, meaning valid, fails these searches as well. Longer
    // prefixes only have to meet the rules inside check.
    if (n <= log_at && invalid) {
      EXPECT_NE(invalid->find("missing required section(s): "), std::string::npos) << *invalid;
      EXPECT_NE(invalid->find("log"), std::string::npos) << *invalid;
    }
  }
  EXPECT_EQ(check(full), std::string()) << "the whole document decodes and validates";

  // A fixed seed makes the run repeatable. The generator relies on unsigned arithmetic wrapping
  // around at 32 bits.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  const char noise[] = ":-[]{}&*!|>'\"%@`#,?\n\t \x01\xff";
  int decoded = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = full;
    // The bound is drawn again at each test of the condition, so a document gets between 1 and 4
    // changes.
    for (int k = 0; k < 1 + static_cast<int>(next() % 4); ++k) {
      // The 1 taken off the size leaves out the terminating zero of the literal.
      doc[next() % doc.size()] = noise[next() % (sizeof noise - 1)];
    }
    SCOPED_TRACE(i);
    (check(doc) ? decoded : refused)++;
  }
  // The changes reach both ways out, so both were checked.
  EXPECT_GT(decoded, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace share::config
