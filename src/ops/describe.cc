// The log forms of the operations' requests and replies (describe.h): one list of fields per
// record, in the order of the RPC message's fields, written out by the writer of each form.
#include "ops/describe.h"

#include <cstdint>
#include <string_view>

namespace share::ops {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU4(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xf];
}

// Code points outside ASCII that protobuf's JSON printer writes as \u escapes: the C1 controls,
// the soft hyphen and the invisible format characters.
bool ProtoEscapes(uint32_t cp) {
  // Settles everything below 0xa0: DEL and the C1 controls are escaped, ASCII is not. Controls
  // below 0x20 also get false here; AppendProtoString tests for them itself.
  if (cp <= 0x9f) return cp >= 0x7f;
  return cp == 0xad || (cp >= 0x600 && cp <= 0x603) || cp == 0x6dd || cp == 0x70f || cp == 0x17b4 ||
         cp == 0x17b5 || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x206a && cp <= 0x206f) || cp == 0xfeff ||
         (cp >= 0xfff9 && cp <= 0xfffb) || (cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 ||
         (cp >= 0xe0020 && cp <= 0xe007f);
}

// Reads the code point at s[i] as protobuf's JSON printer does: `len` bytes read; false for a
// sequence it drops (a stray or bad byte, a sequence cut short, a surrogate, past U+10FFFF).
// It does not refuse overlong forms.
bool ReadCodePoint(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
  // The cast matters where char is signed: a byte such as 0xe2 would be negative and pass for
  // ASCII.
  const auto lead = static_cast<unsigned char>(s[i]);
  // At least one byte is reported as read even on failure, so the caller's loop moves on.
  len = 1;
  int more = 0;
  if (lead <= 0x7f) {
    cp = lead;
    return true;
  }
  // 0x80 to 0xbf only continue a sequence, and 0xf8 and up start none.
  if (lead <= 0xbf || lead >= 0xf8) return false;
  if (lead <= 0xdf) {
    // The mask keeps the lead byte's payload bits; `more` is the number of continuation bytes
    // still due.
    cp = lead & 0x1f;
    more = 1;
  } else if (lead <= 0xef) {
    cp = lead & 0x0f;
    more = 2;
  } else {
    cp = lead & 0x07;
    more = 3;
  }
  // For E2 41 42 the loop stops at 41 with len 2, so the caller goes on at 42 and the letter 41 is
  // dropped as well.
  for (; more > 0; --more) {
    if (i + len >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + len]);
    ++len;  // a bad continuation byte goes with the sequence it broke
    if (b < 0x80 || b > 0xbf) return false;
    // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  // A four-byte sequence can hold more than Unicode allows: F4 90 80 80 decodes to 0x110000 and is
  // refused.
  return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
}

// A JSON string as protobuf's JSON printer writes it.
void AppendProtoString(std::string& out, std::string_view s) {
  out += '"';
  // The step is the length just read, so each `continue` below moves past the whole sequence. A
  // sequence that cannot be read leaves nothing in the output, not even a replacement character.
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    uint32_t cp = 0;
    if (!ReadCodePoint(s, i, cp, len)) continue;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || ProtoEscapes(cp)) {
      if (cp > 0xffff) {
        AppendU4(out, 0xd800 + ((cp - 0x10000) >> 10));
        AppendU4(out, 0xdc00 + ((cp - 0x10000) & 0x3ff));
      } else {
        AppendU4(out, cp);
      }
      continue;
    }
    // The bytes are copied as they came, so visible text outside ASCII, emoji included, stays
    // readable in the log.
    out.append(s.data() + i, len);
  }
  out += '"';
}

