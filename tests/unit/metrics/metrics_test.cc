// The metrics registry: names built from the namespace and the sanitised service name, the
// exact label sets and help texts, bucket placement, the once-only Init and the task gauge.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

namespace share::metrics {
namespace {

// Drives a Registry through its public calls and compares the exposition text it renders, so the
// checks pin what a scraper reads rather than internal counters. The tests that record something
// call Init first, since the namespace, service, mode and host given there end up in the series.
// Lines splits the text, and ValueOf uses it to find one sample by its full name and label set.
// The task count is not held by a Registry: TaskGuard objects raise it and LiveTasks reads it, so
// that test measures against a baseline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The value on the line that starts with `prefix`, if any.
std::optional<std::string> ValueOf(const std::string& text, const std::string& prefix) {
  for (const auto& l : Lines(text)) {
    // The added space makes the prefix cover the whole series: "x_total" does not match a line
    // starting with "x_total_more 1". A match at position 0 keeps HELP and TYPE lines out.
    if (l.rfind(prefix + " ", 0) == 0) return l.substr(prefix.size() + 1);
  }
  // Keeps an absent series apart from one whose value is "0"; comparing nullopt with any expected
  // text fails.
  return std::nullopt;
}

TEST(Metrics, ValidKeepsOnlyAsciiLettersAndDigits) {
  // Non-ASCII characters drop out entirely, and so does the underscore, although metric names
  // allow it. An input with nothing usable gives an empty string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"share-svc 2", "sharesvc2"}, {"share", "share"}, {"分享share_v2.", "sharev2"}, {"", ""}, {"-_ .", ""},
      {"AbC09", "AbC09"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(valid(in), want) << in;
}

TEST(Metrics, NamesLabelsAndHelpTexts) {
  Registry r;
  ASSERT_FALSE(r.Init("norvane", "share-svc 2", "release", "10.0.0.7"));
  // Counting and timing are separate calls: one of each for the same labels must leave RPC_total
  // at 1, not 2.
  r.IncRPCTotal("ShareData", "ok");
  r.ObserveRPCDuration("ShareData", "ok", 0.003);
  // The arguments run code, method, handler, while the rendered labels are sorted by name, so
  // handler comes before method.
  r.IncHTTPTotal("200", "POST", "/share/v2/share");
  r.ObserveHttpDuration("200", "POST", "/share/v2/share", 0.02);
  const std::string text = r.Exposition();

  // Labels are listed in name order, families in name order.
  EXPECT_EQ(ValueOf(text, R"(norvane_sharesvc2_RPC_total{host="10.0.0.7",method="ShareData",mode="release",server="sharesvc2",status="ok"})"),
            "1");
  EXPECT_EQ(ValueOf(text, R"(norvane_sharesvc2_http_total{code="200",handler="/share/v2/share",host="10.0.0.7",method="POST",mode="release",server="sharesvc2"})"),
            "1");
  // No task guard is created here, yet the gauge reads 1 because of its lower limit.
  EXPECT_EQ(ValueOf(text, R"(norvane_sharesvc2_routines{host="10.0.0.7",mode="release",server="sharesvc2"})"), "1");

  std::vector<std::string> help;
  for (const auto& l : Lines(text)) {
    if (l.rfind("# ", 0) == 0) help.push_back(l);
  }
  // Comparing the whole vector pins the order too: HELP before TYPE, and byte order between
  // families, where the capital R of RPC sorts ahead of the h of http.
  const std::vector<std::string> want = {
      "# HELP norvane_sharesvc2_RPC_duration 请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, status-处理结果, host-主机ip",
      "# TYPE norvane_sharesvc2_RPC_duration histogram",
      "# HELP norvane_sharesvc2_RPC_total RPC 请求总数量; server-服务名称, mode-运行模式, method-方法名, status-处理结果, host-主机ip",
      "# TYPE norvane_sharesvc2_RPC_total counter",
      "# HELP norvane_sharesvc2_http_duration 请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, handler-请求名, host-主机ip",
      "# TYPE norvane_sharesvc2_http_duration histogram",
      "# HELP norvane_sharesvc2_http_total http 请求总数量; server-服务名称, mode-运行模式, code-http code, handler-请求名, host-主机ip",
      "# TYPE norvane_sharesvc2_http_total counter",
      "# HELP norvane_sharesvc2_routines 当前task 数量; server-服务名称, mode-运行模式, host-主机ip",
      "# TYPE norvane_sharesvc2_routines gauge",
  };
  EXPECT_EQ(help, want);
}

TEST(Metrics, EmptyPartsOfTheNameAreSkipped) {
  Registry r;
  // The service "-" sanitises to nothing, so no part precedes "routines" and no stray underscore
  // is left. The server label stays, with an empty value.
  ASSERT_FALSE(r.Init("", "-", "dev", "h"));
  EXPECT_TRUE(ValueOf(r.Exposition(), R"(routines{host="h",mode="dev",server=""})").has_value()) << r.Exposition();
}

TEST(Metrics, SecondInitChangesNothing) {
  Registry r;
  ASSERT_FALSE(r.Init("norvane", "share", "release", "h1"));
  // The repeated call also reports no error, so a caller cannot tell from the result that its
  // values were ignored.
  ASSERT_FALSE(r.Init("other", "changed", "debug", "h2"));
  r.IncRPCTotal("Report", "failed");
  EXPECT_EQ(r.Server(), "share");
  EXPECT_EQ(ValueOf(r.Exposition(), R"(norvane_share_RPC_total{host="h1",method="Report",mode="release",server="share",status="failed"})"),
            "1");
}

TEST(Metrics, DurationsLandInTheirBuckets) {
  Registry r;
  ASSERT_FALSE(r.Init("norvane", "share", "release", "h"));
  // 3 ms and a value exactly on the 0.004 bound go to le=0.004; 5 s only to +Inf.
  for (double s : {0.003, 0.004, 5.0}) r.ObserveRPCDuration("Fission", "ok", s);
  const std::string text = r.Exposition();
  // The le label comes last, after the sorted ones, instead of between host and method.
  auto bucket = [&](const char* le) {
    return ValueOf(text, std::string(R"(norvane_share_RPC_duration_bucket{host="h",method="Fission",mode="release",server="share",status="ok",le=")") +
                             le + "\"}");
  };
  // Buckets are cumulative: the two short calls counted at 0.004 are counted again in each larger
  // bound, and +Inf adds the 5 s call to reach 3.
  const std::pair<const char*, const char*> want[] = {
      {"0.0005", "0"}, {"0.002", "0"}, {"0.004", "2"}, {"0.008", "2"}, {"4.096", "2"}, {"+Inf", "3"},
  };
  for (const auto& [le, n] : want) EXPECT_EQ(bucket(le), n) << le << "\n" << text;
  // All 14 bounds, each once per series, plus +Inf.
  int buckets = 0;
  for (const auto& l : Lines(text)) buckets += l.rfind("norvane_share_RPC_duration_bucket", 0) == 0;
  EXPECT_EQ(buckets, 15);
  EXPECT_EQ(ValueOf(text, R"(norvane_share_RPC_duration_count{host="h",method="Fission",mode="release",server="share",status="ok"})"), "3");
  // 0.003 + 0.004 + 5.0, compared as text, so the number format is pinned along with the sum.
  EXPECT_EQ(ValueOf(text, R"(norvane_share_RPC_duration_sum{host="h",method="Fission",mode="release",server="share",status="ok"})"), "5.007");
}

TEST(Metrics, RoutinesCountsLiveTasksAndNeverReportsLessThanOne) {
  Registry r;
  ASSERT_FALSE(r.Init("norvane", "share", "release", "h"));
  const std::string name = R"(norvane_share_routines{host="h",mode="release",server="share"})";
  const int64_t base = LiveTasks();
  EXPECT_EQ(ValueOf(r.Exposition(), name), std::to_string(std::max<int64_t>(1, base)));
  {
    // Each guard counts for as long as it lives; leaving this block destroys the vector and with
    // it all 40.
    std::vector<std::unique_ptr<TaskGuard>> tasks;
    for (int i = 0; i < 40; ++i) tasks.push_back(std::make_unique<TaskGuard>());
    // The lower limit is a maximum, not an offset: with a base of 0 this reads 40, not 41.
    EXPECT_EQ(ValueOf(r.Exposition(), name), std::to_string(base + 40));
  }
  EXPECT_EQ(LiveTasks(), base);
}

TEST(Metrics, ExpositionListsOnlyFamiliesWithSeriesAndEscapesLabels) {
  Registry r;
  EXPECT_EQ(r.Exposition(), "");  // nothing before Init
  ASSERT_FALSE(r.Init("norvane", "share", "release", "h"));
  // Only the gauge until traffic arrives: vectors without series are not listed.
  int types = 0;
  for (const auto& l : Lines(r.Exposition())) types += l.rfind("# TYPE", 0) == 0;
  EXPECT_EQ(types, 1);
  r.IncHTTPTotal("404", "GET", "/share/v2/a\"b\\c\nd");
  // In the raw string the backslashes are literal, so a quote, a backslash and a newline must each
  // come out as a two-character escape. An unescaped newline would split the sample line.
  EXPECT_NE(r.Exposition().find(R"(handler="/share/v2/a\"b\\c\nd")"), std::string::npos) << r.Exposition();
}

}  // namespace
}  // namespace share::metrics
