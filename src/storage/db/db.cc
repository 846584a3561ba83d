/*
 * Turns text columns into numbers and times, recovers server error numbers from error text, and
 * keeps a process-wide map from database name to connection pool. Init applies options to shared
 * settings, opens and pings one pool per database name, and publishes them together once they have
 * all succeeded. EngineShared and Engine then look pools up by name, and Close empties the map.
 * One mutex guards the map, the default name and the options. It is released before pools are
 * opened, pinged or closed, so lookups don't wait on that work.
 */
#include "storage/db/db.h"

#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"

namespace share::db {

// A statement gets this error both when its wait runs out and when the deadline had passed before
// anything was sent. A dial that only exceeds its connect timeout reports an i/o timeout instead.
const errs::Error ErrDeadline = errs::Error::New("context deadline exceeded");
const errs::Error ErrNoRows = errs::Error::New("sql: no rows in result set");
const errs::Error ErrPoolClosed = errs::Error::New("sql: database is closed");

// ---- Row ----

namespace {

template <class T>
errs::Result<T> parseNumber(const Row& row, size_t i, const char* kind) {
  if (row.IsNull(i)) return errs::Unexpected(errs::Error::New(fmt::format("sql: converting NULL to {} is unsupported", kind)));
  std::string_view s = row.Str(i);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "12abc" stops after two characters and is rejected, as is
  // "1.5" for an integer, "-1" for an unsigned one, or a value too large for T.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return errs::Unexpected(errs::Error::New(fmt::format("converting column {} to {}: invalid value \"{}\"", i, kind, s)));
  }
  return v;
}

}  // namespace

errs::Result<int64_t> Row::Int(size_t i) const { return parseNumber<int64_t>(*this, i, "int64"); }
errs::Result<uint64_t> Row::Uint(size_t i) const { return parseNumber<uint64_t>(*this, i, "uint64"); }
errs::Result<double> Row::Double(size_t i) const { return parseNumber<double>(*this, i, "float64"); }

share::Time Row::TimeAt(size_t i) const {
  // NULL yields a default-constructed time rather than an error, unlike the numeric getters.
  if (IsNull(i)) return {};
  std::string_view s = Str(i);
  // DATETIME(n) columns carry a fraction; the service's times are whole seconds.
  if (s.size() > 19 && s[19] == '.') s = s.substr(0, 19);
  return share::Time::Parse(s);
}

// Walks from the outermost error down its causes and returns the first number found, or 0. It
// relies on the text mysqlError builds: "Error 1062 (23000): ..." gives 1062. The digits must be
// followed by a space, so changing that format breaks this lookup.
uint32_t ErrorNumber(const errs::Error& err) {
  for (errs::Error e = err; e; e = e.Cause()) {
    std::string_view m = e.Message();
    if (!m.starts_with("Error ")) continue;
    m.remove_prefix(6);
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), n);
    if (ec == std::errc() && p != m.data() && p < m.data() + m.size() && *p == ' ') return n;
  }
  return 0;
}

// ---- Options and the registry ----

Option DB(std::vector<std::string> names) {
  // Replaces the list of names rather than adding to it.
  return [names = std::move(names)](Opt& o) { o.db = names; };
}
Option MaxIdle(int max) {
  return [max](Opt& o) { o.max_idle = max; };
}
Option MaxCons(int max) {
  return [max](Opt& o) { o.max_cons = max; };
}
Option ParseTime() {
  return [](Opt& o) { o.params["parseTime"] = "True"; };
}

std::string DataSourceName(std::string_view user, std::string_view pswd, std::string_view host, std::string_view db,
                           const std::map<std::string, std::string>& params) {
  std::string dsn = fmt::format("{}:{}@tcp({})/{}", user, pswd, host, db);
  bool first = true;
  for (const auto& [k, v] : params) {
    dsn += first ? '?' : '&';
    dsn += k;
    dsn += '=';
    dsn += v;
    first = false;
  }
  return dsn;
}

namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools;
  std::string default_name;
  // Kept across Init calls: options edit one process-wide value.
  Opt opt;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: pools may be used during exit
  return *r;
}

