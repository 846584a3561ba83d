#pragma once
// Field tables of the stored JSON records. A record describes itself once, next to its
// definition, and record/json.h reads and writes every record the same way from that table:
//
//   struct RangValue { int32_t Min = 0; int32_t Max = 0; };
//   constexpr auto RecordFields(const RangValue*) {
//     return record::Table("RangValue", record::F("min", &RangValue::Min),
//                                       record::F("max", &RangValue::Max));
//   }
//
// The function is found by argument-dependent lookup, so it lives in the record's namespace.
// This header is light on purpose: records include it, while only the code that encodes or
// decodes includes the heavier record/json.h.
#include <cstddef>
#include <string_view>
#include <tuple>

namespace share::record {

// When a field is left out on writing.
enum class Omit : unsigned char {
  Never,  // always written (zero values included)
  Empty,  // left out when false, 0, "", an empty list or map, or an absent optional
};

template <class C, class M>
struct FieldDef {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Omit omit;
};

// One field: its JSON key, the member, and when it is left out on writing.
template <class C, class M>
constexpr FieldDef<C, M> F(std::string_view key, M C::*member, Omit omit = Omit::Never) {
  return FieldDef<C, M>{key, member, omit};
}

template <class... Fs>
struct TableDef {
  std::string_view name;  // the record's name, used in decoding error texts
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

// A record's field table, in the order the keys are written.
template <class... Fs>
constexpr TableDef<Fs...> Table(std::string_view name, Fs... fields) {
  return TableDef<Fs...>{name, std::tuple<Fs...>(fields...)};
}

// A type with a field table.
template <class T>
concept Record = requires(const T* p) { RecordFields(p); };

}  // namespace share::record
