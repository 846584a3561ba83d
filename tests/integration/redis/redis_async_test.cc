// The pipelined client against redis-servers of the test's own (so the tests may run beside the
// others): replies in order under many coroutines on several shards, an error reply in the
// middle of a pipeline, one write per loop turn, calls past their deadline on a frozen server, a
// server stuck past the read time-out, a killed and restarted server with a password and a
// database, Close. And the blocking client refusing to run on a shard.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "redis_server.h"
#include "shards/runtime.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"

namespace share::redis {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::PrivateRedis;

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Runs `coro` on `ex` and waits (from the test's thread) for its result.
template <class T, class Ex>
T RunOn(const Ex& ex, asio::awaitable<T> coro) {
  return asio::co_spawn(ex, std::move(coro), asio::use_future).get();
}

Options OptsFor(const PrivateRedis& server) {
  Options o;
  o.addr = server.Addr();
  return o;
}

// The server's count of read events: commands that arrive together are read together.
int64_t ServerReads(Client& c) {
  auto info = c.Do(Deadline::After(5s), {"INFO", "stats"});
  if (!info) throw std::runtime_error(info.error().Text());
  const std::string key = "total_reads_processed:";
  auto at = info->str.find(key);
  if (at == std::string::npos) throw std::runtime_error("INFO has no " + key);
  return std::stoll(info->str.substr(at + key.size()));
}

// One line for any result of either client: the value, or "error " and the error's text.
template <class T>
std::string Show(const T& r) {
  if constexpr (std::is_same_v<T, errs::Error>) {
    return r ? "error " + r.Text() : "ok";
  } else {
    if (!r) return "error " + r.error().Text();
    using V = std::decay_t<decltype(*r)>;
    if constexpr (std::is_same_v<V, std::map<std::string, std::string>>) {
      std::string t;
      for (const auto& [k, v] : *r) t += k + "=" + v + ";";
      return t;
    } else if constexpr (std::is_same_v<V, Reply>) {
      return "reply " + std::to_string(static_cast<int>(r->type)) + " " + r->str + " " + std::to_string(r->integer);
    } else {
      std::ostringstream o;
      o << std::boolalpha << *r;
      return o.str();
    }
  }
}

// The same commands through both clients give the same answers and the same errors.
TEST(AsyncRedis, CommandsAnswerAsTheBlockingClientDoes) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Async async(rt, OptsFor(server));
  auto blocking = Client::New(OptsFor(server));
  auto d = [] { return Deadline::After(5s); };
  std::string binary("a\0b\r\n", 5);

  using Lines = std::vector<std::string>;  // one per step: the value or the error text
  auto viaAsync = RunOn(rt.At(0).Executor(), [](Async& c, std::string bin) -> asio::awaitable<Lines> {
    auto d = [] { return Deadline::After(5s); };
    Lines s;
    auto put = [&s](const auto& r) { s.push_back(Show(r)); };
    put(co_await c.Ping(d()));
    put(co_await c.Get(d(), "s"));
    put(co_await c.Set(d(), "s", "v1", 30min));
    put(co_await c.Get(d(), "s"));
    put(co_await c.Set(d(), "bin", bin));
    put(co_await c.Get(d(), "bin"));
    auto hset = c.HSet(d(), "h", {{"f1", "1"}, {"f2", "two"}});  // a braced list cannot stand in a co_await
    put(co_await std::move(hset));
    put(co_await c.HGet(d(), "h", "f2"));
    put(co_await c.HGet(d(), "h", "nope"));
    put(co_await c.HIncrBy(d(), "h", "f1", 5));
    put(co_await c.HGetAll(d(), "h"));
    put(co_await c.HDel(d(), "h", "f2"));
    put(co_await c.Expire(d(), "h", 60s));
    put(co_await c.Expire(d(), "none", 60s));
    put(co_await c.Publish(d(), "nobody", "x"));
    put(co_await c.HGet(d(), "s", "f"));  // WRONGTYPE
    put(co_await c.Del(d(), "s"));
    put(co_await c.Do(d(), "TTL", "h"));
    const std::vector<std::string> incr{"INCRBY", "n", "3"};
    put(co_await c.Do(d(), incr));
    co_return s;
  }(async, binary));

  Lines viaBlocking;
  {
    auto put = [&viaBlocking](const auto& r) { viaBlocking.push_back(Show(r)); };
    ASSERT_TRUE(blocking->Do(d(), {"FLUSHALL"}).has_value());
    auto& c = *blocking;
    put(c.Ping(d()));
    put(c.Get(d(), "s"));
    put(c.Set(d(), "s", "v1", 30min));
    put(c.Get(d(), "s"));
    put(c.Set(d(), "bin", binary));
    put(c.Get(d(), "bin"));
    put(c.HSet(d(), "h", {{"f1", "1"}, {"f2", "two"}}));
    put(c.HGet(d(), "h", "f2"));
    put(c.HGet(d(), "h", "nope"));
    put(c.HIncrBy(d(), "h", "f1", 5));
    put(c.HGetAll(d(), "h"));
    put(c.HDel(d(), "h", "f2"));
    put(c.Expire(d(), "h", 60s));
    put(c.Expire(d(), "none", 60s));
    put(c.Publish(d(), "nobody", "x"));
    put(c.HGet(d(), "s", "f"));
    put(c.Del(d(), "s"));
    put(c.Do(d(), {"TTL", "h"}));
    put(c.Do(d(), std::vector<std::string>{"INCRBY", "n", "3"}));
  }
  EXPECT_EQ(viaAsync, viaBlocking);
  // A few of them spelled out, so that two clients wrong alike cannot pass.
  ASSERT_EQ(viaAsync.size(), 19u);
  EXPECT_EQ(viaAsync[1], "error redis: nil");
  EXPECT_EQ(viaAsync[5], binary);
  EXPECT_EQ(viaAsync[10], "f1=6;f2=two;");
  EXPECT_TRUE(viaAsync[15].starts_with("error WRONGTYPE")) << viaAsync[15];
  EXPECT_EQ(viaAsync[18], "reply 3  3");  // an Integer

  // Scripts: EVAL, and EVALSHA of a loaded script and of one the server does not hold.
  auto scripts = RunOn(rt.At(0).Executor(), [](Async& c) -> asio::awaitable<std::vector<std::string>> {
    auto d = [] { return Deadline::After(5s); };
    // Deletes the key only while it holds the caller's token.
    const std::string cad = "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
    const std::vector<std::string> key{"lease"}, token1{"token-1"}, token2{"token-2"};
    std::vector<std::string> out;
    auto lease = co_await c.Do(d(), "SET", "lease", "token-1", "NX", "PX", "30000");
    out.push_back(lease ? lease->str : lease.error().Text());
    auto again = co_await c.Do(d(), "SET", "lease", "token-2", "NX", "PX", "30000");
    out.push_back(again ? std::to_string(static_cast<int>(again->type)) : again.error().Text());
    auto wrong = co_await c.Eval(d(), cad, key, token2);
    out.push_back(wrong ? std::to_string(wrong->integer) : wrong.error().Text());
    auto sha = co_await c.Do(d(), "SCRIPT", "LOAD", cad);
    if (!sha) co_return std::vector<std::string>{sha.error().Text()};
    auto right = co_await c.EvalSha(d(), sha->str, key, token1);
    out.push_back(right ? std::to_string(right->integer) : right.error().Text());
    auto missing = co_await c.EvalSha(d(), std::string(40, '0'), key, token1);
    out.push_back(missing ? "no error" : missing.error().Text().substr(0, 8));
    co_return out;
  }(async));
  EXPECT_EQ(scripts, (std::vector<std::string>{"OK", std::to_string(static_cast<int>(Reply::Type::Nil)), "0", "1",
                                               "NOSCRIPT"}));
}

// Many coroutines on several shards, and a few on a thread of no shard, each writing and reading
// its own keys: a reply handed to the wrong caller shows as a value that is not the caller's.
TEST(AsyncRedis, RepliesReachTheirCallersUnderManyCoroutinesOnSeveralShards) {
  PrivateRedis server;
  shards::Runtime rt(3, 1);
  asio::io_context foreign(1);  // a loop of no shard: served through shard 0, resumed here
  auto work = asio::make_work_guard(foreign);
  std::thread foreignThread([&] { foreign.run(); });

  static constexpr int kPerShard = 40, kForeign = 8, kRounds = 60;
  struct Outcome {
    int wrong = 0, failed = 0, moved = 0;
  };
  auto caller = [](Async& c, std::string id, bool onShard) -> asio::awaitable<Outcome> {
    Outcome o;
    auto* shard = shards::Current();
    auto thread = std::this_thread::get_id();
    auto stayed = [&] { return shards::Current() == shard && std::this_thread::get_id() == thread; };
    for (int r = 0; r < kRounds; ++r) {
      auto d = Deadline::After(10s);
      std::string v = id + ":" + std::to_string(r);
      if (auto err = co_await c.Set(d, "k:" + id, v)) ++o.failed;
      auto got = co_await c.Get(d, "k:" + id);
      if (!got) ++o.failed;
      else if (*got != v) ++o.wrong;
      auto n = co_await c.HIncrBy(d, "h:" + id, "n", 2);
      if (!n) ++o.failed;
      else if (*n != 2 * (r + 1)) ++o.wrong;
      if (!stayed()) ++o.moved;
    }
    if (onShard != (shard != nullptr)) ++o.moved;
    co_return o;
  };
  // One connection per shard (the normal), then a few, the callers of a shard spread over them.
  for (int perShard : {1, 3}) {
    SCOPED_TRACE("connections per shard: " + std::to_string(perShard));
    Async client(rt, OptsFor(server), perShard);
    const std::string run = "p" + std::to_string(perShard);
    std::vector<std::future<Outcome>> results;
    for (unsigned s = 0; s < rt.Size(); ++s) {
      for (int i = 0; i < kPerShard; ++i) {
        std::string id = run + "s" + std::to_string(s) + "c" + std::to_string(i);
        results.push_back(asio::co_spawn(rt.At(s).Executor(), caller(client, id, true), asio::use_future));
      }
    }
    for (int i = 0; i < kForeign; ++i) {
      std::string id = run + "f" + std::to_string(i);
      results.push_back(asio::co_spawn(foreign, caller(client, id, false), asio::use_future));
    }
    Outcome sum;
    for (auto& f : results) {
      auto o = f.get();
      sum.wrong += o.wrong;
      sum.failed += o.failed;
      sum.moved += o.moved;
    }
    EXPECT_EQ(sum.wrong, 0);
    EXPECT_EQ(sum.failed, 0);
    EXPECT_EQ(sum.moved, 0) << "a caller was resumed on another thread than its own";
    auto st = client.Stats();
    EXPECT_EQ(st.dials, rt.Size() * perShard) << "the foreign callers use shard 0's connections";
    EXPECT_EQ(st.dropped, 0u);
    EXPECT_EQ(st.commands, static_cast<uint64_t>((kPerShard * rt.Size() + kForeign) * kRounds * 3));
    EXPECT_LT(st.writes, st.commands / 4) << "the callers' commands were not pipelined";
  }
  work.reset();
  foreignThread.join();
}

// A table of commands queued in one loop turn: those the server refuses answer their callers
// with its error, and every other caller still gets its own reply. Commands that cannot share a
// connection are refused before they are sent.
TEST(AsyncRedis, AnErrorReplyAnswersItsCallerAndKeepsThePipelineAligned) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Async client(rt, OptsFor(server));
  ASSERT_FALSE(RunOn(rt.At(0).Executor(), client.Ping(Deadline::After(5s))));

