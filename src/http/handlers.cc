// The four handlers of "/share/v2": decode into the operation's request, await the operation,
// answer its reply as JSON in the envelope. This is the only place that knows the HTTP forms.
// They run on the request's shard from the decoded body to the answer; the operation's waits are
// the coroutine's, never the shard's.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log.h"
#include "base/utils.h"
#include "http/bodies.h"
#include "http/http.h"
#include "metrics/metrics.h"
#include "ops/ops.h"
#include "rpc/messages.h"
#include "shards/runtime.h"

namespace share::http {

namespace {

// Records recycled between requests; each is cleared before it is handed out again.
template <class T>
class RecordPool {
 public:
  struct Return {
    RecordPool* pool;
    void operator()(T* p) const { pool->put(p); }
  };
  using Ptr = std::unique_ptr<T, Return>;

  Ptr Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return Ptr(new T(), Return{this});
    T* p = free_.back().release();
    free_.pop_back();
    return Ptr(p, Return{this});
  }

 private:
  void put(T* p) {
    Clear(*p);
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) {
      free_.emplace_back(p);
    } else {
      delete p;
    }
  }
  static void Clear(T& v) {
    if constexpr (requires { v.Clear(); }) {
      v.Clear();
    } else {
      v = T{};
    }
  }
  static constexpr size_t kKeep = 256;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

RecordPool<ops::LimitRequest> g_limit_request;
RecordPool<ops::LimitReply> g_limit_reply;
RecordPool<pb::ArgShare> g_share_body;
RecordPool<ops::ShareRequest> g_share_request;
RecordPool<ops::ShareReply> g_share_reply;
RecordPool<pb::ArgReport> g_report_body;
RecordPool<ops::ReportRequest> g_report_request;
RecordPool<ops::ReportReply> g_report_reply;

// The currency word ("replace_coin" 1): some HTTP clients say "coin" where the service's func tags
// say "money", so this door respells the request's tag before the operation and the tags it
// answers after. Only this door: the RPC door has always taken and answered func tags as sent,
// its message's "replace_coin" unread, and its callers (game servers) rely on that; respelling
// there would change the tags they get back.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string Respelled(std::string s, bool coin) {
  if (coin) ReplaceAll(s, "money", "coin");
  return s;
}

void AppendKey(std::string& out, std::string_view key) {
  out += boost::json::serialize(boost::json::string(key));
  out += ':';
}

// The LimitInfo of the envelopes; `fsc` is left out when empty, `awards` is null when absent.
struct LimitView {
  int32_t share_limit = 0, share_a_limit = 0, ad_limit = 0, ad_a_limit = 0, ad_show_all = 0, share_show_all = 0,
          fusc = 0, use_limit = 0;
  const std::map<std::string, int64_t>* awards = nullptr;
  const std::map<std::string, std::vector<int32_t>>* fsc = nullptr;
  bool coin = false;
};

std::string LimitJSON(const LimitView& v) {
  std::string out = "{";
  auto num = [&](std::string_view k, int64_t n) {
    AppendKey(out, k);
    out += std::to_string(n);
    out += ',';
  };
  num("share_limit", v.share_limit);
  num("share_a_limit", v.share_a_limit);
  num("ad_limit", v.ad_limit);
  num("ad_a_limit", v.ad_a_limit);
  num("ad_show_all", v.ad_show_all);
  num("share_show_all", v.share_show_all);
  num("fusc", v.fusc);
  num("use_limit", v.use_limit);
  AppendKey(out, "awards");
  if (!v.awards || v.awards->empty()) {
    out += "null";
  } else {
    out += '{';
    for (const auto& [k, n] : *v.awards) {
      AppendKey(out, k);
      out += std::to_string(n) + ",";
    }
    out.back() = '}';
  }
  if (v.fsc && !v.fsc->empty()) {
    // Sorted again: the respelled keys may sort otherwise.
    std::map<std::string, const std::vector<int32_t>*> sorted;
    for (const auto& [k, items] : *v.fsc) sorted[Respelled(k, v.coin)] = &items;
    out += ",\"fs_limit\":{";
    for (const auto& [k, items] : sorted) {
      AppendKey(out, k);
      out += "{\"item\":[";
      for (size_t i = 0; i < items->size(); ++i) out += (i ? "," : "") + std::to_string((*items)[i]);
      out += "]},";
    }
    out.back() = '}';
  }
  out += '}';
  return out;
}

// The data of a share-data answer: the reply record's JSON, every field.
std::string ShareDataJSON(const ops::ShareReply& r) {
  boost::json::object o;
  o["type"] = r.type;
  o["func"] = r.func;
  o["material"] = r.material;
  o["materialid"] = r.material_id;
  o["wxid"] = r.wx_id;
  o["is_system_share"] = r.is_system_share;
  o["domain"] = r.domain;
  o["title"] = r.title;
  o["url"] = r.url;
  o["image"] = r.image;
  o["desc"] = r.text;
  o["share_limit"] = r.share_limit;
  o["share_a_limit"] = r.share_a_limit;
  o["ad_limit"] = r.ad_limit;
  o["ad_a_limit"] = r.ad_a_limit;
  o["use_limit"] = r.use_limit;
  o["ad_show_all"] = r.ad_show_all;
  o["share_show_all"] = r.share_show_all;
  o["fusc"] = r.fission_user_share_count;
  o["uuid"] = r.uuid;
  o["method"] = r.method;
  o["transmitargs"] = r.transmitargs;
  o["needreport"] = r.needreport;
  o["syncreport"] = r.syncreport;
  return boost::json::serialize(o);
}

