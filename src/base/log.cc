#include "base/log.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace share::log {
namespace {

class Sink {
 public:
  virtual ~Sink() = default;
  // Returns false when the entry was dropped by sampling.
  virtual void Write(Level level, std::string_view msg, std::string_view line) = 0;
  virtual bool Stacks() const = 0;
  virtual void Flush() {}
};

// Standard output, sampled: of the entries with the same level and message within one second,
// the first 100 are written and then every 100th, so a hot failure cannot flood the terminal.
class ConsoleSink final : public Sink {
 public:
  explicit ConsoleSink(bool sampled) : sampled_(sampled) {}
  void Write(Level level, std::string_view msg, std::string_view line) override {
    if (sampled_ && !Admit(level, msg)) return;
    std::lock_guard lock(mu_);
    WriteAll(STDOUT_FILENO, line);
  }
  bool Stacks() const override { return false; }

 private:
  static constexpr uint64_t kFirst = 100, kThereafter = 100;
  struct Slot {
    std::atomic<int64_t> second{0};
    std::atomic<uint64_t> count{0};
  };
  bool Admit(Level level, std::string_view msg) {
    size_t h = std::hash<std::string_view>{}(msg) ^ (static_cast<size_t>(level) + 0x9e3779b97f4a7c15ull);
    Slot& s = slots_[h % slots_.size()];
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t seen = s.second.load(std::memory_order_relaxed);
    if (seen != now && s.second.compare_exchange_strong(seen, now)) s.count.store(0);
    uint64_t n = s.count.fetch_add(1) + 1;
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }
  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  bool sampled_;
  std::array<Slot, 4096> slots_;
  std::mutex mu_;
  friend class FileSink;
};

// A size-rotated file. A rotated file is renamed with a UTC time stamp, then gzip'ed and the
// backups beyond the count or age limits removed, off the writing thread.
class FileSink final : public Sink {
 public:
  FileSink(std::string path, FileOptions options)
      : path_(std::move(path)), options_(options), rotate_at_(options.max_bytes) {}
  ~FileSink() override {
    {
      std::lock_guard lock(work_mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  errs::Error Open() {
    std::error_code ec;
    auto dir = std::filesystem::path(path_).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return errs::Error::New("can't open new logfile: " + std::string(std::strerror(errno)));
    struct stat st{};
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    worker_ = std::thread([this] { Work(); });
    return {};
  }

  void Write(Level, std::string_view, std::string_view line) override {
    std::lock_guard lock(mu_);
    if (size_ + line.size() > rotate_at_ && size_ > 0) Rotate();
    if (fd_ < 0) return;
    ConsoleSink::WriteAll(fd_, line);
    size_ += line.size();
  }
  bool Stacks() const override { return true; }
  void Flush() override {
    std::unique_lock lock(work_mu_);
    idle_cv_.wait(lock, [this] { return pending_.empty() && !busy_; });
    if (fd_ >= 0) ::fsync(fd_);
  }

 private:
  // "<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext>". Two rotations within one millisecond would
  // give the same name and the second rename would destroy the first backup, so stamps are
  // kept strictly increasing.
  std::string BackupName() {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    if (ms <= last_backup_ms_) ms = last_backup_ms_ + 1;
    last_backup_ms_ = ms;
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    char full[48];
    std::snprintf(full, sizeof full, "%s.%03d", stamp, static_cast<int>(ms % 1000));
    std::filesystem::path p(path_);
    return (p.parent_path() / (p.stem().string() + "-" + full + p.extension().string())).string();
  }

  // The live file is only given up once its backup exists under the new name and a fresh file
  // is open: when the directory refuses the rename (the file itself still writable), the lines
  // keep going to the current file and the rotation is tried again once another max_bytes have
  // been written, rather than truncating the only copy of the log.
  void Rotate() {
    std::string backup = BackupName();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      RotationFailed("rename " + path_ + " to " + backup, errno);
      return;
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      // Put the file back so the next attempt starts from where this one did; if even that
      // fails, the open descriptor still reaches the renamed file and nothing is lost.
      (void)::rename(backup.c_str(), path_.c_str());
      RotationFailed("open " + path_, err);
      return;
    }
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    rotate_at_ = options_.max_bytes;
    failure_reported_ = false;
    {
      std::lock_guard lock(work_mu_);
      pending_.push_back(std::move(backup));
    }
    work_cv_.notify_all();
  }

  // Reported on standard error once per run of failures, so that a full disk or a read-only
  // directory does not turn every log line into an error line.
  void RotationFailed(const std::string& what, int err) {
    rotate_at_ = size_ + options_.max_bytes;
    if (failure_reported_) return;
    failure_reported_ = true;
    std::fprintf(stderr, "log: rotation failed, still writing to %s: %s: %s\n", path_.c_str(), what.c_str(),
                 std::strerror(err));
  }

  void Work() {
    std::unique_lock lock(work_mu_);
    for (;;) {
      work_cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      std::string file = std::move(pending_.front());
      pending_.pop_front();
      busy_ = true;
      lock.unlock();
      Compress(file);
      Prune();
      lock.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
  }

  static void Compress(const std::string& file) {
    std::string gz = file + ".gz";
    FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return;
    gzFile out = gzopen(gz.c_str(), "wb");
    if (!out) {
      std::fclose(in);
      return;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
        ok = false;
        break;
      }
    }
    std::fclose(in);
    if (gzclose(out) != Z_OK) ok = false;
    if (ok) {
      std::remove(file.c_str());
    } else {
      std::remove(gz.c_str());
      std::fprintf(stderr, "log: failed to compress %s\n", file.c_str());
    }
  }

  // Only names this sink gives its backups count as backups: "<stem>-", the stamp of
  // BackupName, "<ext>", then ".gz" or nothing. Another program's "server-access.log" beside
  // "server.log" shares the prefix and must never be pruned with them.
  static bool IsBackupName(std::string_view name, std::string_view stem, std::string_view ext) {
    static constexpr std::string_view kStamp = "dddd-dd-ddTdd-dd-dd.ddd";
    if (name.size() < stem.size() + 1 + kStamp.size() + ext.size()) return false;
    if (!name.starts_with(stem) || name[stem.size()] != '-') return false;
    name.remove_prefix(stem.size() + 1);
    for (size_t i = 0; i < kStamp.size(); ++i) {
      bool digit = name[i] >= '0' && name[i] <= '9';
      if (kStamp[i] == 'd' ? !digit : name[i] != kStamp[i]) return false;
    }
    name.remove_prefix(kStamp.size());
    if (!name.starts_with(ext)) return false;
    name.remove_prefix(ext.size());
    return name.empty() || name == ".gz";
  }

  // Keeps the newest max_backups rotated files and none older than max_age_days.
  void Prune() const {
    std::filesystem::path p(path_);
    auto dir = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
    const std::string stem = p.stem().string(), ext = p.extension().string();
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> backups;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!IsBackupName(entry.path().filename().string(), stem, ext)) continue;
      backups.emplace_back(entry.last_write_time(ec), entry.path());
    }
    std::sort(backups.begin(), backups.end(), [](auto& a, auto& b) { return a.first > b.first; });
    auto now = std::filesystem::file_time_type::clock::now();
    auto max_age = std::chrono::hours(24) * options_.max_age_days;
    for (size_t i = 0; i < backups.size(); ++i) {
      bool too_many = options_.max_backups > 0 && i >= static_cast<size_t>(options_.max_backups);
      bool too_old = options_.max_age_days > 0 && now - backups[i].first > max_age;
      if (too_many || too_old) std::filesystem::remove(backups[i].second, ec);
    }
  }

