// The two front doors as a client sees them: norvane through the registry, HTTP with signatures.
#include <arpa/inet.h>

#include <atomic>
#include <cctype>
#include <iostream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <google/protobuf/util/json_util.h>
#include <openssl/evp.h>

#include "load.h"
#include "proto/api.pb.h"

namespace shareload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// These names become the method part of the RPC call, so they have to match the service's own
// spelling. The "?" is reached only by a value outside the enum.
const char* OpName(Op op) {
  switch (op) {
    case Op::Share: return "ShareData";
    case Op::Report: return "Report";
    case Op::Fission: return "Fission";
    case Op::Limit: return "GetLimit";
  }
  return "?";
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

std::pair<std::string, uint16_t> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return {addr, 0};
  try {
    size_t used = 0;
    unsigned long p = std::stoul(addr.substr(colon + 1), &used);
    if (used != addr.size() - colon - 1 || p == 0 || p > 65535) return {addr, 0};
    return {addr.substr(0, colon), static_cast<uint16_t>(p)};
  } catch (...) {
    return {addr, 0};
  }
}

// Returns 32 lower-case hex digits, the high half of each byte first, so the byte 0x4F becomes
// "4f".
std::string Md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

namespace {

std::string OpenID(uint64_t player) { return std::to_string(player); }

// Percent-encodes all but the unreserved characters of a query value.
std::string QueryEscape(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because std::isalnum must not get a negative value, and
  // because ch >> 4 has to stay within 0 to 15 to index the digits. A space, 0x20, becomes "%20".
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += {'%', hex[ch >> 4], hex[ch & 15]};
    }
  }
  return out;
}

// Used by the RPC door only. Over HTTP the same request is spread over the query and the headers.
pb::ArgLimit LimitArg(const Settings& s, const Request& r) {
  pb::ArgLimit a;
  a.set_openid(OpenID(r.player));
  a.set_mch_id(r.mch);
  a.set_req_id(r.req_id);
  a.set_app_type(s.app_type);
  a.set_platform(s.platform);
  return a;
}

pb::ArgShare ShareArg(const Settings& s, const Request& r) {
  pb::ArgShare a;
  a.set_openid(OpenID(r.player));
  a.set_mch_id(r.mch);
  a.set_req_id(r.req_id);
  a.set_app_type(s.app_type);
  a.set_func(s.func);
  a.set_app_id(s.app_id);
  a.set_channel_id(s.channel_id);
  a.set_platform(s.platform);
  return a;
}

// An advert watched to the end: the one report the service always counts (in "ad", the
// player's lifetime advert total), so that what was answered can be checked against MySQL.
pb::ArgReport ReportArg(const Settings& s, const Request& r) {
  pb::ArgReport a;
  a.set_openid(OpenID(r.player));
  a.set_mch_id(r.mch);
  a.set_req_id(r.req_id);
  a.set_app_id(s.app_id);
  a.set_channel_id(s.channel_id);
  a.set_platform(s.platform);
  a.set_app_type(s.app_type);
  a.set_func(s.func);
  a.set_type("ad");
  a.set_result(1);
  // The request id also serves as the report's uuid, so each report is as unique as its request
  // id.
  a.set_uuid(r.req_id);
  return a;
}

// The new user is the one making the call, so openid and userid are theirs. The player who brought
// them in goes into the from fields.
pb::ArgFission FissionArg(const Settings& s, const Request& r) {
  pb::ArgFission a;
  a.set_openid(OpenID(r.new_user));
  a.set_mch_id(r.mch);
  a.set_req_id(r.req_id);
  a.set_userid(std::to_string(r.new_user));
  a.set_fromuserid(std::to_string(r.player));
  a.set_fromopenid(OpenID(r.player));
  a.set_userprop("0");
  a.set_appid(s.app_id);
  a.set_channelid(s.channel_id);
  a.set_apptype(s.app_type);
  a.set_func(s.func);
  a.set_platformid(s.platform);
  return a;
}

// The fission route takes its own record with numbers as numbers.
std::string FissionBody(const Settings& s, const Request& r) {
  json::object o;
  o["appid"] = s.app_id;
  o["channelid"] = s.channel_id;
  o["product_id"] = 0;
  o["userprop"] = 0;
  o["userid"] = r.new_user;
  o["fromuserid"] = r.player;
  o["fromopenid"] = OpenID(r.player);
  o["func"] = s.func;
  o["apptype"] = s.app_type;
  o["wxopenid"] = "";
  o["unionid"] = "";
  o["fromunionid"] = "";
  o["uselimit"] = 0;
  o["method"] = 0;
  o["platformid"] = s.platform;
  o["replace_coin"] = 0;
  return json::serialize(o);
}