  struct Case {
    std::vector<std::string> args;
    std::string want;  // the reply's text or integer, or "!" and the start of the error
  };
  const std::vector<Case> cases = {
      {{"SET", "word", "abc"}, "OK"},
      {{"INCR", "word"}, "!ERR value is not an integer"},
      {{"GET", "word"}, "abc"},
      {{"NOSUCHCOMMAND", "x"}, "!ERR unknown command"},
      {{"INCR", "count"}, "1"},
      {{"HGET", "word", "f"}, "!WRONGTYPE"},
      {{"INCR", "count"}, "2"},
      {{"EVAL", "return redis.error_reply('MINE failed')", "0"}, "!MINE failed"},
      {{"GET", "count"}, "2"},
      {{"BLPOP", "list", "0"}, "!redis: BLPOP cannot share a pipelined connection"},
      {{"subscribe", "ch"}, "!redis: SUBSCRIBE cannot share a pipelined connection"},
      {{"MULTI"}, "!redis: MULTI cannot share a pipelined connection"},
      {{"SELECT", "2"}, "!redis: SELECT cannot share a pipelined connection"},
      {{"XREAD", "block", "0", "STREAMS", "s", "$"}, "!redis: XREAD BLOCK cannot share a pipelined connection"},
      {{"CLIENT", "reply", "off"}, "!redis: CLIENT REPLY cannot share a pipelined connection"},
      {{"XREAD", "COUNT", "1", "STREAMS", "s", "0"}, std::to_string(static_cast<int>(Reply::Type::Nil)) + "nil"},
      {{"GET", "word"}, "abc"},
  };
  const auto before = client.Stats();
  auto got = RunOn(rt.At(0).Executor(), [](Async& c, const std::vector<Case>& cases) -> asio::awaitable<std::vector<std::string>> {
    // Every call starts in this one turn of the loop; each result lands in its own slot.
    auto texts = std::make_shared<std::vector<std::string>>(cases.size());
    auto left = std::make_shared<size_t>(cases.size());
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer done(ex, Clock::time_point::max());
    for (size_t i = 0; i < cases.size(); ++i) {
      asio::co_spawn(ex, c.Do(Deadline::After(5s), cases[i].args),
                     [texts, left, i, &done](std::exception_ptr, errs::Result<Reply> r) {
                       std::string& t = (*texts)[i];
                       if (!r) t = "!" + r.error().Text();
                       else if (r->type == Reply::Type::Integer) t = std::to_string(r->integer);
                       else if (r->type == Reply::Type::Nil) t = std::to_string(static_cast<int>(r->type)) + "nil";
                       else t = r->str;
                       if (--*left == 0) done.cancel();
                     });
    }
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*texts);
  }(client, cases));
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& want = cases[i].want;
    if (want.starts_with("!")) {
      EXPECT_TRUE(got[i].starts_with(want)) << cases[i].args[0] << ": " << got[i];
    } else {
      EXPECT_EQ(got[i], want) << cases[i].args[0];
    }
  }
  const auto after = client.Stats();
  EXPECT_EQ(after.commands - before.commands, 11u) << "the refused commands are never sent";
  EXPECT_EQ(after.writes - before.writes, 1u) << "the commands of one loop turn leave in one write";
  EXPECT_EQ(after.dropped, 0u);
}

