// The four handlers of "/share/v2": decode, await the operation, answer in the envelope. They
// run on the request's shard from the decoded body to the answer; the operation's waits are the
// coroutine's, never the shard's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log.h"
#include "base/utils.h"
#include "http/bodies.h"
#include "http/http.h"
#include "metrics/metrics.h"
#include "ops/ops.h"
#include "record/fields.h"
#include "record/json.h"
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

RecordPool<pb::ArgLimit> g_arg_limit;
RecordPool<pb::LimitInfo> g_limit_info;
RecordPool<pb::ArgShare> g_arg_share;
RecordPool<ops::RespShareData> g_share_data;
RecordPool<pb::ArgReport> g_arg_report;
RecordPool<pb::ReplyReport> g_reply_report;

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
  const google::protobuf::Map<std::string, int64_t>* awards = nullptr;
  const google::protobuf::Map<std::string, pb::Items>* fsc = nullptr;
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
    std::map<std::string, int64_t> sorted(v.awards->begin(), v.awards->end());
    out += '{';
    for (const auto& [k, n] : sorted) {
      AppendKey(out, k);
      out += std::to_string(n) + ",";
    }
    out.back() = '}';
  }
  if (v.fsc && !v.fsc->empty()) {
    std::map<std::string, const pb::Items*> sorted;
    for (const auto& [k, items] : *v.fsc) sorted[Respelled(k, v.coin)] = &items;
    out += ",\"fs_limit\":{";
    for (const auto& [k, items] : sorted) {
      AppendKey(out, k);
      out += "{\"item\":[";
      for (int i = 0; i < items->item_size(); ++i) out += (i ? "," : "") + std::to_string(items->item(i));
      out += "]},";
    }
    out.back() = '}';
  }
  out += '}';
  return out;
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
  auto arg = g_arg_limit.Get();
  auto reply = g_limit_info.Get();
  HeadersInto(c, arg->mutable_openid(), arg->mutable_mch_id(), arg->mutable_req_id());
  arg->set_app_type(c.Query("app_type"));
  arg->set_platform(utils::Atoi(c.Query("platform"), 0));
  arg->set_vipvalue(utils::Atoi(c.Query("vipvalue"), 0));
  const bool coin = c.Query("replace_coin") == "1";
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.GetLimit(rc, *arg, reply.get());
  if (err) co_return AnswerError(c, err);
  LimitView v{.share_limit = reply->shared(),
              .share_a_limit = reply->shared_award(),
              .ad_limit = reply->ad(),
              .ad_a_limit = reply->ad_award(),
              .ad_show_all = reply->ad_show_limit(),
              .share_show_all = reply->share_show_limit(),
              .fusc = reply->fission_user_share_count(),
              .fsc = &reply->fsc(),
              .coin = coin};
  c.JSON(200, Envelope(0, "ok", LimitJSON(v)));
}

asio::awaitable<void> HandlerShareData(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  auto arg = g_arg_share.Get();
  if (errs::Error err = DecodeMessage(c.GetRequestBody(), arg.get())) {
    log::Error("[req] - ShareData", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid);
  }
  HeadersInto(c, arg->mutable_openid(), arg->mutable_mch_id(), arg->mutable_req_id());
  const bool coin = arg->replace_coin() == 1;
  if (coin) ReplaceAll(*arg->mutable_func(), "coin", "money");
  auto reply = g_share_data.Get();
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.ShareData(rc, *arg, reply.get());
  if (err) co_return AnswerError(c, err);
  if (coin) ReplaceAll(reply->Func, "money", "coin");
  c.JSON(200, Envelope(0, "ok", ops::ToJSON(*reply)));
}

asio::awaitable<void> HandlerReport(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  auto arg = g_arg_report.Get();
  if (errs::Error err = DecodeMessage(c.GetRequestBody(), arg.get())) {
    log::Error("[req] - report", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid);
  }
  if (arg->replace_coin() == 1) ReplaceAll(*arg->mutable_func(), "coin", "money");
  HeadersInto(c, arg->mutable_openid(), arg->mutable_mch_id(), arg->mutable_req_id());
  auto reply = g_reply_report.Get();
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.Report(rc, *arg, reply.get());
  if (err) co_return AnswerError(c, err);
  if (reply->status() != 0) co_return c.JSON(200, Envelope(reply->status(), reply->msg()));
  LimitView v{.share_limit = reply->shared(),
              .share_a_limit = reply->shared_award(),
              .ad_limit = reply->ad(),
              .ad_a_limit = reply->ad_award(),
              .fusc = reply->fission_user_share_count(),
              .use_limit = reply->times(),
              .awards = &reply->prop()};
  c.JSON(200, Envelope(reply->status(), reply->msg(), LimitJSON(v)));
}

asio::awaitable<void> HandlerFission(Context& c, ops::Service& svc) {
  metrics::TaskGuard task;
  ReqFission req;
  if (errs::Error err = record::Decode(c.GetRequestBody(), req)) {
    log::Error("[req] - Fission", "req_id", c.Header(kHeaderReqID), "error", err, "body", c.GetRequestBody());
    co_return AnswerError(c, errs::ParamInvalid, 400);
  }
  if (req.ReplaceCoin == 1) ReplaceAll(req.Func, "coin", "money");
  pb::ArgFission arg;
  HeadersInto(c, arg.mutable_openid(), arg.mutable_mch_id(), arg.mutable_req_id());
  arg.set_userprop(std::to_string(req.Userprop));
  arg.set_userid(std::to_string(req.Userid));
  arg.set_fromuserid(std::to_string(req.Fromuserid));
  arg.set_gcount(std::to_string(req.Gcount));
  arg.set_vvalue(std::to_string(req.Vvalue));
  arg.set_fromuserprop(std::to_string(req.Fromuserprop));
  arg.set_fromgcount(std::to_string(req.Fromgcount));
  arg.set_fromvvalue(std::to_string(req.Fromvvalue));
  arg.set_region(std::to_string(req.Region));
  arg.set_gameid(std::to_string(req.Gameid));
  arg.set_roomid(std::to_string(req.Roomid));
  arg.set_fromsharetime(std::to_string(req.Fromsharetime));
  arg.set_materialid(std::to_string(req.Materialid));
  arg.set_wxopenid(req.Wxopenid);
  arg.set_source(req.Source);
  arg.set_fromopenid(req.Fromopenid);
  arg.set_fromusersource(req.Fromusersource);
  arg.set_appid(req.Appid);
  arg.set_channelid(req.Channelid);
  arg.set_fromappid(req.Fromappid);
  arg.set_fromchannelid(req.Fromchannelid);
  arg.set_apptype(req.Apptype);
  arg.set_func(req.Func);
  arg.set_devicecode(req.Devicecode);
  arg.set_material(req.Material);
  arg.set_unionid(req.Unionid);
  arg.set_fromunionid(req.Fromunionid);
  arg.set_uselimit(req.Uselimit);
  arg.set_method(req.Method);
  arg.set_product_id(req.ProductId);
  arg.set_platformid(req.Platformid);
  pb::ResponseCommonStatus reply;
  const ops::RequestContext rc = ContextOf(c);
  errs::Error err = co_await svc.Fission(rc, arg, &reply);
  if (err) co_return AnswerError(c, err);
  c.JSON(200, Envelope(reply.status(), reply.msg()));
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
