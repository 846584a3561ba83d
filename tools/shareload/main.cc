// shareload: an open-loop load generator for the share service's ShareData, Report, Fission and
// GetLimit, over norvane (through Nacos or at a fixed address) and over HTTP with request
// signatures.
//
// Open loop: request i is due at start + i/rate whatever happened to the ones before it, and its
// latency is counted from that due time, not from when a caller got round to sending it. A stall
// of the service therefore shows in the figures as the queue of late requests it really caused
// instead of being hidden by callers that simply waited.
//
// Each player is driven by one caller only and a caller runs one request at a time, so no two
// requests ever overlap on one player's record: every Report answered as a success must be found
// in that player's stored counters afterwards (--counts writes what to look for).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "histogram.h"
#include "load.h"
#include "norvane/registry/nacos.h"

namespace shareload {
namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

// Printed to standard output for --help, which exits 0, and appended to the error text for an
// unknown argument or when no door is given, which exits 2. The defaults quoted here are plain
// text: the real ones are the initialisers in Flags and Settings, so a change there must be
// repeated here.
const char* kUsage =
    "usage: shareload (--nacos HOST:PORT [--namespace ID] | --addr HOST:PORT) [--http HOST:PORT]\n"
    "                 [--doors rpc,http] [--rate N] [--duration S] [--requests N] [--callers N]\n"
    "                 [--mix share=40,report=50,fission=10,limit=0] [--merchants FILE] [--mch ID,...]\n"
    "                 [--players N] [--id-base N] [--func TAG] [--app-type T] [--app-id ID]\n"
    "                 [--channel-id ID] [--platform N] [--service NAME] [--timeout MS]\n"
    "                 [--json] [--counts FILE] [--timeline FILE] [--progress S]\n"
    "  --nacos HOST:PORT   find the service's instances in this Nacos (loopback instances only)\n"
    "  --addr HOST:PORT    call one norvane instance directly\n"
    "  --http HOST:PORT    the HTTP front door\n"
    "  --doors LIST        which doors the callers use, spread evenly (default: those given)\n"
    "  --rate N            requests per second in all (0: as fast as the callers go, closed loop)\n"
    "  --duration S        stop sending after S seconds (default 10)\n"
    "  --requests N        stop after N requests (default: no limit besides --duration)\n"
    "  --callers N         concurrent callers (default 32); each owns its players\n"
    "  --mix LIST          weights of the operations (default share=40,report=50,fission=10,limit=0)\n"
    "  --merchants FILE    merchants and their secrets (the merchant service's YAML) for signing\n"
    "  --mch LIST          merchants to drive (default: every merchant of --merchants, else m001)\n"
    "  --players N         players per merchant (default 1000), user ids from --id-base (10000000)\n"
    "  --service NAME      the RPC service name (default share)\n"
    "  --timeout MS        per-request budget (default 3000)\n"
    "  --json              print the summary as one JSON object\n"
    "  --counts FILE       per merchant and player: Reports and Fissions answered as successful,\n"
    "                      and those left without an answer (tab-separated)\n"
    "  --timeline FILE     one JSON line per second of due time: sent, ok, errors, p50, p99 (ms)\n"
    "  --progress S        print a line on standard error every S seconds\n"
    "Only loopback addresses are accepted.\n";

// Uses std::exit, which does not unwind the stack, so locals of the calling function are not
// destroyed. Run therefore calls it only before the caller threads start or after they are joined
// and the registry is stopped.
[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "shareload: " << msg << "\n";
  std::exit(2);
}

// Empty items are dropped, so "a,,b" gives a and b, and an empty string gives an empty list. An
// empty --doors or --mch therefore behaves as if the flag had not been given.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

long ToLong(const std::string& flag, const std::string& v, long min) {
  try {
    size_t used = 0;
    long n = std::stol(v, &used);
    // Comparing used with the full length rejects trailing text such as "10s", which stol alone
    // would read as 10. Text without digits and numbers too large for a long make stol throw, and
    // both end in the same message below.
    if (used == v.size() && n >= min) return n;
  } catch (...) {
  }
  Die(flag + " wants a whole number of at least " + std::to_string(min) + ", got '" + v + "'");
}

struct Flags {
  std::string nacos, ns, addr, http;
  std::vector<Door> doors;
  double rate = 0;
  double duration = 10;
  uint64_t requests = 0;
  int callers = 32;
  // Indexed by the numeric value of Op: share, report, fission, limit. Parse fills it by fixed
  // positions and Run turns the index back into an Op, so the order of the enum and these
  // positions must change together.
  std::array<double, kOps> mix{40, 50, 10, 0};
  std::string merchants_file;
  std::vector<std::string> mchs;
  uint64_t players = 1000;
  uint64_t id_base = 10000000;
  bool json = false;
  std::string counts, timeline;
  double progress = 0;
  Settings s;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the loop does not read that value as a flag. It
    // must be called exactly once in each branch that takes a value.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--nacos") f.nacos = next();
    else if (a == "--namespace") f.ns = next();
    else if (a == "--addr") f.addr = next();
    else if (a == "--http") f.http = next();
    else if (a == "--doors") {
      for (const auto& d : Split(next(), ',')) {
        if (d == "rpc") f.doors.push_back(Door::Rpc);
        else if (d == "http") f.doors.push_back(Door::Http);
        else Die("--doors knows rpc and http, not " + d);
      }
    } else if (a == "--rate") f.rate = static_cast<double>(ToLong(a, next(), 0));
    else if (a == "--duration") f.duration = static_cast<double>(ToLong(a, next(), 1));
    else if (a == "--requests") f.requests = static_cast<uint64_t>(ToLong(a, next(), 1));
    else if (a == "--callers") f.callers = static_cast<int>(ToLong(a, next(), 1));
    else if (a == "--mix") {
      // Giving --mix clears all the default weights first, so "--mix share=1" sends ShareData only
      // and not a blend with the default 50 and 10. If a name is repeated, its last weight stands.
      f.mix = {0, 0, 0, 0};
      for (const auto& kv : Split(next(), ',')) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) Die("--mix wants name=weight pairs, got " + kv);
        std::string k = kv.substr(0, eq);
        double w = static_cast<double>(ToLong("--mix", kv.substr(eq + 1), 0));
        if (k == "share") f.mix[0] = w;
        else if (k == "report") f.mix[1] = w;
        else if (k == "fission") f.mix[2] = w;
        else if (k == "limit") f.mix[3] = w;
        else Die("--mix knows share, report, fission and limit, not " + k);
      }
      if (f.mix[0] + f.mix[1] + f.mix[2] + f.mix[3] <= 0) Die("--mix needs one weight above 0");
    } else if (a == "--merchants") f.merchants_file = next();
    else if (a == "--mch") f.mchs = Split(next(), ',');
    else if (a == "--players") f.players = static_cast<uint64_t>(ToLong(a, next(), 1));
    else if (a == "--id-base") f.id_base = static_cast<uint64_t>(ToLong(a, next(), 1));
    else if (a == "--func") f.s.func = next();
    else if (a == "--app-type") f.s.app_type = next();
    else if (a == "--app-id") f.s.app_id = next();
    else if (a == "--channel-id") f.s.channel_id = next();
    else if (a == "--platform") f.s.platform = static_cast<int>(ToLong(a, next(), 0));
    else if (a == "--service") f.s.service = next();
    else if (a == "--timeout") f.s.timeout_ms = ToLong(a, next(), 1);
    else if (a == "--json") f.json = true;
    else if (a == "--counts") f.counts = next();
    else if (a == "--timeline") f.timeline = next();
    else if (a == "--progress") f.progress = static_cast<double>(ToLong(a, next(), 1));
    else Die("unknown argument " + a + "\n" + kUsage);
  }
  // Without --doors the doors follow from the addresses given: --addr with --http yields rpc and
  // then http. This has to run before the checks below, which test the final list.
  if (f.doors.empty()) {
    if (!f.nacos.empty() || !f.addr.empty()) f.doors.push_back(Door::Rpc);
    if (!f.http.empty()) f.doors.push_back(Door::Http);
  }
  if (f.doors.empty()) Die("give --nacos or --addr, and/or --http\n" + std::string(kUsage));
  bool rpc = std::ranges::count(f.doors, Door::Rpc) > 0, web = std::ranges::count(f.doors, Door::Http) > 0;
  // The two empty() results are equal when both addresses are given and also when neither is, so
  // this one comparison rejects both cases.
  if (rpc && f.nacos.empty() == f.addr.empty()) Die("the rpc door wants exactly one of --nacos and --addr");
  if (web && f.http.empty()) Die("the http door wants --http");
  // Checks every address that was given, even one whose door is not in use, before anything in Run
  // opens a connection.
  for (const std::string* addr : {&f.nacos, &f.addr, &f.http}) {
    if (addr->empty()) continue;
    auto [host, port] = SplitHostPort(*addr);
    if (port == 0) Die("want HOST:PORT, got " + *addr);
    if (!IsLoopbackHost(host)) Die("refusing " + *addr + ": load goes to loopback addresses only");
  }
  if (!f.merchants_file.empty()) {
    try {
      YAML::Node doc = YAML::LoadFile(f.merchants_file);
      for (const auto& kv : doc) {
        auto id = kv.first.as<std::string>();
        f.s.secrets[id] = kv.second["secret"] ? kv.second["secret"].as<std::string>() : "";
      }
    } catch (const std::exception& e) {
      Die("cannot read " + f.merchants_file + ": " + e.what());
    }
    if (f.mchs.empty()) {
      // secrets is a std::map, so the ids come out sorted and not in file order. Player numbers
      // are laid out merchant by merchant in this order, so the same file and flags give each
      // merchant the same user ids on every run.
      for (const auto& [id, _] : f.s.secrets) f.mchs.push_back(id);
    }
  }
  if (f.mchs.empty()) f.mchs.push_back("m001");
  if (web) {
    for (const auto& m : f.mchs) {
      if (!f.s.secrets.contains(m)) Die("merchant " + m + " has no secret: give --merchants FILE for the http door");
    }
  }
  if (f.requests == 0 && f.duration <= 0) Die("give --duration or --requests");
  // Every caller needs players of its own.
  uint64_t all = f.players * f.mchs.size();
  // With 32 callers and one merchant of 10 players, callers becomes 10. Without this cap some
  // callers would own no player, and the remainder by owned.size() in Run would divide by zero.
  if (static_cast<uint64_t>(f.callers) > all) f.callers = static_cast<int>(all);
  return f;
}

