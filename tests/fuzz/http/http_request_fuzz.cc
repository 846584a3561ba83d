// HTTP front door fuzzer: any bytes a client may send are parsed as the server parses them (its
// own parsing step, same limits, the bytes arriving in pieces); a request that parses goes
// through what the handlers read from it: path, query parameters, headers, and the share,
// report and fission bodies. Errors are fine; a crash, a sanitizer report or an unbounded
// allocation is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/bodies.h"
#include "http/server.h"
#include "proto/api.pb.h"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const share::http::ServerOptions opt;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.body_limit(opt.body_limit);
  parser.header_limit(opt.header_limit);
  // Fed as a socket would deliver it, through the server's own parsing: the first byte picks
  // the size of the pieces the rest arrives in.
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  boost::beast::flat_buffer buf;
  boost::beast::error_code ec = bhttp::error::need_more;
  for (size_t off = 1; off < size && ec == bhttp::error::need_more;) {
    const size_t n = std::min(piece, size - off);
    auto space = buf.prepare(n);
    std::memcpy(space.data(), data + off, n);
    buf.commit(n);
    off += n;
    ec = share::http::ParseBuffered(buf, parser);
  }
  if (ec == bhttp::error::need_more) ec = share::http::ParseAtEof(parser);
  if (ec) return 0;
  share::http::Request req = parser.release();
  share::http::Response res;
  share::http::Context c(req, res, "127.0.0.1:1");
  (void)c.Path();
  (void)c.RawQuery();
  for (const char* key : {"app_type", "platform", "vipvalue", "replace_coin", ""}) (void)c.Query(key);
  for (const char* h : {"X-MCH-ID", "X-OPENID", "X-REQ-ID", "X-SIGN", "X-Cors"}) (void)c.Header(h);
  // The body decoder takes a short cut for the common shapes: it must accept, refuse and
  // decode exactly as protobuf's own JSON parser does.
  auto agree = [&](google::protobuf::Message& fast, google::protobuf::Message& slow) {
    bool a = !share::http::DecodeMessage(req.body(), &fast);
    bool b = !share::http::DecodeMessageWithProtobuf(req.body(), &slow);
    if (a != b || (a && fast.SerializeAsString() != slow.SerializeAsString())) __builtin_trap();
  };
  pb::ArgShare share, share2;
  agree(share, share2);
  pb::ArgReport report, report2;
  agree(report, report2);
  share::http::FissionBody fission;
  (void)share::http::DecodeFission(req.body(), &fission);
  return 0;
}
