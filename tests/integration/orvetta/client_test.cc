// The client against apollo-lite over real sockets, with short intervals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "apollo_lite.h"
#include "eventually.h"
#include "test_env.h"
#include "orvetta/client.h"

namespace orvetta {
namespace {

using testing::ApolloLite;
using testing::TempDir;
using share::testing::Eventually;
using namespace std::chrono_literals;

// Decoded form of the server.yaml namespace. Fields hands each member to a visitor along with a
// tag naming its key in the document.
struct Server {
  std::string Name;
  int Port = 0;
  template <class V>
  void Fields(V& v) {
    v("Name", R"(yaml:"name")", Name);
    v("Port", R"(yaml:"port")", Port);
  }
};

struct Extra {
  std::string Mode;
  template <class V>
  void Fields(V& v) {
    v("Mode", R"(yaml:"mode")", Mode);
  }
};

// The whole configuration, one member per namespace: here the tags hold namespace names, not keys
// inside a document. The application namespace comes from a properties file with flat keys, so a
// plain map takes it.
struct Root {
  std::optional<Server> Srv;
  std::map<std::string, std::string> App;
  std::optional<Extra> Ext;
  template <class V>
  void Fields(V& v) {
    v("Srv", R"(yaml:"server.yaml")", Srv);
    v("App", R"(yaml:"application")", App);
    v("Ext", R"(yaml:"app.json")", Ext);
  }
};

// Collects the listener's events.
class Events {
 public:
  void Add(const ChangeEvent& ev) {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
    cv_.notify_all();
  }
  // Waits until at least n events have arrived in total, not n more since the last call:
  // WaitCount(2) after a successful WaitCount(1) may need just one new event. The predicate is
  // checked before sleeping, so events that came earlier count too.
  bool WaitCount(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Returns a copy, so a test can inspect it while the listener goes on adding.
  std::vector<ChangeEvent> Get() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChangeEvent> events_;
};

class ClientTest : public ::testing::Test {
 protected:
  // The files are written before the server starts, so they are there when it first reads the
  // folder. A properties file is asked for without its suffix (application) and split into keys;
  // the YAML and JSON files keep their full name and arrive as one text under the key "content".
  void SetUp() override {
    dir_.Write("server.yaml", "name: share\nport: 8080\n");
    dir_.Write("application.properties", "a = 1\nb = 2\n");
    dir_.Write("app.json", R"({"mode": "fast"})");
    apollo_ = std::make_unique<ApolloLite>(dir_.path());
  }

  Conf MakeConf() const {
    Conf c;
    c.AppID = "share";
    c.Cluster = "default";
    c.NameSpaceNames = {"server.yaml", "application", "app.json"};
    // Taken from the server running now. A test that replaces apollo_ must call this afterwards or
    // set IP again.
    c.IP = apollo_->Addr();
    c.TagName = "yaml";
    return c;
  }

  Options Fast() const {
    Options o;
    o.poll_interval = 100ms;
    // Longer than the server's default hold of 2 seconds, so a quiet poll ends with the server's
    // answer and not with a client timeout.
    o.notify_timeout = 10s;
    o.dump_dir = dump_.path().string();
    return o;
  }