// What one turn of a shard's loop queues reaches the server in one write: the server reads the
// two hundred commands in one read event (a client writing each command alone costs it two
// hundred), and the client counts one write.
TEST(AsyncRedis, CommandsQueuedInOneLoopTurnLeaveInOneWrite) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Async client(rt, OptsFor(server));
  auto observer = Client::New(OptsFor(server));
  ASSERT_FALSE(observer->Set(Deadline::After(5s), "shared", "value"));
  ASSERT_FALSE(RunOn(rt.At(0).Executor(), client.Ping(Deadline::After(5s))));  // the connection is up
  static constexpr int kCalls = 200;
  const int64_t readsBefore = ServerReads(*observer);
  const auto before = client.Stats();
  int right = RunOn(rt.At(0).Executor(), [](Async& c) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto right = std::make_shared<int>(0);
    auto left = std::make_shared<int>(kCalls);
    asio::steady_timer done(ex, Clock::time_point::max());
    for (int i = 0; i < kCalls; ++i) {
      asio::co_spawn(ex, c.Get(Deadline::After(5s), "shared"),
                     [right, left, &done](std::exception_ptr, errs::Result<std::string> v) {
                       if (v && *v == "value") ++*right;
                       if (--*left == 0) done.cancel();
                     });
    }
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *right;
  }(client));
  const int64_t reads = ServerReads(*observer) - readsBefore;  // includes the second INFO's own read
  EXPECT_EQ(right, kCalls);
  EXPECT_EQ(client.Stats().writes - before.writes, 1u);
  EXPECT_LE(reads, 3) << "the server read the commands in " << reads << " events";
}

