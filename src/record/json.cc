/*
 * Holds the non-template half of the JSON record code: parsing text into a Boost.JSON value,
 * wording errors, matching keys and writing escaped strings. Decoding errors collect in a shared
 * Ctx, whose path names the field being read and whose first error is kept. Parse reports failure
 * through its returned text, where empty means success.
 */
#include "record/json.h"

#include <boost/json/parser.hpp>

namespace share::record::detail {

std::string KindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
    case boost::json::kind::int64: return "number " + std::to_string(v.get_int64());
    case boost::json::kind::uint64: return "number " + std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      char buf[32];
      // The shortest form of a double takes at most 24 characters, so the buffer suffices and the
      // result needs no error check.
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
      return "number " + std::string(buf, r.ptr);
    }
  }
  return "value";
}

namespace {

// Joins the nested keys with dots: parts a and b give a.b, and an empty path gives an empty
// string.
std::string PathText(const Ctx& ctx) {
  std::string p;
  for (auto part : ctx.path) {
    if (!p.empty()) p += '.';
    p += part;
  }
  return p;
}

}  // namespace

// Returns false in every case so that a caller can fail and return in one statement. Only the
// first error is recorded; later ones leave its text alone.
bool Fail(Ctx& ctx, const boost::json::value& v, const std::string& type) {
  if (ctx.error.empty()) {
    ctx.error = "json: cannot unmarshal " + KindText(v) + " into field " + PathText(ctx) + " of type " + type;
  }
  return false;
}

// Counterpart of Fail for an object key that should be a number: the key is text, so it is quoted
// as it stands instead of going through KindText.
bool FailKey(Ctx& ctx, std::string_view key, const std::string& type) {
  if (ctx.error.empty()) {
    ctx.error = "json: cannot unmarshal number " + std::string(key) + " into field " + PathText(ctx) +
                " of type " + type;
  }
  return false;
}

// Folds ASCII letters only; other bytes, including those of multi-byte characters, must match
// exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The parser builds its value in mr without owning it, so mr must outlive whatever still uses that
// memory. On failure v is left untouched.
std::string Parse(std::string_view json, boost::json::value& v, boost::json::monotonic_resource& mr) {
  boost::json::parser p(&mr);
  boost::system::error_code ec;
  size_t n = p.write_some(json.data(), json.size(), ec);
  // Reads json[off], so off must lie inside the text; both callers have ruled out n at the end
  // first.
  auto at = [&](size_t off, std::string_view what) {
    std::string s = "json: invalid character ";
    unsigned char c = static_cast<unsigned char>(json[off]);
    if (c >= 0x20 && c < 0x7f) {
      s += '\'';
      s += static_cast<char>(c);
      s += '\'';
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", c);
      s += buf;
    }
    s += ' ';
    s += what;
    s += " (offset ";
    s += std::to_string(off);
    s += ')';
    return s;
  };
  // write_some stops after one complete value, so leftover input means trailing text: for "1 x"
  // the error points at the x.
  if (!ec && n < json.size()) return at(n, "after top-level value");
  if (ec) {
    if (ec == boost::json::error::incomplete || n >= json.size()) return "unexpected end of JSON input";
    return at(n, "in JSON text: " + ec.message());
  }
  v = p.release();
  return {};
}

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy a run of plain ASCII at once.
      size_t j = i + 1;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      out += '\\';
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\n': out += 'n'; break;
        case '\r': out += 'r'; break;
        case '\t': out += 't'; break;
        case '\b': out += 'b'; break;
        case '\f': out += 'f'; break;
        default:
          out += "u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when it is well-formed UTF-8, else one U+FFFD per bad byte.
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms; 0xc2
    // gives at least 0x80.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first so that a sequence cut off at the end is never read past the
    // string.
    bool good = len > 0 && i + len <= n;
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) good = false;
      // Each following byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac, the euro
      // sign.
      cp = (cp << 6) | (d & 0x3f);
    }
    if (good) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
          (cp >= 0xd800 && cp <= 0xdfff)) {
        good = false;
      }
    }
    if (!good) {
      // Only one byte is skipped, so valid text after a broken sequence survives: e2 82 41 gives
      // two replacements and then A.
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(s.data() + i, len);
    i += len;
  }
  out += '"';
}

// JSON has no literal for these values, so they can only be reported as an error.
errs::Error EncodeError() { return errs::Error::New("json: unsupported value: NaN or infinity"); }

errs::Error DecodeError(std::string text) { return errs::Error::New(std::move(text)); }

}  // namespace share::record::detail