// The envelope of an operation error: the root cause's code, the full text.
void AnswerError(Context& c, const errs::Error& err, int http_status = 200) {
  c.JSON(http_status, Envelope(errs::ErrCode(errs::Root(err)), err.Text()));
}

void HeadersInto(Context& c, std::string* openid, std::string* mch_id, std::string* req_id) {
  *openid = std::string(c.Header(kHeaderOpenID));
  *mch_id = std::string(c.Header(kHeaderMchID));
  *req_id = std::string(c.Header(kHeaderReqID));
}

// What the door knows of the request: its deadline, its id and the merchant the signature check
// looked up.
ops::RequestContext ContextOf(const Context& c) {
  ops::RequestContext ctx;
  ctx.deadline = c.Deadline();
  ctx.req_id = std::string(c.ReqID());
  ctx.mch = c.Merchant();
  return ctx;
}

asio::awaitable<void> HandlerLimit(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  auto req = g_limit_request.Get();
  auto reply = g_limit_reply.Get();
  HeadersInto(c, &req->openid, &req->mch_id, &req->req_id);
  req->app_type = c.Query("app_type");
  req->platform = utils::Atoi(c.Query("platform"), 0);
  req->vipvalue = utils::Atoi(c.Query("vipvalue"), 0);
  const bool coin = c.Query("replace_coin") == "1";
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.GetLimit(rc, *req, reply.get());
  if (err) co_return AnswerError(c, err);
  LimitView v{.share_limit = reply->shared,
              .share_a_limit = reply->shared_award,
              .ad_limit = reply->ad,
              .ad_a_limit = reply->ad_award,
              .ad_show_all = reply->ad_show_limit,
              .share_show_all = reply->share_show_limit,
              .fusc = reply->fission_user_share_count,
              .fsc = &reply->fsc,
              .coin = coin};
  c.JSON(200, Envelope(0, "ok", LimitJSON(v)));
}

asio::awaitable<void> HandlerShareData(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  auto body = g_share_body.Get();
  if (errs::Error err = DecodeMessage(c.GetRequestBody(), body.get())) {
    log::Error("[req] - ShareData", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid);
  }
  auto req = g_share_request.Get();
  rpc::FromProto(*body, req.get());
  HeadersInto(c, &req->openid, &req->mch_id, &req->req_id);
  const bool coin = req->replace_coin == 1;
  if (coin) ReplaceAll(req->func, "coin", "money");
  auto reply = g_share_reply.Get();
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.ShareData(rc, *req, reply.get());
  if (err) co_return AnswerError(c, err);
  if (coin) ReplaceAll(reply->func, "money", "coin");
  c.JSON(200, Envelope(0, "ok", ShareDataJSON(*reply)));
}

asio::awaitable<void> HandlerReport(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  auto body = g_report_body.Get();
  if (errs::Error err = DecodeMessage(c.GetRequestBody(), body.get())) {
    log::Error("[req] - report", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid);
  }
  auto req = g_report_request.Get();
  rpc::FromProto(*body, req.get());
  if (req->replace_coin == 1) ReplaceAll(req->func, "coin", "money");
  HeadersInto(c, &req->openid, &req->mch_id, &req->req_id);
  auto reply = g_report_reply.Get();
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.Report(rc, *req, reply.get());
  if (err) co_return AnswerError(c, err);
  if (reply->status != 0) co_return c.JSON(200, Envelope(reply->status, reply->msg));
  LimitView v{.share_limit = reply->shared,
              .share_a_limit = reply->shared_award,
              .ad_limit = reply->ad,
              .ad_a_limit = reply->ad_award,
              .fusc = reply->fission_user_share_count,
              .use_limit = reply->times,
              .awards = &reply->prop};
  c.JSON(200, Envelope(reply->status, reply->msg, LimitJSON(v)));
}

asio::awaitable<void> HandlerFission(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  FissionBody req;
  if (errs::Error err = DecodeFission(c.GetRequestBody(), &req)) {
    log::Error("[req] - Fission", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid, 400);
  }
  if (req.ReplaceCoin == 1) ReplaceAll(req.func, "coin", "money");
  HeadersInto(c, &req.openid, &req.mch_id, &req.req_id);
  ops::FissionReply reply;
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.Fission(rc, req, &reply);
  if (err) co_return AnswerError(c, err);
  c.JSON(200, Envelope(reply.status, reply.msg));
}

}  // namespace

void RegisterShareRoutes(Router& r, ops::Service& svc) {
  r.GET("/share/v2/limit", [&svc](Context& c) { return HandlerLimit(c, svc); });
  r.POST("/share/v2/share", [&svc](Context& c) { return HandlerShareData(c, svc); });
  r.POST("/share/v2/report", [&svc](Context& c) { return HandlerReport(c, svc); });
  r.POST("/share/v2/fission", [&svc](Context& c) { return HandlerFission(c, svc); });
}

namespace {
std::atomic<int64_t> g_scrapes_in_flight{0};
std::atomic<uint64_t> g_scrapes_200{0};
}  // namespace

void RegisterMetricRoute(Router& r) {
  r.GET("/metric", [](Context& c) -> asio::awaitable<void> {
    ++g_scrapes_in_flight;
    std::string text = metrics::Exposition();
    text +=
        "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"
        "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
        "promhttp_metric_handler_requests_in_flight " +
        std::to_string(g_scrapes_in_flight.load()) +
        "\n"
        "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"
        "# TYPE promhttp_metric_handler_requests_total counter\n"
        "promhttp_metric_handler_requests_total{code=\"200\"} " +
        std::to_string(g_scrapes_200.load()) + "\n";
    c.Write(200, metrics::kContentType, std::move(text));
    --g_scrapes_in_flight;
    ++g_scrapes_200;
    co_return;
  });
}

}  // namespace share::http