  // Members are destroyed in reverse order, so the server stops before the folder it serves is
  // removed.
  TempDir dir_;
  TempDir dump_;
  std::unique_ptr<ApolloLite> apollo_;
};

TEST_F(ClientTest, PreloadFillsTheCacheWithReleaseKeys) {
  auto client = StartWithConf(MakeConf(), Fast());
  ASSERT_TRUE(client) << client.error().Message();
  auto& c = **client;
  EXPECT_EQ(c.Get("server.yaml", "content"), "name: share\nport: 8080\n");
  EXPECT_EQ(c.Get("application", "a"), "1");
  EXPECT_EQ(c.Get("application", "b"), "2");
  EXPECT_EQ(c.Get("app.json", "content"), R"({"mode": "fast"})");

  Root root;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(c.Unmarshal(root));
  ASSERT_TRUE(root.Srv);
  EXPECT_EQ(root.Srv->Name, "share");
  EXPECT_EQ(root.Srv->Port, 8080);
  EXPECT_EQ(root.App["b"], "2");
  ASSERT_TRUE(root.Ext);
  EXPECT_EQ(root.Ext->Mode, "fast");

  // The stored release key is the service's current one: asking with it gets 304.
  for (const char* ns : {"server.yaml", "application", "app.json"}) {
    std::string key = c.ReleaseKey(ns);
    ASSERT_FALSE(key.empty()) << ns;
    HttpGetter http(2s);
    auto resp = http.Get("http://" + apollo_->Addr() + "/configs/share/default/" + ns + "?releaseKey=" + QueryEscape(key));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 304) << ns;
    EXPECT_TRUE(resp->body.empty());
  }
  // The first poll sent every namespace with id -1.
  EXPECT_NE(apollo_->Log().find(QueryEscape(R"([{"namespaceName":"server.yaml","notificationId":-1})")), std::string::npos)
      << apollo_->Log();
}

TEST_F(ClientTest, NotModifiedLeavesCacheAndKeysAndSendsNothing) {
  auto client = StartWithConf(MakeConf(), Fast());
  ASSERT_TRUE(client) << client.error().Message();
  Events events;
  (*client)->OnConfigChange([&](const ChangeEvent& ev) { events.Add(ev); });
  auto keys_before = std::map<std::string, std::string>{{"server.yaml", (*client)->ReleaseKey("server.yaml")},
                                                        {"application", (*client)->ReleaseKey("application")}};
  auto cache_before = (*client)->Snapshot();

  // A restart with one more file hands every namespace a new notification id while its content
  // (and so its release key) stays: the client refetches each one and is told 304.
  uint16_t port = apollo_->port();
  // The old server must be gone before the new one is built, since both use the same port and log
  // name. Its destructor also deletes the log, so the checks below see only requests made after
  // the restart.
  apollo_.reset();
  dir_.Write("aaa.properties", "x=1\n");
  apollo_ = std::make_unique<ApolloLite>(dir_.path(), 2, port);
  ASSERT_TRUE(Eventually(
      [&] {
        std::string log = apollo_->Log();
        return log.find("/configs/share/default/server.yaml?releaseKey=" + QueryEscape(keys_before["server.yaml"])) !=
                   std::string::npos &&
               log.find("/configs/share/default/application?releaseKey=") != std::string::npos;
      },
      10s))
      << apollo_->Log();
  // Copied before the edit below, whose fetch is answered with new content and would break the
  // rule that each config request here got 304.
  std::string log = apollo_->Log();
  std::istringstream lines(log);
  int not_modified = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GET /configs/") != std::string::npos) {
      EXPECT_NE(line.find(" 304 "), std::string::npos) << line;
      ++not_modified;
    }
  }
  // The wait above saw the requests for server.yaml and application; the one for app.json may not
  // have been logged yet.
  EXPECT_GE(not_modified, 2);
  // An edit after those answers: the poller takes namespaces one after another and hands events
  // over in order, so once the edit's event is here, anything the 304s led to would be too.
  dir_.Write("app.json", R"({"mode": "edited"})");
  ASSERT_TRUE(events.WaitCount(1, 20s)) << apollo_->Log();
  auto got = events.Get();
  ASSERT_EQ(got.size(), 1u) << "a 304 was taken for a change";
  EXPECT_EQ(got[0].Namespace, "app.json");
  EXPECT_EQ((*client)->ReleaseKey("server.yaml"), keys_before["server.yaml"]);
  EXPECT_EQ((*client)->ReleaseKey("application"), keys_before["application"]);
  auto cache = (*client)->Snapshot();
  EXPECT_EQ(cache["app.json"]["content"], R"({"mode": "edited"})");
  // The edit changed app.json, so it is taken out of both sides and the rest must match exactly.
  cache.erase("app.json");
  cache_before.erase("app.json");
  EXPECT_EQ(cache, cache_before);
}