// Per player: what was answered, to be found in storage afterwards.
struct PlayerCounts {
  // The unknown counts are requests that got no answer, so the server may or may not have carried
  // them out. A player's stored Reports from this run should thus lie between report_ok and
  // report_ok + report_unknown. A request that was answered with a refusal is counted in neither.
  uint32_t report_ok = 0, report_unknown = 0, fission_ok = 0, fission_unknown = 0;
};

// Each caller thread writes only its own instance, so recording needs no lock. Run adds them into
// one more instance of the same type after the threads are joined.
struct CallerStats {
  Histogram all;
  std::array<Histogram, kOps> by_op;
  std::array<uint64_t, kOps> ok{}, err{};
  std::map<std::string, uint64_t> errors;
  // Requests that came due but were still waiting for their caller when the run ended: a
  // service that fell behind. They count as failed, so a stall near the end is not hidden, but
  // carry no latency.
  uint64_t unsent = 0;
};

// Per second of due time, shared by the callers (one short lock per request).
struct Second {
  uint64_t sent = 0, ok = 0, err = 0;
  Histogram lat;
};

// One entry per second, where the index is the second in which a request was due, not the one in
// which it was answered. Callers add to it while the progress thread reads it, so every method
// takes the lock.
class Timeline {
 public:
  void Add(size_t sec, bool ok, uint64_t us) {
    std::lock_guard lock(mu_);
    // Growing to sec + 1 also creates zeroed entries for seconds skipped on the way, so Write
    // leaves no gaps between lines. Each entry holds a whole Histogram of 2240 eight-byte
    // counters, about 18 KB, so a ten-minute run keeps around 11 MB here.
    if (sec >= secs_.size()) secs_.resize(sec + 1);
    Second& s = secs_[sec];
    ++s.sent;
    (ok ? s.ok : s.err)++;
    s.lat.Record(us);
  }
  // Totals over [from, to) for the progress line.
  Second Sum(size_t from, size_t to) {
    std::lock_guard lock(mu_);
    Second out;
    for (size_t i = from; i < std::min(to, secs_.size()); ++i) {
      out.sent += secs_[i].sent;
      out.ok += secs_[i].ok;
      out.err += secs_[i].err;
      out.lat.Merge(secs_[i].lat);
    }
    return out;
  }
  void Write(std::ostream& os, double t0_unix) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < secs_.size(); ++i) {
      const Second& s = secs_[i];
      os << "{\"t\":" << i << ",\"unix\":" << std::fixed << std::setprecision(3) << t0_unix + static_cast<double>(i)
         << ",\"sent\":" << s.sent << ",\"ok\":" << s.ok << ",\"err\":" << s.err
         << ",\"p50_ms\":" << static_cast<double>(s.lat.Percentile(0.5)) / 1000.0
         << ",\"p99_ms\":" << static_cast<double>(s.lat.Percentile(0.99)) / 1000.0
         << ",\"max_ms\":" << static_cast<double>(s.lat.Max()) / 1000.0 << "}\n";
    }
  }

 private:
  std::mutex mu_;
  std::vector<Second> secs_;
};