// A frozen server (SIGSTOP): a call past its deadline returns ErrTimeout at its deadline; the
// connection is kept, and once the server runs again the late replies are read and dropped, so
// the next callers get their own replies, not the late ones.
TEST(AsyncRedis, ACallPastItsDeadlineOnAFrozenServerTimesOutAndItsLateReplyIsDropped) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Options o = OptsFor(server);
  o.read_timeout_ms = 20000;  // only the calls' own deadlines end the waits here
  Async client(rt, o);
  auto ex = rt.At(0).Executor();
  ASSERT_FALSE(RunOn(ex, client.Set(Deadline::After(5s), "late", "late value")));
  ASSERT_FALSE(RunOn(ex, client.Set(Deadline::After(5s), "fresh", "fresh value")));

  constexpr int kLate = 5;
  server.Pause();
  struct Timed {
    errs::Result<std::string> r;
    long ms;
  };
  std::vector<std::future<Timed>> late;
  for (int i = 0; i < kLate; ++i) {
    late.push_back(asio::co_spawn(ex, [](Async& c) -> asio::awaitable<Timed> {
      auto start = Clock::now();
      auto r = co_await c.Get(Deadline::After(150ms), "late");
      co_return Timed{std::move(r), Millis(Clock::now() - start)};
    }(client), asio::use_future));
  }
  for (auto& f : late) {
    auto t = f.get();
    ASSERT_FALSE(t.r.has_value()) << *t.r;
    EXPECT_EQ(t.r.error(), ErrTimeout);
    EXPECT_GE(t.ms, 145);
    EXPECT_LT(t.ms, 150 + 500);
  }
  server.Resume();
  auto fresh = RunOn(ex, client.Get(Deadline::After(5s), "fresh"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_EQ(*fresh, "fresh value");
  EXPECT_EQ(RunOn(ex, client.Get(Deadline::After(5s), "late")).value_or("?"), "late value");
  auto st = client.Stats();
  EXPECT_EQ(st.late, static_cast<uint64_t>(kLate));
  EXPECT_EQ(st.dials, 1u) << "the connection outlived the calls that gave up";
  EXPECT_EQ(st.dropped, 0u);
}

// A server that stops answering for longer than the read time-out is given up: every call on
// the connection fails then (those without a deadline too, so the queue cannot grow without
// end), and the next call after the server is back dials a new connection.
TEST(AsyncRedis, AServerStuckPastTheReadTimeoutIsDroppedWithEveryCallOnIt) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Options o = OptsFor(server);
  o.read_timeout_ms = 300;
  Async client(rt, o);
  auto ex = rt.At(0).Executor();
  ASSERT_FALSE(RunOn(ex, client.Ping(Deadline::After(5s))));

  server.Pause();
  constexpr int kCalls = 20;
  std::vector<std::future<std::pair<errs::Error, long>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(asio::co_spawn(ex, [](Async& c, int i) -> asio::awaitable<std::pair<errs::Error, long>> {
      auto start = Clock::now();
      auto err = co_await c.Set(Deadline::None(), "k" + std::to_string(i), "v");
      co_return std::pair{err, Millis(Clock::now() - start)};
    }(client, i), asio::use_future));
  }
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "a call on a stuck server waited without end";
    auto [err, ms] = f.get();
    EXPECT_EQ(err, ErrTimeout);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 300 + 1500);
  }
  EXPECT_EQ(client.Stats().dropped, 1u);
  server.Resume();
  EXPECT_FALSE(RunOn(ex, client.Set(Deadline::After(5s), "after", "v")));
  EXPECT_EQ(RunOn(ex, client.Get(Deadline::After(5s), "after")).value_or("?"), "v");
  EXPECT_EQ(client.Stats().dials, 2u);
}