// One edit covers the three kinds of change: a goes from 1 to 10 (Modified), b disappears
// (Deleted) and c is new (Added).
TEST_F(ClientTest, EditsReachTheListenerAsKeyLevelChangesInOrder) {
  auto client = StartWithConf(MakeConf(), Fast());
  ASSERT_TRUE(client) << client.error().Message();
  Events events;
  (*client)->OnConfigChange([&](const ChangeEvent& ev) { events.Add(ev); });

  dir_.Write("application.properties", "a = 10\nc = 3\n");
  // Waiting here before the second write fixes the order of the events; otherwise one poll could
  // pick up both edits.
  ASSERT_TRUE(events.WaitCount(1, 20s)) << apollo_->Log();
  dir_.Write("server.yaml", "name: share2\nport: 8081\n");
  ASSERT_TRUE(events.WaitCount(2, 20s)) << apollo_->Log();

  auto got = events.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Namespace, "application");
  const auto& ch = got[0].Changes;
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.at("a").ChangeType, ConfigChangeType::Modified);
  EXPECT_EQ(ch.at("a").OldValue, "1");
  EXPECT_EQ(ch.at("a").NewValue, "10");
  EXPECT_EQ(ch.at("b").ChangeType, ConfigChangeType::Deleted);
  EXPECT_EQ(ch.at("b").OldValue, "2");
  EXPECT_EQ(ch.at("c").ChangeType, ConfigChangeType::Added);
  EXPECT_EQ(ch.at("c").NewValue, "3");
  EXPECT_FALSE((*client)->Get("application", "b"));

  EXPECT_EQ(got[1].Namespace, "server.yaml");
  // Both lines of the file changed, but a YAML namespace is a single "content" value, so there is
  // one change.
  ASSERT_EQ(got[1].Changes.size(), 1u);
  EXPECT_EQ(got[1].Changes.at("content").ChangeType, ConfigChangeType::Modified);
  Root root;
  ASSERT_FALSE((*client)->Unmarshal(root));
  EXPECT_EQ(root.Srv->Name, "share2");
  EXPECT_EQ(root.Srv->Port, 8081);
}

// The listener may be registered before Start: the preload's changes reach it and Start
// returns (it used to wait for a listener thread started only after the preload).
TEST_F(ClientTest, ListenerRegisteredBeforeStart) {
  Events events;  // outlives the client's listener thread
  Client client(MakeConf(), Fast());
  client.OnConfigChange([&](const ChangeEvent& ev) { events.Add(ev); });
  // Start runs on its own thread so that a blocked call shows up as a timeout. The future's
  // destructor waits for that thread, so Start has to be released before the test can leave.
  auto started = std::async(std::launch::async, [&] { return client.Start(); });
  if (started.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "Start did not return";
    client.Stop();  // releases the hand-over so the test can end
  }
  Error err = started.get();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(events.WaitCount(3, 20s));  // one event per preloaded namespace
  dir_.Write("application.properties", "a = 10\n");
  // The count includes the three preload events, so the edit's event is the fourth.
  ASSERT_TRUE(events.WaitCount(4, 20s)) << apollo_->Log();
}

// The client caches the text as it came and parses it in Unmarshal, so broken content still
// produces an event and the error appears only on decoding.
TEST_F(ClientTest, MalformedContentStaysAnErrorAndTheClientGoesOn) {
  auto client = StartWithConf(MakeConf(), Fast());
  ASSERT_TRUE(client) << client.error().Message();
  Events events;
  (*client)->OnConfigChange([&](const ChangeEvent& ev) { events.Add(ev); });

  dir_.Write("server.yaml", "name: [broken\n");
  ASSERT_TRUE(events.WaitCount(1, 20s));
  Root root;
  Error e = (*client)->Unmarshal(root);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("namespace server.yaml"), std::string::npos) << e.Message();

  // Now both documents are broken. Once server.yaml is repaired, the error must name app.json,
  // which shows that the first failure did not stick.
  dir_.Write("app.json", "{\"mode\": ");
  ASSERT_TRUE(events.WaitCount(2, 20s));
  dir_.Write("server.yaml", "name: fixed\n");
  ASSERT_TRUE(events.WaitCount(3, 20s));
  e = (*client)->Unmarshal(root);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("namespace app.json"), std::string::npos) << e.Message();
  dir_.Write("app.json", "{\"mode\": \"slow\"}");
  ASSERT_TRUE(events.WaitCount(4, 20s));
  // A fresh Root, so the values checked can come only from this decode.
  Root fixed;
  ASSERT_FALSE((*client)->Unmarshal(fixed));
  EXPECT_EQ(fixed.Srv->Name, "fixed");
  EXPECT_EQ(fixed.Ext->Mode, "slow");
}

TEST_F(ClientTest, ChangesWithoutAListenerUpdateTheCacheOnly) {
  auto client = StartWithConf(MakeConf(), Fast());
  ASSERT_TRUE(client);
  dir_.Write("application.properties", "a = 7\n");
  // With no listener there is no event to wait for, so the cache itself is polled. The check of b
  // that follows does not wait: it relies on the namespace's keys being replaced together.
  ASSERT_TRUE(Eventually([&] { return (*client)->Get("application", "a") == "7"; }));
  EXPECT_FALSE((*client)->Get("application", "b"));
}

