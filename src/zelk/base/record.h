// The record toolkit: a member table turns a plain struct into a reader over
// both JSON sources, streaming text (positions, "trailing characters") and
// buffered content (no positions, "invalid length n, expected m elements in
// sequence", or "expected fewer elements in array" for content converted from
// a JsonValue; unknown members optionally skipped). A new record reader is a
// short table plus its special rules:
//
//   struct Sample { NonEmptyString id; std::optional<uint32_t> limit;
//                   std::vector<NonEmptyString> tags; SampleMode mode; };
//   enum class SampleMode { kFast, kSafe };
//   constexpr std::string_view kSampleModeNames[] = {"fast", "safe"};
//   constexpr std::span<const std::string_view> json_enum_names(SampleMode) { return kSampleModeNames; }
//
//   const RecordSpec<Sample>& json_record_spec(const Sample*) {
//     static const RecordSpec<Sample> spec("struct Sample", {
//         required<&Sample::id>("id"),
//         optional<&Sample::limit>("limit"),      // absent or null: none
//         defaulted<&Sample::tags>("tags"),       // absent: empty; may be left off the array form's end
//         required<&Sample::mode>("mode"),        // enumeration by name or {"name": null}
//     });
//     return spec;
//   }
//   ...  ReadResult<Sample> s = read_json<Sample>(reader);   // or read_json<Sample>(content)
//
// Member value classes come from the member's C++ type (DefaultCodec below);
// a member with its own rule names a codec: required<&R::n, CountCodec>("n").
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/text_values.h"