// The server is killed with calls in flight and started again (empty) on the same port: the
// calls in flight fail at once, calls while it is down fail at once, and the first call after it
// is back dials a new connection that logs in and selects the database before any caller's
// command. A wrong password gives the blocking client's error.
TEST(AsyncRedis, RedialsAfterTheServerIsKilledWithAuthAndSelectFirst) {
  PrivateRedis server("s3cret-pw");
  shards::Runtime rt(1, 1);
  Options o = OptsFor(server);
  o.password = "s3cret-pw";
  o.db = 5;
  Async client(rt, o);
  auto ex = rt.At(0).Executor();
  Options in0 = o, in5 = o;
  in0.db = 0;
  auto db0 = Client::New(in0), db5 = Client::New(in5);

  ASSERT_FALSE(RunOn(ex, client.Set(Deadline::After(5s), "k", "before")));
  EXPECT_EQ(db5->Get(Deadline::After(5s), "k").value_or("?"), "before");
  EXPECT_EQ(db0->Get(Deadline::After(5s), "k").error(), ErrNil);

  // In flight: the server is frozen first so that the calls are surely waiting when it dies.
  server.Pause();
  std::vector<std::future<std::pair<errs::Result<std::string>, long>>> inflight;
  for (int i = 0; i < 10; ++i) {
    inflight.push_back(asio::co_spawn(ex, [](Async& c) -> asio::awaitable<std::pair<errs::Result<std::string>, long>> {
      auto start = Clock::now();
      auto r = co_await c.Get(Deadline::After(10s), "k");
      co_return std::pair{std::move(r), Millis(Clock::now() - start)};
    }(client), asio::use_future));
  }
  // Give the calls time to be written: a kill before that would leave them to the dial instead.
  ASSERT_TRUE(testing::Eventually([&] { return client.Stats().commands >= 3 + 10; }));
  server.Kill();
  for (auto& f : inflight) {
    auto [r, ms] = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), ErrTimeout) << "a broken connection fails its calls with the I/O error";
    EXPECT_LT(ms, 5000);
  }
  auto start = Clock::now();
  auto down = RunOn(ex, client.Get(Deadline::After(5s), "k"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Text(), "redis: dial " + o.addr + ": Connection refused");
  EXPECT_LT(Millis(Clock::now() - start), 1000);

  server.Restart();
  auto dialsBefore = client.Stats().dials;
  ASSERT_FALSE(RunOn(ex, client.Set(Deadline::After(5s), "k", "after")));
  EXPECT_EQ(client.Stats().dials, dialsBefore + 1);
  // Fresh blocking clients: the pooled connections of the old ones died with the server.
  db0 = Client::New(in0);
  db5 = Client::New(in5);
  EXPECT_EQ(db5->Get(Deadline::After(5s), "k").value_or("?"), "after");
  EXPECT_EQ(db0->Get(Deadline::After(5s), "k").error(), ErrNil);

  struct Login {
    const char* what;
    std::string password;
  };
  for (const Login& l : {Login{"no password", ""}, Login{"a wrong one", "wrong"}}) {
    Options bad = o;
    bad.password = l.password;
    Async badAsync(rt, bad);
    auto got = RunOn(ex, badAsync.Get(Deadline::After(5s), "k"));
    auto want = Client::New(bad)->Get(Deadline::After(5s), "k");
    ASSERT_FALSE(got.has_value()) << l.what;
    ASSERT_FALSE(want.has_value()) << l.what;
    EXPECT_EQ(got.error().Text(), want.error().Text()) << l.what;
  }
}