std::string ProtoJson(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions opt;
  // Keeps names such as mch_id as they are in the .proto file. By default the printer would turn
  // them into mchId.
  opt.preserve_proto_field_names = true;
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(m, &out, opt);
  return out;
}

// Builds the outcome of a call that got a reply. Only status 0 counts as success: Status(3,
// "full") gives an answered but failed outcome with the error "status 3: full".
Outcome Status(int64_t status, const std::string& msg) {
  Outcome o;
  o.answered = true;
  o.ok = status == 0;
  if (!o.ok) o.error = "status " + std::to_string(status) + ": " + msg;
  return o;
}

// A registry decorator: Nacos answers and change lists stripped of non-loopback instances.
class LoopbackRegistry final : public norvane::Registry {
 public:
  explicit LoopbackRegistry(std::shared_ptr<norvane::Registry> inner) : inner_(std::move(inner)) {}
  norvane::Error Deregister(const norvane::ServiceInfo& info) override { return inner_->Deregister(info); }
  std::optional<norvane::ServiceInfo> GetService(const std::string& name, const std::string& addr) override {
    auto s = inner_->GetService(name, addr);
    // An instance on another host looks to the caller just like one that does not exist.
    if (s && !Loopback(*s)) return std::nullopt;
    return s;
  }
  norvane::ServiceListPtr GetServices(const std::string& name) override { return keep(inner_->GetServices(name)); }
  // What the inner registry has at hand, so that a call need not go to the blocking pool for it.
  std::optional<norvane::ServiceListPtr> GetServicesNow(const std::string& name) override {
    auto all = inner_->GetServicesNow(name);
    // "Nothing at hand" has to stay distinct from an empty list, so it is passed on as it is.
    if (!all) return std::nullopt;
    return keep(*all);
  }
  void OnChange(norvane::ChangeListener listener) override {
    // The inner registry is handed a callback that uses this object, so the callback may run only
    // while this object is alive.
    inner_->OnChange([this, listener](const std::vector<norvane::ServiceChanged>& changes) {
      // The notice is const, so a copy is filtered. A change whose instances are all removed is
      // still delivered, with an empty list, and so the listener can drop what it held before.
      std::vector<norvane::ServiceChanged> kept = changes;
      for (auto& c : kept) {
        std::erase_if(c.Changed.Value, [this](const norvane::ServiceInfo& s) { return !Loopback(s); });
      }
      listener(kept);
    });
  }
  void Range(const std::function<bool(const norvane::ServiceInfo&)>& visit) override {
    inner_->Range([&](const norvane::ServiceInfo& s) { return Loopback(s) ? visit(s) : true; });
  }
  norvane::Error Register(const norvane::ServiceInfo& info) override { return inner_->Register(info); }
  void Stop() override { inner_->Stop(); }

 private:
  // Prints the warning for the first rejected instance only. The atomic exchange lets a single
  // caller see false, even when lookups and change notices run on several threads.
  bool Loopback(const norvane::ServiceInfo& s) {
    if (IsLoopbackHost(SplitHostPort(s.Addr).first)) return true;
    if (!warned_.exchange(true)) {
      std::cerr << "shareload: ignoring instance " << s.Addr << " of " << s.Name
                << " (not a loopback address; start the service with SHARE_RPC_HOST=127.0.0.1)\n";
    }
    return false;
  }
  // Fills a new list and leaves the inner registry's own list as it was, since others may share
  // it.
  norvane::ServiceListPtr keep(const norvane::ServiceListPtr& all) {
    auto kept = std::make_shared<norvane::ServiceList>();
    for (const auto& s : *all) {
      if (Loopback(s)) kept->push_back(s);
    }
    return kept;
  }
  std::shared_ptr<norvane::Registry> inner_;
  std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<norvane::Registry> LoopbackOnly(std::shared_ptr<norvane::Registry> inner) {
  return std::make_shared<LoopbackRegistry>(std::move(inner));
}

RpcDoor::RpcDoor(const Settings& s, std::shared_ptr<norvane::Registry> registry) : s_(s) {
  client_ = std::make_unique<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(std::move(registry))}));
}