  std::string path_;
  FileOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t rotate_at_ = 0;  // the size at which the next rotation is tried
  bool failure_reported_ = false;
  int64_t last_backup_ms_ = 0;

  std::mutex work_mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<std::string> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

std::shared_mutex g_sink_mu;
std::shared_ptr<Sink> g_sink;       // null until the first Init; then unsampled stdout is used
bool g_built = false;

std::shared_ptr<Sink> CurrentSink() {
  std::shared_lock lock(g_sink_mu);
  if (g_sink) return g_sink;
  static auto fallback = std::make_shared<ConsoleSink>(false);
  return fallback;
}

struct LineBuffer {
  std::string line;
  int64_t cached_second = -1;
  char stamp[24] = {};  // "2024-03-05 14:07:09"
};
thread_local LineBuffer t_buf;

void AppendTimestamp(std::string& out) {
  auto now = std::chrono::system_clock::now();
  auto since = now.time_since_epoch();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  int64_t frac = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000 / 100;
  if (secs != t_buf.cached_second) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(t_buf.stamp, sizeof t_buf.stamp, "%Y-%m-%d %H:%M:%S", &tm);
    t_buf.cached_second = secs;
  }
  char f[8];
  std::snprintf(f, sizeof f, ".%04d", static_cast<int>(frac));
  out += t_buf.stamp;
  out += f;
}

// "dir/file.cc:line": the file's own folder and name, enough to find it and short to read.
void AppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  size_t slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = file.rfind('/', slash - 1);
    file = file.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  out += file;
  out += ':';
  out += std::to_string(loc.line());
}

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 2; i < n && symbols; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