// "host:port", "[v6]:port" or a bare host (a bare IPv6 address has several colons).
std::pair<std::string, uint16_t> splitHostPort(std::string_view hp) {
  std::string_view host = hp, ps;
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:3307" the bracket closes at index 4, so the host is "::1" and the port text
      // starts at index 6.
      host = hp.substr(1, close - 1);
      if (close + 1 < hp.size() && hp[close + 1] == ':') ps = hp.substr(close + 2);
    }
  } else if (auto colon = hp.find(':'); colon != std::string_view::npos && hp.rfind(':') == colon) {
    host = hp.substr(0, colon);
    ps = hp.substr(colon + 1);
  }
  uint16_t port = 3306;
  uint16_t p = 0;
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
  // A missing, malformed, zero or out-of-range port falls back to 3306: "db:70000" doesn't fit 16
  // bits, so it gives "db" and 3306.
  if (!ps.empty() && ec == std::errc() && ptr == ps.data() + ps.size() && p != 0) port = p;
  return {std::string(host), port};
}

// Call without holding the registry mutex. Holders of a shared pointer keep the pool object alive,
// but it is closed for them too.
void closeAll(std::vector<std::shared_ptr<Pool>>& pools) {
  for (auto& p : pools) p->Close();
  pools.clear();
}

}  // namespace

errs::Error Init(std::string_view host, std::string_view user, std::string_view pswd, const std::vector<Option>& opts) {
  Registry& r = registry();
  Opt opt;
  {
    std::unique_lock lock(r.mu);
    // Options run under the exclusive lock, so an option must not call back into Init,
    // EngineShared or Close.
    for (const auto& o : opts) o(r.opt);
    opt = r.opt;
    if (opt.db.empty()) return errs::Error::New("must specify at least one database name to connect to");
    r.default_name = opt.db.front();
  }

  auto [h, port] = splitHostPort(host);
  std::vector<std::pair<std::string, std::shared_ptr<Pool>>> opened;
  std::vector<std::shared_ptr<Pool>> toClose;
  for (const auto& name : opt.db) {
    PoolConfig cfg;
    cfg.host = h;
    cfg.port = port;
    cfg.user = std::string(user);
    cfg.password = std::string(pswd);
    cfg.database = name;
    cfg.params = opt.params;
    auto pool = Pool::Open(cfg);
    if (!pool) {
      // If the third of three names fails, the first two new pools are closed and the registry's
      // existing pools stay in place.
      for (auto& [n, p] : opened) toClose.push_back(p);
      closeAll(toClose);
      return pool.error();
    }
    if (opt.max_idle > 0) (*pool)->SetMaxIdle(opt.max_idle);
    if (opt.max_cons > 0) (*pool)->SetMaxOpen(opt.max_cons);
    if (auto err = (*pool)->Ping(Deadline::None()); err) {
      (*pool)->Close();
      for (auto& [n, p] : opened) toClose.push_back(p);
      closeAll(toClose);
      return err;
    }
    opened.emplace_back(name, *pool);
  }

  std::unique_lock lock(r.mu);
  for (auto& [name, pool] : opened) {
    auto it = r.pools.find(name);
    // A replaced pool is set aside and closed after unlocking. A name listed twice opens two
    // pools; the later one stays and the earlier is closed here. Pools whose names aren't in this
    // call are left alone.
    if (it != r.pools.end() && it->second != pool) toClose.push_back(it->second);
    r.pools[name] = pool;
  }
  lock.unlock();
  closeAll(toClose);
  return {};
}

std::shared_ptr<Pool> EngineShared(std::string_view name) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  std::string key = name.empty() ? r.default_name : std::string(name);
  auto it = r.pools.find(key);
  if (it == r.pools.end()) {
    lock.unlock();
    log::Fatalf("not connected to the database named %s", key);
  }
  return it->second;
}

Pool& Engine(std::string_view name) {
  // The registry keeps the pool alive until Close, which runs after every user has stopped.
  return *EngineShared(name);
}

void Close() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::unique_lock lock(r.mu);
    for (auto& [n, p] : r.pools) pools.push_back(std::move(p));
    r.pools.clear();
  }
  closeAll(pools);
}

}  // namespace share::db