RpcDoor::~RpcDoor() { client_->Close(); }

// Makes one call with a time limit of timeout_ms. Report and Fission replies carry a status that
// decides success, whereas for ShareData and GetLimit a reply without an error is success in
// itself.
Outcome RpcDoor::Do(const Request& r) {
  auto ctx = norvane::CallContext::WithTimeout(std::chrono::milliseconds(s_.timeout_ms));
  const std::string method = s_.service + "." + OpName(r.op);
  norvane::Error err;
  Outcome o;
  switch (r.op) {
    case Op::Share: {
      pb::ShareData reply;
      err = client_->Call(ctx, method, ShareArg(s_, r), &reply);
      if (!err) o = Status(0, "");
      break;
    }
    case Op::Report: {
      pb::ReplyReport reply;
      err = client_->Call(ctx, method, ReportArg(s_, r), &reply);
      if (!err) o = Status(reply.status(), reply.msg());
      break;
    }
    case Op::Fission: {
      pb::ResponseCommonStatus reply;
      err = client_->Call(ctx, method, FissionArg(s_, r), &reply);
      if (!err) o = Status(reply.status(), reply.msg());
      break;
    }
    case Op::Limit: {
      pb::LimitInfo reply;
      err = client_->Call(ctx, method, LimitArg(s_, r), &reply);
      if (!err) o = Status(0, "");
      break;
    }
  }
  if (err) {
    o = Outcome{};
    // A method error (status 2) is the server's answer; anything else may or may not have run.
    o.answered = err.IsUserLevel();
    o.error = "rpc: " + err.Text();
  }
  return o;
}

// One keep-alive connection, used for one request at a time. The socket is declared after the
// io_context because it is built from it and has to be destroyed first.
struct HttpConn::Impl {
  // Held by reference, so the Settings must outlive the connection.
  const Settings& s;
  std::string host;
  uint16_t port;
  asio::io_context ioc;
  tcp::socket sock{ioc};
  // Kept between requests because a read may take in more bytes than the current response needs.
  // It has to be cleared whenever the connection changes.
  beast::flat_buffer buf;

  Impl(const Settings& st, std::string h, uint16_t p) : s(st), host(std::move(h)), port(p) {}