TEST_F(ClientTest, LocalDumpIsPrivateAndServesWhenTheServiceIsDown) {
  Conf conf = MakeConf();
  conf.EnableLocalCache = true;
  dir_.Write("server.yaml", "name: share\nmysql: {password: s3cret}\n");
  // The new server is built before the assignment destroys the old one, so it listens on another
  // port and conf needs the new address.
  apollo_ = std::make_unique<ApolloLite>(dir_.path());
  conf.IP = apollo_->Addr();
  std::string dump_path = dump_.path().string() + "/.share_default";
  // A dump left readable by everyone by an older build is tightened on the next write.
  std::ofstream(dump_path) << "{}";
  ::chmod(dump_path.c_str(), 0755);

  {
    auto client = StartWithConf(conf, Fast());
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->DumpPath(), dump_path);
    struct stat st {};
    ASSERT_EQ(::stat(dump_path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions, which must have gone from 0755
    // to 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(dump_path).rdbuf();
    EXPECT_NE(text.str().find("server.yaml"), std::string::npos);
    EXPECT_NE(text.str().find("application"), std::string::npos);
  }

  apollo_->Stop();
  // The preload cannot reach the service now, so the values below can come only from the dump
  // written by the first client.
  auto offline = StartWithConf(conf, Fast());
  ASSERT_TRUE(offline) << offline.error().Message();
  EXPECT_EQ((*offline)->Get("server.yaml", "content"), "name: share\nmysql: {password: s3cret}\n");
  EXPECT_EQ((*offline)->Get("application", "a"), "1");

  // The dump is still on disk, so the failure shows that it is used only when the option is on.
  conf.EnableLocalCache = false;
  auto no_dump = StartWithConf(conf, Fast());
  ASSERT_FALSE(no_dump);
  EXPECT_NE(no_dump.error().Message().find("preload"), std::string::npos) << no_dump.error().Message();
}

TEST_F(ClientTest, StopCutsALongPollShort) {
  apollo_ = std::make_unique<ApolloLite>(dir_.path(), 30);
  Options o = Fast();
  // The server holds a poll for 30 seconds and the client allows 60, so neither can end it within
  // the 5 seconds checked below; only the stop can.
  o.notify_timeout = 60s;
  auto client = StartWithConf(MakeConf(), o);
  ASSERT_TRUE(client);
  // Let the poller settle into a held request.
  ASSERT_TRUE(Eventually([&] { return apollo_->Log().find("notificationId%22%3A") != std::string::npos; }));
  // The preload's own poll may already satisfy the search above. 300 ms covers the 100 ms poll
  // interval, so the next poll has time to be sent and held.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  // This resets the unique_ptr inside the result, destroying the client; (*client)-> would reach
  // the client itself.
  client->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace orvetta

namespace orvetta {
namespace {

// A namespace with no file does not fail the start: it reads as absent until the file appears, and
// then arrives as an ordinary change.
TEST_F(ClientTest, NamespaceFileAddedLaterIsDelivered) {
  Conf conf = MakeConf();
  conf.NameSpaceNames.push_back("late");
  auto client = StartWithConf(conf, Fast());
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_FALSE((*client)->Get("late", "k"));
  Events events;
  (*client)->OnConfigChange([&](const ChangeEvent& ev) { events.Add(ev); });
  dir_.Write("late.properties", "k=v\n");
  // The listener was registered after the preload, so the first event it gets is the new file's.
  ASSERT_TRUE(events.WaitCount(1, 20s)) << apollo_->Log();
  EXPECT_EQ(events.Get()[0].Namespace, "late");
  EXPECT_EQ((*client)->Get("late", "k"), "v");
}

TEST(ApolloLiteCli, HelpAndBadArguments) {
  std::string bin = share::testing::BinDir() + "/tools/apollo-lite/apollo-lite";
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"--help", 0},
      {"", 2},
      {"--dir /nonexistent-folder", 2},
      {"--dir /tmp --listen nohost", 2},
      {"--dir /tmp --listen 127.0.0.1:99999", 2},
      {"--dir /tmp --hold x", 2},
      {"--bogus", 2},
  };
  for (const auto& c : cases) {
    // The call returns only when the program exits, so a bad argument that was accepted would
    // leave a server running and block here. A binary that is not found makes the shell exit with
    // 127, which matches no expected status.
    int rc = std::system((bin + " " + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(rc)) << c.args;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.args;
  }
}

}  // namespace
}  // namespace orvetta