// Callers look at this only before drawing a ticket, so one that is already waiting or in a call
// finishes that request first. The run then ends normally, with its files and summary written from
// what was done so far.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

std::string Trim(std::string e) {
  // Request ids and numbers make texts unique; keep the class of the error readable and the
  // table small.
  if (e.size() > 160) e.resize(160);
  return e;
}

// Runs in phases: set up the registry and doors, start the callers, join them, shut the client
// down, merge the statistics, then write the files and the summary. The thread lambdas capture the
// locals by reference, so both the callers and the progress thread must be joined before this
// returns.
int Run(const Flags& f) {
  std::shared_ptr<norvane::Registry> registry;
  if (!f.addr.empty()) {
    auto r = std::make_shared<norvane::DefaultRegistry>();
    r->AddService(f.s.service, f.addr);
    registry = r;
  } else if (!f.nacos.empty()) {
    auto [host, port] = SplitHostPort(f.nacos);
    auto [r, err] = norvane::NewRegistryWithDefaultConfig(f.ns, host, port, 1000);
    if (err) Die(err.Text());
    registry = LoopbackOnly(r);
  }
  std::unique_ptr<RpcDoor> rpc;
  if (registry) rpc = std::make_unique<RpcDoor>(f.s, registry);
  auto [http_host, http_port] = SplitHostPort(f.http);

  const int C = f.callers;
  const uint64_t P = f.players;
  const double total_w = f.mix[0] + f.mix[1] + f.mix[2] + f.mix[3];
  // Sized before any thread starts and never resized, like the outer counts vector. Callers hold
  // references to their own elements, which a reallocation would leave dangling.
  std::vector<CallerStats> stats(C);
  std::vector<std::vector<PlayerCounts>> counts(C);
  Timeline timeline;
  // The ticket counter hands out the request numbers to all callers. With a rate set, the number
  // alone fixes the due time, so whichever caller is free takes the next slot of a single common
  // schedule.
  std::atomic<uint64_t> ticket{0}, new_users{0};
  const auto start = Clock::now() + std::chrono::milliseconds(200);  // callers connect meanwhile
  // A steady clock has no relation to calendar time, so the start is also taken from the system
  // clock for the timeline. The 0.2 matches the 200 ms head start above and has to change with it.
  const double start_unix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 0.2;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.duration));
  const uint64_t run_id = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());

  // The second of due time a request belongs to, and the microseconds from `due` to `at`.
  auto secondOf = [&](Clock::time_point due) {
    return static_cast<size_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(due - start).count()));
  };
  // The result is unsigned, so `at` must not be earlier than `due`, or the difference would wrap
  // to a huge latency. The calls below keep to this: a request is sent only after sleeping until
  // it is due, and an unsent one was due before the end that has already passed.
  auto microsBetween = [](Clock::time_point due, Clock::time_point at) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(at - due).count());
  };

  auto caller = [&](int k) {
    // Caller k owns the players whose global index g (merchant-major) has g % C == k.
    std::vector<uint64_t> owned;
    // With 3 callers, 2 merchants and 4 players each, g runs from 0 to 7 and caller 1 owns 1, 4
    // and 7. The stride gives each caller a share of every merchant where there are enough
    // players, and no g goes to two callers.
    for (uint64_t g = static_cast<uint64_t>(k); g < P * f.mchs.size(); g += static_cast<uint64_t>(C)) owned.push_back(g);
    counts[k].resize(owned.size());
    CallerStats& st = stats[k];
    // Doors alternate by caller number and stay fixed for the run: with rpc,http the even callers
    // use rpc and the odd ones http. A single caller would use only the first door listed.
    Door door = f.doors[static_cast<size_t>(k) % f.doors.size()];
    std::unique_ptr<HttpConn> conn;
    if (door == Door::Http) conn = std::make_unique<HttpConn>(f.s, http_host, http_port);
    std::mt19937_64 rng(run_id ^ (static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL));
    std::uniform_real_distribution<double> pick(0, total_w);
    size_t next_player = 0;
    for (;;) {
      if (g_stop) return;
      uint64_t i = ticket.fetch_add(1);
      if (f.requests && i >= f.requests) return;
      Clock::time_point due;
      if (f.rate > 0) {
        // At 100 requests per second ticket 250 is due at start + 2.5 s. If its caller is free
        // only at 2.9 s and the answer comes at 2.95 s, the latency recorded is 450 ms, and it
        // belongs to second 2 of the timeline.
        due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(i) / f.rate));
        if (due >= end) return;
        // The run is bounded by its duration: once it is over, what is still due is not sent.
        if (auto now = Clock::now(); now >= end) {
          // Goes on drawing tickets without sleeping until one is due past the end. At 100 per
          // second for 10 s with 900 tickets drawn when time runs out, tickets 900 to 999 are
          // counted here and ticket 1000 makes the caller return. The timeline records the wait so
          // far as their latency.
          ++st.unsent;
          timeline.Add(secondOf(due), false, microsBetween(due, now));
          continue;
        }
        std::this_thread::sleep_until(due);
      } else {
        // In the closed loop a request is due the moment its caller is free, so the latency is
        // that of the call alone and no queueing shows. Taking the later of now and start keeps
        // the first requests from going out during the head start.
        due = std::max(Clock::now(), start);
        if (due >= end) return;
        std::this_thread::sleep_until(due);
      }
      size_t local = next_player++ % owned.size();
      uint64_t g = owned[local];
      Request r;
      double w = pick(rng);
      // The weights in the order of Op: the first whose running total passes the draw.
      r.op = Op::Limit;
      double upto = 0;
      // With the default weights the draw lies in 0 to 100. A draw of 72 is not below 40 but is
      // below 40 + 50, so it becomes a Report. Limit needs no step of its own, as it takes
      // whatever the first three leave. This i hides the ticket number only inside the loop;
      // req_id below uses the ticket.
      for (int i = 0; i < kOps - 1; ++i) {
        upto += f.mix[i];
        if (w < upto) {
          r.op = static_cast<Op>(i);
          break;
        }
      }
      // g counts through all players of the first merchant, then the second: with 1000 players
      // each, g 1500 is merchant 1. The user id uses g itself and not g % P, so two positions in
      // the merchant list never share an id.
      r.mch = f.mchs[g / P];
      r.player = f.id_base + g;
      // Arriving users never collide with players; they are not loaded, only named.
      r.new_user = 2000000000ULL + (run_id % 100000) * 1000 + (new_users.fetch_add(1) % 100000000);
      r.req_id = "load-" + std::to_string(run_id % 1000000000) + "-" + std::to_string(i);
      // Neither pointer can be null here: Parse demands --nacos or --addr for the rpc door, so the
      // registry and rpc exist, and an http caller made its connection above. The rpc client is
      // shared by all threads, while conn belongs to this one.
      Outcome o = door == Door::Rpc ? rpc->Do(r) : conn->Do(r);
      auto done = Clock::now();
      uint64_t us = microsBetween(due, done);
      int op = static_cast<int>(r.op);
      st.all.Record(us);
      st.by_op[op].Record(us);
      (o.ok ? st.ok[op] : st.err[op])++;
      if (!o.ok) {
        std::string key = std::string(OpName(r.op)) + " " + Trim(o.error);
        // Once a caller holds 64 different texts, new ones go under one common key while known
        // ones keep counting. This bounds the map even when error texts contain changing parts.
        // The merged table can be longer, since the limit is per caller.
        if (st.errors.size() < 64 || st.errors.contains(key)) ++st.errors[key];
        else ++st.errors["(other errors)"];
      }
      PlayerCounts& pc = counts[k][local];
      if (r.op == Op::Report) {
        if (o.ok) ++pc.report_ok;
        else if (!o.answered) ++pc.report_unknown;
      } else if (r.op == Op::Fission) {
        if (o.ok) ++pc.fission_ok;
        else if (!o.answered) ++pc.fission_unknown;
      }
      timeline.Add(secondOf(due), o.ok, us);
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(C);
  for (int k = 0; k < C; ++k) threads.emplace_back(caller, k);
  std::atomic<bool> finished{false};
  std::thread progress;
  if (f.progress > 0) {
    progress = std::thread([&] {
      size_t from = 0;
      auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(f.progress));
      auto at = start + step;
      while (!finished) {
        // Sleeps at most 100 ms at a time even when the next line is further off, so that setting
        // finished ends the thread quickly and the join below does not wait for a whole progress
        // interval.
        std::this_thread::sleep_until(std::min(at, Clock::now() + std::chrono::milliseconds(100)));
        if (Clock::now() < at) continue;
        size_t to = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
        // Covers the seconds due since the last line: with --progress 5 the first line sums
        // seconds 0 to 4. A request enters the timeline only when its call has returned, so one
        // still running is missing here and is not added to a later line.
        Second s = timeline.Sum(from, to);
        std::cerr << "shareload: t=" << to << "s sent=" << s.sent << " ok=" << s.ok << " err=" << s.err
                  << " p99=" << static_cast<double>(s.lat.Percentile(0.99)) / 1000.0 << "ms\n";
        from = to;
        at += step;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Set only after all callers are joined, so progress lines go on while the last answers are
  // awaited.
  finished = true;
  if (progress.joinable()) progress.join();
  // Taken before the shutdown below so that closing connections does not lower the throughput. It
  // does include the wait for the last answers, so it can exceed --duration.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The client's connections first, then the registry's poller: nothing calls back into a
  // registry that is going away.
  rpc.reset();
  if (registry) registry->Stop();

  CallerStats sum;
  for (const auto& st : stats) {
    sum.all.Merge(st.all);
    for (int i = 0; i < kOps; ++i) {
      sum.by_op[i].Merge(st.by_op[i]);
      sum.ok[i] += st.ok[i];
      sum.err[i] += st.err[i];
    }
    for (const auto& [k, v] : st.errors) sum.errors[k] += v;
    sum.unsent += st.unsent;
  }
  if (sum.unsent) sum.errors["not sent: still due when the run ended"] += sum.unsent;

  if (!f.counts.empty()) {
    std::ofstream out(f.counts);
    out << "mch_id\topenid\treport_ok\treport_unknown\tfission_ok\tfission_unknown\n";
    for (int k = 0; k < C; ++k) {
      size_t local = 0;
      // Must walk the players exactly as the caller did when it built its owned list, since local
      // is the only link between a counter and its player. Players with nothing to report are left
      // out of the file.
      for (uint64_t g = static_cast<uint64_t>(k); g < P * f.mchs.size(); g += static_cast<uint64_t>(C), ++local) {
        const PlayerCounts& pc = counts[k][local];
        if (pc.report_ok + pc.report_unknown + pc.fission_ok + pc.fission_unknown == 0) continue;
        out << f.mchs[g / P] << "\t" << f.id_base + g << "\t" << pc.report_ok << "\t" << pc.report_unknown << "\t"
            << pc.fission_ok << "\t" << pc.fission_unknown << "\n";
      }
    }
    if (!out) Die("cannot write " + f.counts);
  }
  if (!f.timeline.empty()) {
    std::ofstream out(f.timeline);
    timeline.Write(out, start_unix);
    if (!out) Die("cannot write " + f.timeline);
  }

  auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
  auto lat = [&](const Histogram& h) {
    json::object o;
    o["count"] = h.Count();
    o["p50_ms"] = ms(h.Percentile(0.50));
    o["p90_ms"] = ms(h.Percentile(0.90));
    o["p99_ms"] = ms(h.Percentile(0.99));
    o["p999_ms"] = ms(h.Percentile(0.999));
    o["max_ms"] = ms(h.Max());
    o["mean_ms"] = h.Mean() / 1000.0;
    return o;
  };
  // Unsent requests are in no histogram, so they are added here, and through total - ok they also
  // count as errors. No operation was drawn for them, so the errors listed per operation can add
  // up to less than this total.
  uint64_t total = sum.all.Count() + sum.unsent, ok = sum.ok[0] + sum.ok[1] + sum.ok[2] + sum.ok[3];
  json::object r;
  r["elapsed_s"] = elapsed;
  r["rate_target"] = f.rate;
  r["requests"] = total;
  r["ok"] = ok;
  r["errors"] = total - ok;
  r["unsent"] = sum.unsent;
  // Both branches give a double, which the as_double() call in the text output relies on. A signal
  // during the head start can end the run before start, making elapsed negative, and the rate is
  // then given as 0.
  r["throughput"] = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
  r["ok_throughput"] = elapsed > 0 ? static_cast<double>(ok) / elapsed : 0;
  r["latency"] = lat(sum.all);
  json::object ops;
  for (int i = 0; i < kOps; ++i) {
    json::object o = lat(sum.by_op[i]);
    o["ok"] = sum.ok[i];
    o["errors"] = sum.err[i];
    ops[OpName(static_cast<Op>(i))] = o;
  }
  r["ops"] = ops;
  json::object errs;
  for (const auto& [k, v] : sum.errors) errs[k] = v;
  r["error_classes"] = errs;

  if (f.json) {
    std::cout << json::serialize(r) << "\n";
  } else {
    std::cout << std::fixed << std::setprecision(2);
    std::cout << "requests " << total << " in " << elapsed << " s: " << r["throughput"].as_double()
              << " req/s (target " << f.rate << "), ok " << ok << ", errors " << total - ok << "\n";
    auto line = [&](const std::string& name, const Histogram& h) {
      std::cout << "  " << std::left << std::setw(10) << name << std::right << " n=" << h.Count()
                << " p50=" << ms(h.Percentile(0.5)) << " p90=" << ms(h.Percentile(0.9))
                << " p99=" << ms(h.Percentile(0.99)) << " p99.9=" << ms(h.Percentile(0.999))
                << " max=" << ms(h.Max()) << " ms\n";
    };
    line("all", sum.all);
    for (int i = 0; i < kOps; ++i) {
      // The text output leaves out operations that were never sent, such as limit with its default
      // weight of 0. The JSON form lists all four, with zeros.
      if (sum.by_op[i].Count()) line(OpName(static_cast<Op>(i)), sum.by_op[i]);
    }
    if (!sum.errors.empty()) {
      std::cout << "errors by class:\n";
      for (const auto& [k, v] : sum.errors) std::cout << "  " << v << "\t" << k << "\n";
    }
  }
  return 0;
}

}  // namespace
}  // namespace shareload

// Ignoring SIGPIPE makes a write to a connection closed by the other side fail with an error
// instead of killing the process, so it can be counted like any failure. The exit status is 0 even
// when requests failed, so scripts must read the summary; 2 means bad arguments, a failed setup or
// an output file that could not be written.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, shareload::OnSignal);
  signal(SIGTERM, shareload::OnSignal);
  return shareload::Run(shareload::Parse(argc, argv));
}