  // Runs one asynchronous step until it completes or the request's deadline passes; a step
  // still pending then is cancelled by closing the socket. Blocking calls with socket time-outs
  // would not do: the sync read retries a timed-out receive without end.
  template <class Start>
  boost::system::error_code Step(Clock::time_point deadline, Start start) {
    bool done = false;
    boost::system::error_code result;
    // The defaulted size lets one handler serve both a connect, which reports only an error, and a
    // read or write, which also reports a byte count.
    start([&](boost::system::error_code ec, std::size_t = 0) {
      result = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and without a restart run_for would return
    // at once and look like a time-out.
    ioc.restart();
    auto now = Clock::now();
    if (deadline > now) ioc.run_for(deadline - now);
    if (!done) {
      boost::system::error_code ignored;
      sock.close(ignored);
      ioc.restart();
      // The pending handler refers to done and result on this stack frame, and the operation uses
      // the caller's request or response, so it has to finish before this function returns.
      ioc.run();  // the cancelled handler
      return asio::error::timed_out;
    }
    return result;
  }

  bool Connect(Clock::time_point deadline, std::string& why) {
    boost::system::error_code ec;
    sock.close(ec);
    buf.clear();
    // make_address only parses numeric addresses and looks no names up, hence the translation of
    // localhost.
    auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    ec = Step(deadline, [&](auto&& h) { sock.async_connect(tcp::endpoint(addr, port), h); });
    if (ec) {
      why = "connect: " + ec.message();
      // A closed socket is how the next Do knows that it has to dial again.
      sock.close(ec);
      return false;
    }
    // Sends small requests at once; otherwise Nagle's algorithm could hold them back and add to
    // the measured time.
    sock.set_option(tcp::no_delay(true), ec);
    return true;
  }

  // A single deadline covers the dial, the write, a possible second dial and the read, so a
  // request that needs several steps still gets timeout_ms in total.
  Outcome Do(const Request& r) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.timeout_ms);
    Outcome o;
    if (!sock.is_open()) {
      if (std::string why; !Connect(deadline, why)) {
        o.error = "http " + why;
        return o;
      }
    }
    http::request<http::string_body> req;
    req.method(http::verb::post);
    // For a fission the caller is the new user, as in FissionArg. The same value goes into the
    // X-OPENID header and into the signature, and the two must agree.
    const std::string openid = std::to_string(r.op == Op::Fission ? r.new_user : r.player);
    switch (r.op) {
      case Op::Share:
        req.target("/share/v2/share");
        req.body() = ProtoJson(ShareArg(s, r));
        break;
      case Op::Report:
        req.target("/share/v2/report");
        req.body() = ProtoJson(ReportArg(s, r));
        break;
      case Op::Fission:
        req.target("/share/v2/fission");
        req.body() = FissionBody(s, r);
        break;
      case Op::Limit:
        // The limits route reads its arguments from the query.
        req.method(http::verb::get);
        req.target("/share/v2/limit?app_type=" + QueryEscape(s.app_type) + "&platform=" + std::to_string(s.platform));
        break;
    }
    req.version(11);
    req.set(http::field::host, host);
    req.set(http::field::content_type, "application/json");
    req.set("X-MCH-ID", r.mch);
    req.set("X-OPENID", openid);
    req.set("X-REQ-ID", r.req_id);
    auto secret = s.secrets.find(r.mch);
    // The order of the parts is fixed: merchant, openid, request id, secret, joined without
    // separators. For "7", "12", "a" and "k" the digest is taken over "712ak".
    req.set("X-SIGN", Md5Hex(r.mch + openid + r.req_id + (secret == s.secrets.end() ? "" : secret->second)));
    req.keep_alive(true);
    // Sets the Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();

    auto ec = Step(deadline, [&](auto&& h) { http::async_write(sock, req, h); });
    // A time-out is not retried, since the shared deadline is already used up.
    if (ec && ec != asio::error::timed_out) {
      // The server may have closed an idle keep-alive connection: dial once more and resend;
      // nothing of this request reached it.
      std::string why;
      if (!Connect(deadline, why)) {
        o.error = "http " + why;
        return o;
      }
      ec = Step(deadline, [&](auto&& h) { http::async_write(sock, req, h); });
    }
    if (ec) return Fail(o, ec == asio::error::timed_out ? "timeout" : "write: " + ec.message());
    http::response<http::string_body> res;
    ec = Step(deadline, [&](auto&& h) { http::async_read(sock, buf, res, h); });
    // A failed read is not followed by a resend: the request has been written by now, the server
    // may have acted on it, and a second copy could count twice.
    if (ec) return Fail(o, ec == asio::error::timed_out ? "timeout" : "read: " + ec.message());
    // When the server announces that it will close the connection, this side closes too, and the
    // next request dials afresh.
    if (!res.keep_alive()) sock.close(ec);
    // Set before the body is examined: a complete HTTP response counts as an answer even if its
    // body is unusable.
    o.answered = true;
    json::error_code jec;
    json::value v = json::parse(res.body(), jec);
    // Bad JSON, a body that is not an object, a missing status and a status that is not an integer
    // all end in the same "no envelope" error.
    const json::object* env = jec ? nullptr : v.if_object();
    const json::value* st = env ? env->if_contains("status") : nullptr;
    if (!st || !st->is_int64()) {
      o.error = "http " + std::to_string(res.result_int()) + ": no envelope";
      return o;
    }
    const json::value* msg = env->if_contains("msg");
    std::string text = msg && msg->is_string() ? std::string(msg->as_string()) : "";
    o = Status(st->as_int64(), text);
    // Puts the HTTP code in front of the envelope's error: code 403 with status 5 and message "no"
    // reads "http 403 status 5: no".
    if (res.result_int() != 200) o.error = "http " + std::to_string(res.result_int()) + " " + o.error;
    return o;
  }

  // Drops the connection along with the buffered bytes. If it stayed open after a time-out, the
  // late reply could be read as the answer to the next request.
  Outcome Fail(Outcome o, const std::string& why) {
    boost::system::error_code ec;
    sock.close(ec);
    buf.clear();
    o.error = "http " + why;
    return o;
  }
};

HttpConn::HttpConn(const Settings& s, std::string host, uint16_t port)
    : impl_(std::make_unique<Impl>(s, std::move(host), port)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
HttpConn::~HttpConn() = default;
Outcome HttpConn::Do(const Request& r) { return impl_->Do(r); }

}  // namespace shareload