errs::Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::Debug}, {"info", Level::Info},     {"", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},   {"dpanic", Level::DPanic},
      {"panic", Level::Panic}, {"fatal", Level::Fatal}};
  for (auto [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::unexpected(errs::Error::New("unrecognized level: \"" + std::string(text) + "\""));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

void SetLevel(Level level) { g_level.store(static_cast<int8_t>(level), std::memory_order_relaxed); }
Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

errs::Error InitFile(std::string_view path, std::string_view level, FileOptions options) {
  auto parsed = ParseLevel(level);
  if (!parsed) return parsed.error();
  SetLevel(*parsed);
  std::unique_lock lock(g_sink_mu);
  if (g_built) return {};
  if (path.empty()) {
    g_sink = std::make_shared<ConsoleSink>(true);
  } else {
    auto sink = std::make_shared<FileSink>(std::string(path), options);
    if (auto err = sink->Open()) return err;
    g_sink = std::move(sink);
  }
  g_built = true;
  return {};
}

errs::Error Init(std::string_view path, std::string_view level) { return InitFile(path, level, FileOptions{}); }

void Reset() {
  std::shared_ptr<Sink> old;
  {
    std::unique_lock lock(g_sink_mu);
    old = std::move(g_sink);
    g_built = false;
  }
  if (old) old->Flush();
}

void Flush() { CurrentSink()->Flush(); }

namespace detail {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.9g", v);
  out.append(buf, static_cast<size_t>(n));
}

std::string& Begin(Level level, const std::source_location& loc, std::string_view msg) {
  std::string& out = t_buf.line;
  out.clear();
  out += "{\"ts\":\"";
  AppendTimestamp(out);
  out += "\",\"lv\":\"";
  out += LevelName(level);
  out += "\",\"caller\":\"";
  AppendCaller(out, loc);
  out += "\",\"msg\":";
  AppendString(out, msg);
  return out;
}

void Finish(Level level, std::string_view msg) {
  std::string& out = t_buf.line;
  auto sink = CurrentSink();
  if (level == Level::Fatal && sink->Stacks()) {
    out += ",\"stack\":";
    AppendString(out, StackTrace());
  }
  out += "}\n";
  sink->Write(level, msg, out);
  if (level == Level::Fatal) {
    sink->Flush();
    std::_Exit(1);
  }
  if (level == Level::Panic) throw std::runtime_error(std::string(msg));
}

}  // namespace detail
}  // namespace share::log