// A JSON string as the reply records' JSON is written: quote, backslash and controls escaped,
// every other byte as it is.
void AppendPlainString(std::string& out, std::string_view s) {
  // Works byte by byte without decoding, so the result is valid UTF-8 only if the input is. Angle
  // brackets and DEL pass unescaped, unlike in AppendProtoString.
  out += '"';
  for (char ch : s) {
    // Unsigned, or with a signed char the bytes from 0x80 up would count as below 0x20 and be
    // escaped as controls.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          AppendU4(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// A string in protobuf's text form: C escapes, octal for bytes outside printable ASCII.
void AppendTextString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Multi-byte characters are escaped byte by byte, so text outside ASCII is not readable in
        // this form.
        if (c < 0x20 || c >= 0x7f) {
          out += '\\';
          // Three octal digits each time, so that a digit after the escape is not taken as part of
          // it. 0xe4 gives 3, 4 and 4: \344.
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The writers: each is handed every field of a record in order, as (name, value).

// The RPC message's JSON form: zero values left out, 64-bit numbers quoted.
class ProtoJSON {
 public:
  // The opening brace is written on construction and the closing one by Close, so the fields must
  // come in between. The writer appends to the caller's string, which has to outlive it.
  explicit ProtoJSON(std::string& out) : out_(out) { out_ += '{'; }
  void Close() { out_ += '}'; }

  void operator()(std::string_view name, const std::string& v) {
    // Returning before key() matters: a skipped field then leaves neither a name nor a comma.
    if (v.empty()) return;
    key(name);
    AppendProtoString(out_, v);
  }
  void operator()(std::string_view name, int32_t v) {
    if (v == 0) return;
    key(name);
    out_ += std::to_string(v);
  }
  // map<string, int64>
  void operator()(std::string_view name, const std::map<std::string, int64_t>& m) {
    if (m.empty()) return;
    key(name);
    // The separator doubles as the opening brace: '{' before the first entry, ',' before the
    // others. This relies on the empty map having been turned away above.
    char sep = '{';
    for (const auto& [k, v] : m) {
      out_ += sep;
      sep = ',';
      AppendProtoString(out_, k);
      // Quoted because many JSON readers keep numbers as doubles, exact only up to 2^53. Zero is
      // left out for a field but not inside a map: an entry "a" of 0 is written as "a":"0".
      out_ += ":\"" + std::to_string(v) + '"';
    }
    out_ += '}';
  }
  // map<string, Items>: each value the message {"item": [...]}, {} when it has none.
  void operator()(std::string_view name, const std::map<std::string, std::vector<int32_t>>& m) {
    if (m.empty()) return;
    key(name);
    char sep = '{';
    for (const auto& [k, items] : m) {
      out_ += sep;
      sep = ',';
      AppendProtoString(out_, k);
      out_ += ':';
      // The bracket '[' is written with the first number, so an empty list needs its own path. A
      // map of a to 1, 2 and b to nothing gives {"a":{"item":[1,2]},"b":{}}.
      if (items.empty()) {
        out_ += "{}";
        continue;
      }
      char isep = '[';
      out_ += "{\"item\":";
      for (int32_t n : items) {
        out_ += isep;
        isep = ',';
        out_ += std::to_string(n);
      }
      out_ += "]}";
    }
    out_ += '}';
  }

 private:
  // Puts the comma before each field but the first one written, which need not be the record's
  // first. The name is not escaped, so it must be a plain identifier, as the names in Fields are.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

// A record's JSON with every field.
class PlainJSON {
 public:
  // Tests no value for zero or empty, so every key handed over appears in the line. It takes
  // strings and 32-bit numbers only; a record with a map field would not compile with it.
  explicit PlainJSON(std::string& out) : out_(out) { out_ += '{'; }
  void Close() { out_ += '}'; }
  void operator()(std::string_view name, const std::string& v) {
    key(name);
    AppendPlainString(out_, v);
  }
  void operator()(std::string_view name, int32_t v) {
    key(name);
    out_ += std::to_string(v);
  }

 private:
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    AppendPlainString(out_, name);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

// The message's one-line text form: `name: value` for the fields set, blank-separated.
class ProtoText {
 public:
  explicit ProtoText(std::string& out) : out_(out) {}
  // There is nothing to close in this form; the method exists because Write calls it on each
  // writer.
  void Close() {}
  void operator()(std::string_view name, const std::string& v) {
    if (v.empty()) return;
    key(name);
    AppendTextString(out_, v);
  }
  void operator()(std::string_view name, int32_t v) {
    if (v == 0) return;
    key(name);
    out_ += std::to_string(v);
  }

 private:
  void key(std::string_view name) {
    // Decides on the blank by whether the output is empty, not by a flag. The writer therefore has
    // to start on an empty string, as in LogText, or the first field gets a leading blank.
    if (!out_.empty()) out_ += ' ';
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
};

// ---- The fields of each record, in their message's order ----

template <class V>
void Fields(const LimitRequest& r, V& v) {
  // The order of the calls is the order in the log, and the quoted name is the key a reader
  // searches for. The writer comes by non-const reference because it remembers whether a field was
  // already written.
  v("openid", r.openid);
  v("mch_id", r.mch_id);
  v("app_type", r.app_type);
  v("req_id", r.req_id);
  v("platform", r.platform);
  v("vipvalue", r.vipvalue);
}

// Written through ProtoJSON, so a key missing from the line means zero or empty, and a reply with
// nothing set is just {}.
template <class V>
void Fields(const LimitReply& r, V& v) {
  v("shared", r.shared);
  v("shared_award", r.shared_award);
  v("ad", r.ad);
  v("ad_award", r.ad_award);
  v("ad_show_limit", r.ad_show_limit);
  v("share_show_limit", r.share_show_limit);
  v("fission_user_share_count", r.fission_user_share_count);
  v("times", r.times);
  v("fsc", r.fsc);
}

// The one record written in two forms, ProtoJSON and ProtoText, so a change here shows in both.
// ProtoText has no overload for maps, so a map field added here would not compile.
template <class V>
void Fields(const ShareRequest& r, V& v) {
  v("openid", r.openid);
  v("mch_id", r.mch_id);
  v("app_type", r.app_type);
  v("req_id", r.req_id);
  v("func", r.func);
  v("app_id", r.app_id);
  v("channel_id", r.channel_id);
  v("force_type", r.force_type);
  v("platform", r.platform);
  v("region", r.region);
  v("game_round", r.game_round);
  v("device", r.device);
  v("recharge_level", r.recharge_level);
  v("custom", r.custom);
  v("force_method", r.force_method);
  v("player_level", r.player_level);
  v("client_ip", r.client_ip);
  v("regdate", r.regdate);
  v("level", r.level);
  v("gameid", r.gameid);
  v("roomid", r.roomid);
  v("wxid", r.wxid);
  v("transmitargs", r.transmitargs);
  v("replace_coin", r.replace_coin);
}

// Under the keys of the reply record's JSON.
template <class V>
void Fields(const ShareReply& r, V& v) {
  // Some keys differ from the members they show: material_id goes out as materialid, wx_id as
  // wxid, text as desc and fission_user_share_count as fusc.
  v("type", r.type);
  v("func", r.func);
  v("material", r.material);
  v("materialid", r.material_id);
  v("wxid", r.wx_id);
  v("is_system_share", r.is_system_share);
  v("domain", r.domain);
  v("title", r.title);
  v("url", r.url);
  v("image", r.image);
  v("desc", r.text);
  v("share_limit", r.share_limit);
  v("share_a_limit", r.share_a_limit);
  v("ad_limit", r.ad_limit);
  v("ad_a_limit", r.ad_a_limit);
  v("use_limit", r.use_limit);
  v("ad_show_all", r.ad_show_all);
  v("share_show_all", r.share_show_all);
  v("fusc", r.fission_user_share_count);
  v("uuid", r.uuid);
  v("method", r.method);
  v("transmitargs", r.transmitargs);
  v("needreport", r.needreport);
  v("syncreport", r.syncreport);
}

// Spellings are not shared between records: forcetype and forcemethod here are force_type and
// force_method in ShareRequest, so a log search across both needs both names.
template <class V>
void Fields(const ReportRequest& r, V& v) {
  v("openid", r.openid);
  v("mch_id", r.mch_id);
  v("req_id", r.req_id);
  v("app_id", r.app_id);
  v("channel_id", r.channel_id);
  v("result", r.result);
  v("result_msg", r.result_msg);
  v("platform", r.platform);
  v("uuid", r.uuid);
  v("gcount", r.gcount);
  v("gameid", r.gameid);
  v("roomid", r.roomid);
  v("ts", r.ts);
  v("nonce", r.nonce);
  v("userid", r.userid);
  v("region", r.region);
  v("func", r.func);
  v("type", r.type);
  v("method", r.method);
  v("material", r.material);
  v("materialid", r.materialid);
  v("wxid", r.wxid);
  v("domain", r.domain);
  v("custom", r.custom);
  v("ad_platform", r.ad_platform);
  v("ver", r.ver);
  v("is_system_share", r.is_system_share);
  v("source", r.source);
  v("regdate", r.regdate);
  v("level", r.level);
  v("devicecode", r.devicecode);
  v("forcetype", r.forcetype);
  v("forcemethod", r.forcemethod);
  v("func_prop", r.func_prop);
  v("app_type", r.app_type);
  v("vipvalue", r.vipvalue);
  v("ingame", r.ingame);
  v("roomlevel", r.roomlevel);
  v("inrealgame", r.inrealgame);
  v("replace_coin", r.replace_coin);
}

// Begins like LimitReply, with the same keys in the same order up to times, then goes its own way.
template <class V>
void Fields(const ReportReply& r, V& v) {
  v("shared", r.shared);
  v("shared_award", r.shared_award);
  v("ad", r.ad);
  v("ad_award", r.ad_award);
  v("ad_show_limit", r.ad_show_limit);
  v("share_show_limit", r.share_show_limit);
  v("fission_user_share_count", r.fission_user_share_count);
  v("times", r.times);
  v("status", r.status);
  v("msg", r.msg);
  v("prop", r.prop);
}

// Most keys have no underscore here, such as appid, channelid and apptype, while mch_id, req_id
// and product_id keep theirs.
template <class V>
void Fields(const FissionRequest& r, V& v) {
  v("openid", r.openid);
  v("mch_id", r.mch_id);
  v("req_id", r.req_id);
  v("userprop", r.userprop);
  v("source", r.source);
  v("userid", r.userid);
  v("fromuserid", r.fromuserid);
  v("gcount", r.gcount);
  v("vvalue", r.vvalue);
  v("fromopenid", r.fromopenid);
  v("fromuserprop", r.fromuserprop);
  v("fromusersource", r.fromusersource);
  v("fromgcount", r.fromgcount);
  v("fromvvalue", r.fromvvalue);
  v("fromappid", r.fromappid);
  v("fromchannelid", r.fromchannelid);
  v("region", r.region);
  v("gameid", r.gameid);
  v("roomid", r.roomid);
  v("fromsharetime", r.fromsharetime);
  v("func", r.func);
  v("devicecode", r.devicecode);
  v("material", r.material);
  v("materialid", r.materialid);
  v("action", r.action);
  v("level", r.level);
  v("isnew", r.isnew);
  v("time", r.time);
  v("bought", r.bought);
  v("apptype", r.apptype);
  v("type", r.type);
  v("result", r.result);
  v("appid", r.appid);
  v("channelid", r.channelid);
  v("wxopenid", r.wxopenid);
  v("unionid", r.unionid);
  v("fromunionid", r.fromunionid);
  v("uselimit", r.uselimit);
  v("method", r.method);
  v("product_id", r.product_id);
  v("platformid", r.platformid);
}

template <class V>
void Fields(const FissionReply& r, V& v) {
  v("status", r.status);
  v("msg", r.msg);
}

// The caller names the writer and the record type picks the Fields overload, so a new record needs
// only its field list and a new form only its writer. Output is appended, and what `out` already
// holds stays.
template <class Writer, class T>
void Write(std::string& out, const T& record) {
  Writer w(out);
  Fields(record, w);
  w.Close();
}

}  // namespace

void AppendLogValue(std::string& out, const LimitRequest& v) { Write<ProtoJSON>(out, v); }
void AppendLogValue(std::string& out, const LimitReply& v) { Write<ProtoJSON>(out, v); }
void AppendLogValue(std::string& out, const ShareRequest& v) { Write<ProtoJSON>(out, v); }
// The one reply in plain form: its zero and empty fields are written out, where the other records
// leave them out.
void AppendLogValue(std::string& out, const ShareReply& v) { Write<PlainJSON>(out, v); }
void AppendLogValue(std::string& out, const ReportRequest& v) { Write<ProtoJSON>(out, v); }
void AppendLogValue(std::string& out, const ReportReply& v) { Write<ProtoJSON>(out, v); }
void AppendLogValue(std::string& out, const FissionRequest& v) { Write<ProtoJSON>(out, v); }
void AppendLogValue(std::string& out, const FissionReply& v) { Write<ProtoJSON>(out, v); }

std::string LogText(const ShareRequest& v) {
  // Starts empty, as ProtoText needs. A request with no field set gives an empty text.
  std::string out;
  Write<ProtoText>(out, v);
  return out;
}

}  // namespace share::ops
