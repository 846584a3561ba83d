#pragma once
// The frame every share operation runs in (included by the operations' files only): the
// "[req] - <Name>" line on the way in; the "[resp] - <Name>" line on the way out, at error level
// with the error or at info level with the reply; and the error the caller gets. The lines keep
// the fields and order operators know; what differs between the operations is a Frame.
//
//   constexpr detail::Frame kReport{.req = "[req] - Report", .resp = "[resp] - Report", .func = true,
//                                   .request_out = true, .root_cause = true};
//   return framed(kReport, std::source_location::current(), ctx, req, reply, &Service::report);
#include <source_location>
#include <string_view>

#include "base/log.h"
#include "ops/describe.h"
#include "ops/ops.h"

namespace share::ops {

namespace detail {

struct Frame {
  std::string_view req;   // "[req] - <Name>"
  std::string_view resp;  // "[resp] - <Name>"
  // Every line carries the request's func tag after its req_id (ShareData, Report).
  bool func = false;
  // The "[resp]" lines carry the request again: "param" beside the error, "param:" beside the
  // reply (Report).
  bool request_out = false;
  // The caller gets the error's root cause (ShareData, Report); otherwise the error as it is.
  bool root_cause = false;
};

// One line of the frame: req_id, the func tag where the frame has it, then `kv`.
template <class Req, class... KV>
void FrameLine(log::Level level, log::Msg msg, const Frame& f, const Req& req, const KV&... kv) {
  if constexpr (requires { req.func; }) {
    if (f.func) return log::Write(level, msg, "req_id", req.req_id, "func", req.func, kv...);
  }
  log::Write(level, msg, "req_id", req.req_id, kv...);
}

}  // namespace detail

// The lines are written with the operation's own place in the code (`where`), as its caller.
// The request and reply are rendered only for a line that is written.
template <class Req, class Reply>
boost::asio::awaitable<errs::Error> Service::framed(const detail::Frame& f, std::source_location where,
                                                    const RequestContext& ctx, const Req& req, Reply* reply,
                                                    Body<Req, Reply> body) {
  detail::FrameLine(log::Level::Info, log::Msg(f.req, where), f, req, "param", req);
  errs::Error err = co_await (this->*body)(ctx, req, reply);
  const log::Msg out(f.resp, where);
  if (err) {
    if (f.request_out) {
      detail::FrameLine(log::Level::Error, out, f, req, "param", req, "error", err);
    } else {
      detail::FrameLine(log::Level::Error, out, f, req, "error", err);
    }
    co_return f.root_cause ? errs::Root(err) : err;
  }
  if (f.request_out) {
    detail::FrameLine(log::Level::Info, out, f, req, "param:", req, "result", *reply);
  } else {
    detail::FrameLine(log::Level::Info, out, f, req, "result", *reply);
  }
  co_return errs::Error{};
}

}  // namespace share::ops
