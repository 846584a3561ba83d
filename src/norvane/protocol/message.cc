/*
 * Encodes and decodes the message header in protobuf wire format. Encoding takes two passes that
 * must agree byte for byte: ByteSize gives the length, which the framing writes ahead of the
 * header, and AppendTo then emits the fields. Parse walks the input with a bounds-checked Reader,
 * fills the known fields and keeps the raw bytes of unknown ones for AppendTo to write back.
 * Copies of a Header share one metadata map until one of them is reset or given another map.
 */
#include "norvane/protocol/message.h"

namespace norvane {
namespace {

const Error& ErrWireFormat() {
  static const Error* const e = new Error{"proto: cannot parse invalid wire-format data"};  // never destroyed: see error.cc
  return *e;
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Seven bits per byte, lowest first, with the top bit set on each byte but the last: 300 becomes
// 0xAC 0x02. Ten bytes are enough for 64 bits.
void PutVarint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

void PutString(std::string& out, char tag, const std::string& s) {
  out.push_back(tag);
  PutVarint(out, s.size());
  out.append(s);
}

// The 2 counts the tag bytes of key and value, which are written even when empty. An entry "a" ->
// "bc" takes 2 + 1 + 1 + 1 + 2 = 7 bytes.
size_t EntrySize(const std::string& k, const std::string& v) {
  return 2 + VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
}

struct Reader {
  const unsigned char* p;
  const unsigned char* end;

  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p >= end) return false;
      unsigned char b = *p++;
      if (shift == 63 && b > 1) return false;  // more than 64 bits
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  // The length is compared with what remains before `p` moves, so a huge length cannot carry it
  // past `end`. The view points into the input and must not outlive it.
  bool Bytes(std::string_view& s) {
    uint64_t n;
    if (!Varint(n) || n > static_cast<uint64_t>(end - p)) return false;
    s = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  // Skips one value of the given wire type; groups are not used by this schema.
  bool Skip(uint32_t wire) {
    uint64_t v;
    std::string_view s;
    switch (wire) {
      case 0: return Varint(v);
      case 1:
        if (end - p < 8) return false;
        p += 8;
        return true;
      case 2: return Bytes(s);
      case 5:
        if (end - p < 4) return false;
        p += 4;
        return true;
      default: return false;
    }
  }
};

}  // namespace

// An absent key and an empty value both give an empty string; MetaIsExist tells them apart.
std::string Header::GetMeta(const std::string& key) const {
  if (!meta_) return {};
  auto it = meta_->find(key);
  return it == meta_->end() ? std::string() : it->second;
}

bool Header::MetaIsExist(const std::string& key) const { return meta_ && meta_->count(key) > 0; }

// Writes into the map in place, so the change also shows in each header that shares it.
void Header::SetMeta(const std::string& key, const std::string& value) {
  if (!meta_) meta_ = std::make_shared<MetaMap>();
  (*meta_)[key] = value;
}

void Header::Reset() {
  service_.clear();
  method_.clear();
  error_.clear();
  // Drops this header's reference instead of clearing the map, which a clone may still hold.
  meta_.reset();
  seq_ = 0;
  type_ = 0;
  status_ = 0;
  unknown_.clear();
}

size_t Header::ByteSize() const {
  size_t n = 0;
  // Field numbers up to 15 fit in a one-byte tag, hence the 1 in each term.
  if (!service_.empty()) n += 1 + VarintSize(service_.size()) + service_.size();
  if (!method_.empty()) n += 1 + VarintSize(method_.size()) + method_.size();
  if (!error_.empty()) n += 1 + VarintSize(error_.size()) + error_.size();
  if (meta_) {
    for (const auto& [k, v] : *meta_) {
      size_t e = EntrySize(k, v);
      n += 1 + VarintSize(e) + e;
    }
  }
  if (seq_) n += 1 + VarintSize(seq_);
  if (type_) n += 1 + VarintSize(type_);
  if (status_) n += 1 + VarintSize(status_);
  return n + unknown_.size();
}

void Header::AppendTo(std::string& out) const {
  if (!service_.empty()) PutString(out, 0x0a, service_);
  if (!method_.empty()) PutString(out, 0x12, method_);
  if (!error_.empty()) PutString(out, 0x1a, error_);
  if (meta_) {
    for (const auto& [k, v] : *meta_) {
      out.push_back(0x22);
      PutVarint(out, EntrySize(k, v));
      PutString(out, 0x0a, k);
      PutString(out, 0x12, v);
    }
  }
  if (seq_) {
    out.push_back(0x28);
    PutVarint(out, seq_);
  }
  if (type_) {
    out.push_back(0x30);
    PutVarint(out, type_);
  }
  if (status_) {
    out.push_back(0x38);
    PutVarint(out, status_);
  }
  out.append(unknown_);
}

Error Header::Parse(std::string_view data) {
  Reset();
  Reader r{reinterpret_cast<const unsigned char*>(data.data()),
           reinterpret_cast<const unsigned char*>(data.data()) + data.size()};
  while (r.p < r.end) {
    const unsigned char* field_start = r.p;
    uint64_t tag;
    // Zero is not a valid field number, and the largest protobuf allows is 2^29 - 1.
    if (!r.Varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
      Reset();
      return ErrWireFormat();
    }
    uint32_t num = static_cast<uint32_t>(tag >> 3);
    uint32_t wire = static_cast<uint32_t>(tag & 7);
    bool ok = true;
    std::string_view s;
    uint64_t v;
    // A known number with an unexpected wire type falls to the last branch and is kept as unknown.
    if (wire == 2 && num >= 1 && num <= 4) {
      ok = r.Bytes(s);
      if (ok) {
        switch (num) {
          case 1: service_.assign(s); break;
          case 2: method_.assign(s); break;
          case 3: error_.assign(s); break;
          case 4: {
            Reader er{reinterpret_cast<const unsigned char*>(s.data()),
                      reinterpret_cast<const unsigned char*>(s.data()) + s.size()};
            std::string key, value;
            while (ok && er.p < er.end) {
              uint64_t etag;
              std::string_view es;
              if (!er.Varint(etag) || (etag >> 3) == 0) {
                ok = false;
              } else if ((etag & 7) == 2 && (etag >> 3) == 1) {
                ok = er.Bytes(es);
                key.assign(es);
              } else if ((etag & 7) == 2 && (etag >> 3) == 2) {
                ok = er.Bytes(es);
                value.assign(es);
              } else {
                // Other fields inside an entry are skipped and not kept, unlike those at the top
                // level.
                ok = er.Skip(etag & 7);
              }
            }
            if (ok) {
              // Reset left `meta_` null, so entries go into a new map and not into one shared with
              // a clone. A repeated key takes the later value.
              if (!meta_) meta_ = std::make_shared<MetaMap>();
              (*meta_)[std::move(key)] = std::move(value);
            }
            break;
          }
        }
      }
    } else if (wire == 0 && num >= 5 && num <= 7) {
      ok = r.Varint(v);
      if (ok) {
        if (num == 5) seq_ = v;
        else if (num == 6) type_ = static_cast<uint32_t>(v);
        else status_ = static_cast<uint32_t>(v);
      }
    } else {
      ok = r.Skip(wire);
      // Copied from the start of the tag, so the field can be written back unchanged.
      if (ok) unknown_.append(reinterpret_cast<const char*>(field_start), r.p - field_start);
    }
    if (!ok) {
      Reset();
      return ErrWireFormat();
    }
  }
  return {};
}

}  // namespace norvane