TEST(AsyncRedis, CloseFailsTheCallsInFlightAndEveryLaterOne) {
  PrivateRedis server;
  shards::Runtime rt(1, 1);
  Async client(rt, OptsFor(server));
  auto ex = rt.At(0).Executor();
  ASSERT_FALSE(RunOn(ex, client.Ping(Deadline::After(5s))));
  server.Pause();
  auto waiting = asio::co_spawn(ex, client.Get(Deadline::After(20s), "k"), asio::use_future);
  ASSERT_TRUE(testing::Eventually([&] { return client.Stats().commands >= 2; }));
  auto start = Clock::now();
  client.Close();
  auto r = waiting.get();
  EXPECT_LT(Millis(Clock::now() - start), 2000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrClosed);
  EXPECT_EQ(RunOn(ex, client.Get(Deadline::After(5s), "k")).error(), ErrClosed);
  server.Resume();
}

// The blocking client on a shard would stall every connection of the shard: the test build
// stops the process there, naming the call.
TEST(BlockingRedisOnAShardDeathTest, AbortsNamingTheCall) {
  // Forked where it stands (no threads run in this process yet): re-run from the start, the
  // child would start a server of its own and die without stopping it.
  GTEST_FLAG_SET(death_test_style, "fast");
  PrivateRedis server;
  struct Case {
    const char* what;
    bool warm;  // a pooled connection is already open: no dial, only the round trip
    const char* want;
  };
  for (const Case& c : {Case{"fresh pool", false, "blocking call on shard 0: redis dial"},
                        Case{"warm pool", true, "blocking call on shard 0: redis round trip"}}) {
    EXPECT_DEATH(
        {
          auto client = Client::New(OptsFor(server));
          if (c.warm && client->Ping(Deadline::After(5s))) std::_Exit(3);
          shards::Runtime rt(1, 1);
          RunOn(rt.At(0).Executor(), [](Client& cl) -> asio::awaitable<int> {
            (void)cl.Get(Deadline::After(1s), "k");
            co_return 0;
          }(*client));
        },
        c.want)
        << c.what;
  }
}

}  // namespace
}  // namespace share::redis