namespace zelk::base {

// An index 0..N-1; above: "invalid value: integer `n`, expected variant index 0 <= i < N".
ReadResult<size_t> match_index(uint64_t index, size_t count);

// The enumeration rule over text: "name" or {"name": null}; returns the index.
ReadResult<size_t> read_enum_index(JsonReader& reader, std::span<const std::string_view> names);
// The enumeration rule over content: "name", {"name": null} or {"name": {}}.
ReadResult<size_t> read_enum_index(const JsonContent& content, std::span<const std::string_view> names);

// Codecs, one per value class. A codec has `using Value`, `static ReadResult<Value> read(JsonReader&)` and
// `static ReadResult<Value> read(const JsonContent&)`. A codec of large values
// (records, lists) may also have `static ReadResult<void> read_into(JsonReader&,
// Value&)`, which reads over a default value in place instead of moving a
// finished one into its member.

template <class C>
concept InPlaceCodec = requires(JsonReader& r, typename C::Value& v) {
  { C::read_into(r, v) } -> std::same_as<ReadResult<void>>;
};

// Reads a value of codec C over `out`, in place when the codec can.
template <class C>
ReadResult<void> read_codec_into(JsonReader& r, typename C::Value& out) {
  if constexpr (InPlaceCodec<C>) {
    return C::read_into(r, out);
  } else {
    auto v = C::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
}

struct TextCodec {  // "a string"; the empty text included
  using Value = std::string;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
};
struct NonEmptyCodec {  // "string must be non-empty"
  using Value = NonEmptyString;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
  static ReadResult<void> read_into(JsonReader& r, Value& out);
};
struct DateTimeCodec {  // "datetime must be non-empty"
  using Value = DateTimeString;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
  static ReadResult<void> read_into(JsonReader& r, Value& out);
};
struct BoolCodec {  // "a boolean"
  using Value = bool;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
};

// Integers of one width; the expecting text is the width's name.
ReadResult<uint64_t> read_unsigned(JsonReader& r, uint64_t max, std::string_view expecting);
ReadResult<uint64_t> read_unsigned(const JsonContent& c, uint64_t max, std::string_view expecting);
ReadResult<int64_t> read_signed(JsonReader& r, int64_t min, int64_t max, std::string_view expecting);
ReadResult<int64_t> read_signed(const JsonContent& c, int64_t min, int64_t max, std::string_view expecting);

template <class Int>
constexpr std::string_view integer_width_name() {
  if constexpr (std::is_same_v<Int, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, int64_t>) return "i64";
  else if constexpr (std::is_same_v<Int, int32_t>) return "i32";
  else static_assert(sizeof(Int) == 0, "no JSON width name for this integer");
}

template <class Int>
struct IntegerCodec {
  using Value = Int;
  static ReadResult<Value> read(JsonReader& r) { return convert(read_raw(r)); }
  static ReadResult<Value> read(const JsonContent& c) { return convert(read_raw(c)); }

 private:
  template <class Src>
  static auto read_raw(Src& s) {
    if constexpr (std::is_unsigned_v<Int>) {
      return read_unsigned(s, std::numeric_limits<Int>::max(), integer_width_name<Int>());
    } else {
      return read_signed(s, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(),
                         integer_width_name<Int>());
    }
  }
  template <class T>
  static ReadResult<Value> convert(ReadResult<T> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<Int>(*v);
  }
};

// A count: unsigned 64-bit with the expecting text "usize".
struct CountCodec {
  using Value = uint64_t;
  static ReadResult<Value> read(JsonReader& r) { return read_unsigned(r, UINT64_MAX, "usize"); }
  static ReadResult<Value> read(const JsonContent& c) { return read_unsigned(c, UINT64_MAX, "usize"); }
};
// A 64-bit float from any number kind ("f64").
struct F64Codec {
  using Value = double;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
};
// Any number, held as JsonValue holds it ("a finite JSON number").
struct FiniteNumberCodec {
  using Value = JsonNumber;
  static ReadResult<Value> read(JsonReader& r);
  static ReadResult<Value> read(const JsonContent& c);
};
struct JsonValueCodec {
  using Value = JsonValue;
  static ReadResult<Value> read(JsonReader& r) { return deserialize_json_value(r); }
  static ReadResult<Value> read(const JsonContent& c) { return deserialize_json_value(c); }
};

template <JsonEnum E>
struct EnumCodec {
  using Value = E;
  static ReadResult<Value> read(JsonReader& r) { return convert(read_enum_index(r, enum_names<E>())); }
  static ReadResult<Value> read(const JsonContent& c) { return convert(read_enum_index(c, enum_names<E>())); }

 private:
  static ReadResult<Value> convert(ReadResult<size_t> i) {
    if (!i) return std::unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
};

// The optional rule: null is none (in content an absent value is none too).
bool read_null_if_present(JsonReader& r, ReadError& error);
template <class C>
struct OptionalCodec {
  using Value = std::optional<typename C::Value>;
  static ReadResult<Value> read(JsonReader& r) {
    ReadError e;
    if (read_null_if_present(r, e)) {
      if (!e.message.empty()) return std::unexpected(std::move(e));
      return Value{};
    }
    auto v = C::read(r);
    if (!v) return std::unexpected(std::move(v.error()));
    return Value{std::move(*v)};
  }
  static ReadResult<Value> read(const JsonContent& c) {
    if (c.is_null()) return Value{};
    auto v = C::read(c);
    if (!v) return std::unexpected(std::move(v.error()));
    return Value{std::move(*v)};
  }
  static ReadResult<void> read_into(JsonReader& r, Value& out)
    requires InPlaceCodec<C>
  {
    ReadError e;
    if (read_null_if_present(r, e)) {
      if (!e.message.empty()) return std::unexpected(std::move(e));
      out.reset();
      return {};
    }
    out = RecordAccess::make<typename C::Value>();
    return C::read_into(r, *out);
  }
};

// Opening and closing of a list ("a sequence"); the element loop is the caller's.
ReadResult<void> open_list(JsonReader& r);
ReadResult<void> close_list(JsonReader& r, ReadResult<void> elements);

template <class C>
struct ListCodec {
  using Value = std::vector<typename C::Value>;
  static ReadResult<Value> read(JsonReader& r) {
    Value out;
    if (auto ok = read_into(r, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  static ReadResult<void> read_into(JsonReader& r, Value& out) {
    if (auto o = open_list(r); !o) return o;
    out.clear();
    ReadResult<void> elements;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) { elements = std::unexpected(std::move(more.error())); break; }
      if (!*more) break;
      if constexpr (InPlaceCodec<C>) {
        out.push_back(RecordAccess::make<typename C::Value>());
        if (auto v = C::read_into(r, out.back()); !v) { elements = std::move(v); break; }
      } else {
        auto v = C::read(r);
        if (!v) { elements = std::unexpected(std::move(v.error())); break; }
        out.push_back(std::move(*v));
      }
    }
    return close_list(r, std::move(elements));
  }
  static ReadResult<Value> read(const JsonContent& c) {
    if (!c.is_array()) return std::unexpected(content_invalid_type(c, "a sequence"));
    Value out;
    out.reserve(c.as_array().size());
    for (const auto& e : c.as_array()) {
      auto v = C::read(e);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// A JSON map: any keys, the later of repeated keys wins, ordered by key ("a map").
ReadResult<void> open_map(JsonReader& r);
ReadResult<void> close_map(JsonReader& r, ReadResult<void> members);

template <class C>
struct MapCodec {
  using Value = std::map<std::string, typename C::Value>;
  static ReadResult<Value> read(JsonReader& r) {
    if (auto o = open_map(r); !o) return std::unexpected(std::move(o.error()));
    Value out;
    ReadResult<void> members;
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) { members = std::unexpected(std::move(more.error())); break; }
      if (!*more) break;
      auto key = r.read_string();
      if (!key) { members = std::unexpected(std::move(key.error())); break; }
      std::string k(*key);
      if (auto colon = r.member_colon(); !colon) { members = std::unexpected(std::move(colon.error())); break; }
      auto v = C::read(r);
      if (!v) { members = std::unexpected(std::move(v.error())); break; }
      out.insert_or_assign(std::move(k), std::move(*v));
    }
    if (auto c = close_map(r, std::move(members)); !c) return std::unexpected(std::move(c.error()));
    return out;
  }
  static ReadResult<Value> read(const JsonContent& c) {
    if (!c.is_object()) return std::unexpected(content_invalid_type(c, "a map"));
    Value out;
    for (const auto& [k, e] : c.as_object()) {
      auto v = C::read(e);
      if (!v) return std::unexpected(std::move(v.error()));
      out.insert_or_assign(k, std::move(*v));
    }
    return out;
  }
};

enum class Presence { kRequired, kOptional, kDefaulted };
// What a member form does with a name that no member has: refuse it at once
// (listing the names), skip its value, read on and refuse the first such name
// once the whole object has been read (without a list), or keep it with its
// value through RecordOptions::keep.
enum class UnknownMembers { kRefuse, kSkip, kRefuseAfterRead, kKeep };

// One member of a record, type-erased over the record (void*) so the member
// loops are compiled once.
struct MemberDef {
  std::string_view key;
  Presence presence = Presence::kRequired;
  ReadResult<void> (*read_text)(JsonReader&, void*) = nullptr;
  ReadResult<void> (*read_content)(const JsonContent&, void*) = nullptr;
  std::function<void(void*)> set_default;  // kDefaulted only; empty means value-initialise
  std::string_view alias;                  // a second accepted spelling of the key
};

struct RecordOptions {
  UnknownMembers unknown = UnknownMembers::kRefuse;
  // A check run after every member has been read; its error gets the record's position.
  std::function<ReadResult<void>(void*)> finish;
  // kKeep: stores one unknown member (name and value) in the record.
  void (*keep)(void* record, std::string key, JsonValue value) = nullptr;
  // False when only the object form stands for the record.
  bool array_form = true;
};

// The most members one record may have.
inline constexpr size_t kMaxRecordMembers = 128;

struct RecordDef {
  std::string expecting;     // "struct Reference"
  std::string length_text;   // "struct Reference with 7 elements"
  std::string names_text;    // "one of `type`, `uri`, ..."
  std::vector<MemberDef> members;
  RecordOptions options;
  // The members that need a step when absent: required ones and those with a
  // default of their own.
  std::bitset<kMaxRecordMembers> settled_when_absent;
};

// The record rule over text (member form or array form, closing step, position rule).
ReadResult<void> read_record(JsonReader& r, const RecordDef& def, void* record);
// The record rule over content.
ReadResult<void> read_record(const JsonContent& c, const RecordDef& def, void* record);
// The member form of `def` over the members of an object given as a list
// (a tagged union's payload), or its array form over a list of positions
// (positions beyond the members: "expected m elements in sequence").
ReadResult<void> read_record_members(std::span<const JsonContent::Member> members, const RecordDef& def,
                                     void* record);
ReadResult<void> read_record_positions(std::span<const JsonContent> positions, const RecordDef& def,
                                       void* record);

template <class R>
struct Member {
  MemberDef def;
};

template <class R>
class RecordSpec {
 public:
  // `expecting` is the record's expecting text, e.g. "struct Reference" or
  // "struct variant KernelInput::AdmitSandbox".
  RecordSpec(std::string expecting, std::initializer_list<Member<R>> members, RecordOptions options = {}) {
    def_.expecting = std::move(expecting);
    for (const auto& m : members) def_.members.push_back(m.def);
    def_.options = std::move(options);
    for (size_t i = 0; i < def_.members.size() && i < kMaxRecordMembers; ++i) {
      const MemberDef& m = def_.members[i];
      def_.settled_when_absent[i] =
          m.presence == Presence::kRequired || (m.presence == Presence::kDefaulted && m.set_default);
    }
    std::vector<std::string_view> names;
    for (const auto& m : def_.members) names.push_back(m.key);
    def_.names_text = read_messages::name_list(names);
    def_.length_text = read_messages::struct_with_elements(def_.expecting, def_.members.size());
  }

  const RecordDef& def() const { return def_; }

  ReadResult<R> read(JsonReader& r) const {
    R out = RecordAccess::make<R>();
    if (auto ok = read_record(r, def_, &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  ReadResult<R> read(const JsonContent& c) const {
    R out = RecordAccess::make<R>();
    if (auto ok = read_record(c, def_, &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  // A tagged union's payload: the object's members other than the tag, or
  // the positions after the tag.
  ReadResult<R> read_payload_members(std::span<const JsonContent::Member> members) const {
    R out = RecordAccess::make<R>();
    if (auto ok = read_record_members(members, def_, &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
  ReadResult<R> read_payload_positions(std::span<const JsonContent> positions) const {
    R out = RecordAccess::make<R>();
    if (auto ok = read_record_positions(positions, def_, &out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
  }

 private:
  RecordDef def_;
};

// A record R is readable when `json_record_spec(const R*)` (found by ADL)
// returns its RecordSpec.
template <class R>
concept JsonRecord = requires(const R* p) {
  { json_record_spec(p) } -> std::convertible_to<const RecordSpec<R>&>;
};

template <JsonRecord R>
struct RecordCodec {
  using Value = R;
  static ReadResult<Value> read(JsonReader& r) { return json_record_spec(static_cast<const R*>(nullptr)).read(r); }
  // `out` must hold the record's default value: members not given keep it.
  static ReadResult<void> read_into(JsonReader& r, Value& out) {
    return read_record(r, json_record_spec(static_cast<const R*>(nullptr)).def(), &out);
  }
  static ReadResult<Value> read(const JsonContent& c) {
    return json_record_spec(static_cast<const R*>(nullptr)).read(c);
  }
};

// A type with its own reading functions: `static ReadResult<T> read_json(JsonReader&)`
// and `static ReadResult<T> read_json(const JsonContent&)` (tagged unions, special values).
template <class T>
concept JsonSelfReading = requires(JsonReader& r, const JsonContent& c) {
  { T::read_json(r) } -> std::same_as<ReadResult<T>>;
  { T::read_json(c) } -> std::same_as<ReadResult<T>>;
};
template <JsonSelfReading T>
struct SelfCodec {
  using Value = T;
  static ReadResult<Value> read(JsonReader& r) { return T::read_json(r); }
  static ReadResult<Value> read(const JsonContent& c) { return T::read_json(c); }
};

// The codec a member of C++ type T gets unless its table row names another.
template <class T, class = void>
struct DefaultCodecFor;
template <class T>
using DefaultCodec = typename DefaultCodecFor<T>::type;

template <> struct DefaultCodecFor<std::string> { using type = TextCodec; };
template <> struct DefaultCodecFor<NonEmptyString> { using type = NonEmptyCodec; };
template <> struct DefaultCodecFor<DateTimeString> { using type = DateTimeCodec; };
template <> struct DefaultCodecFor<bool> { using type = BoolCodec; };
template <> struct DefaultCodecFor<double> { using type = F64Codec; };
template <> struct DefaultCodecFor<JsonNumber> { using type = FiniteNumberCodec; };
template <> struct DefaultCodecFor<JsonValue> { using type = JsonValueCodec; };
template <class T>
struct DefaultCodecFor<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  using type = IntegerCodec<T>;
};
template <class T>
struct DefaultCodecFor<T, std::enable_if_t<JsonEnum<T>>> { using type = EnumCodec<T>; };
template <class T>
struct DefaultCodecFor<T, std::enable_if_t<JsonRecord<T>>> { using type = RecordCodec<T>; };
template <class T>
struct DefaultCodecFor<T, std::enable_if_t<JsonSelfReading<T>>> { using type = SelfCodec<T>; };
template <class T>
struct DefaultCodecFor<std::optional<T>> { using type = OptionalCodec<DefaultCodec<T>>; };
template <class T>
struct DefaultCodecFor<std::vector<T>> { using type = ListCodec<DefaultCodec<T>>; };
template <class T>
struct DefaultCodecFor<std::map<std::string, T>> { using type = MapCodec<DefaultCodec<T>>; };

// Reads one value of T by its default codec.
template <class T>
ReadResult<T> read_json(JsonReader& r) { return DefaultCodec<T>::read(r); }
template <class T>
ReadResult<T> read_json(const JsonContent& c) { return DefaultCodec<T>::read(c); }
// Reads a whole text holding one T followed by white space only.
template <class T>
ReadResult<T> read_json_text(std::string_view text) {
  return read_whole_text(text, [](JsonReader& r) { return read_json<T>(r); });
}

namespace record_detail {
template <class>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Owner = R;
  using Type = T;
};
template <auto Ptr, class Codec>
MemberDef make_member(std::string_view key, Presence presence) {
  using MP = MemberPointer<decltype(Ptr)>;
  using R = typename MP::Owner;
  static_assert(std::is_same_v<typename Codec::Value, typename MP::Type>, "codec value type differs from member type");
  MemberDef d;
  d.key = key;
  d.presence = presence;
  d.read_text = [](JsonReader& r, void* rec) -> ReadResult<void> {
    return read_codec_into<Codec>(r, static_cast<R*>(rec)->*Ptr);
  };
  d.read_content = [](const JsonContent& c, void* rec) -> ReadResult<void> {
    auto v = Codec::read(c);
    if (!v) return std::unexpected(std::move(v.error()));
    static_cast<R*>(rec)->*Ptr = std::move(*v);
    return {};
  };
  return d;
}
}  // namespace record_detail

template <auto Ptr>
using MemberOwner = typename record_detail::MemberPointer<decltype(Ptr)>::Owner;
template <auto Ptr>
using MemberType = typename record_detail::MemberPointer<decltype(Ptr)>::Type;

// A member that must be given ("missing field `<key>`").
template <auto Ptr, class Codec = DefaultCodec<MemberType<Ptr>>>
Member<MemberOwner<Ptr>> required(std::string_view key, std::string_view alias = {}) {
  auto d = record_detail::make_member<Ptr, Codec>(key, Presence::kRequired);
  d.alias = alias;
  return {std::move(d)};
}
// A std::optional member: absent or null gives none; in the array form its
// position must still be there.
template <auto Ptr, class Codec = DefaultCodec<MemberType<Ptr>>>
Member<MemberOwner<Ptr>> optional(std::string_view key, std::string_view alias = {}) {
  auto d = record_detail::make_member<Ptr, Codec>(key, Presence::kOptional);
  d.alias = alias;
  return {std::move(d)};
}
// A member that takes a default when absent (value-initialised: an empty
// list, false) and may be left off the end of the array form.
template <auto Ptr, class Codec = DefaultCodec<MemberType<Ptr>>>
Member<MemberOwner<Ptr>> defaulted(std::string_view key, std::string_view alias = {}) {
  auto d = record_detail::make_member<Ptr, Codec>(key, Presence::kDefaulted);
  d.alias = alias;
  return {std::move(d)};
}
// As defaulted, with the default value given.
template <auto Ptr, class Codec = DefaultCodec<MemberType<Ptr>>>
Member<MemberOwner<Ptr>> defaulted(std::string_view key, MemberType<Ptr> value) {
  auto d = record_detail::make_member<Ptr, Codec>(key, Presence::kDefaulted);
  d.set_default = [value = std::move(value)](void* rec) { static_cast<MemberOwner<Ptr>*>(rec)->*Ptr = value; };
  return {std::move(d)};
}

// The options of a record whose unknown members are skipped.
inline RecordOptions skip_unknown() { return RecordOptions{UnknownMembers::kSkip, {}}; }

// The kKeep store that puts unknown members into the map member `Ptr` (the
// later of a repeated name wins).
template <auto Ptr>
void keep_in(void* record, std::string key, JsonValue value) {
  (static_cast<MemberOwner<Ptr>*>(record)->*Ptr).insert_or_assign(std::move(key), std::move(value));
}

// A record-level check, typed: record_check<R>([](R& r) -> ReadResult<void> {...}).
template <class R, class F>
std::function<ReadResult<void>(void*)> record_check(F f) {
  return [f = std::move(f)](void* rec) { return f(*static_cast<R*>(rec)); };
}

template <class U>
struct UnionVariant {
  std::string_view name;
  // Reads the payload: the object's members other than the tag (as_object
  // form) or the array's positions after the tag.
  ReadResult<U> (*from_members)(std::span<const JsonContent::Member>);
  ReadResult<U> (*from_positions)(std::span<const JsonContent>);
};

// A variant whose payload is the record P (P has json_record_spec; U is
// constructible from P, e.g. a std::variant holding it).
template <class U, JsonRecord P>
UnionVariant<U> record_variant(std::string_view name) {
  return UnionVariant<U>{
      name,
      [](std::span<const JsonContent::Member> m) -> ReadResult<U> {
        auto p = json_record_spec(static_cast<const P*>(nullptr)).read_payload_members(m);
        if (!p) return std::unexpected(std::move(p.error()));
        return U(std::move(*p));
      },
      [](std::span<const JsonContent> pos) -> ReadResult<U> {
        auto p = json_record_spec(static_cast<const P*>(nullptr)).read_payload_positions(pos);
        if (!p) return std::unexpected(std::move(p.error()));
        return U(std::move(*p));
      }};
}

struct TaggedUnionDef {
  std::string expecting;  // "internally tagged enum KernelInput"
  std::string tag;        // "kind" or "type"
  std::vector<std::string_view> names;
};

// Finds the tag of an internally tagged union in content: its index, and the
// payload (object members other than the tag, or positions after it).
struct TaggedPayload {
  size_t index = 0;
  bool is_object = true;
  std::vector<JsonContent::Member> members;
  std::span<const JsonContent> positions;
};
ReadResult<TaggedPayload> split_tagged(const JsonContent& c, const TaggedUnionDef& def);

template <class U>
class TaggedUnionSpec {
 public:
  TaggedUnionSpec(std::string expecting, std::string tag, std::vector<UnionVariant<U>> variants)
      : variants_(std::move(variants)) {
    def_.expecting = std::move(expecting);
    def_.tag = std::move(tag);
    for (const auto& v : variants_) def_.names.push_back(v.name);
  }
  ReadResult<U> read(const JsonContent& c) const {
    auto split = split_tagged(c, def_);
    if (!split) return std::unexpected(std::move(split.error()));
    const auto& v = variants_[split->index];
    return split->is_object ? v.from_members(split->members) : v.from_positions(split->positions);
  }
  // Over text the union is buffered first; its refusals then carry the
  // enclosing record's position.
  ReadResult<U> read(JsonReader& r) const {
    auto c = read_json_content(r);
    if (!c) return std::unexpected(std::move(c.error()));
    return read(*c);
  }
  const TaggedUnionDef& def() const { return def_; }

 private:
  TaggedUnionDef def_;
  std::vector<UnionVariant<U>> variants_;
};

// Tries each reader in order on the same content; the first success wins, else
// "data did not match any variant of untagged enum <type_name>".
template <class T>
ReadResult<T> read_untagged(const JsonContent& c, std::string_view type_name,
                            std::initializer_list<ReadResult<T> (*)(const JsonContent&)> attempts) {
  for (auto attempt : attempts) {
    if (auto v = attempt(c)) return v;
  }
  return std::unexpected(untagged_mismatch(type_name));
}

}  // namespace zelk::base
