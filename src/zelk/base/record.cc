/*
 * Fills records and plain values from JSON, either straight from text through a JsonReader or from
 * JsonContent already held in memory. The two routes walk their input separately but share the
 * decisions: numbers become the same tokens, names go through the same matching, and
 * settle_members ends both object forms. A RecordDef describes the record, and its members write
 * through an untyped pointer as they are met, so a failed read can leave the record partly filled.
 * Over text, a container is entered before its bracket is taken, and its level must be given back
 * exactly once, also after an error. Errors made without a position get one when the enclosing
 * text container is closed.
 */
#include "zelk/base/record.h"

#include <bitset>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "zelk/base/json_tree_parse.h"

namespace zelk::base {

namespace m = read_messages;

namespace {

// Whole numbers up to INT64_MAX are held as signed and larger ones as unsigned, so one value has
// one form whichever way it arrived. 9223372036854775807 becomes signed, and 9223372036854775808
// becomes unsigned.
JsonNumber number_from_token(const JsonNumberToken& n) {
  switch (n.kind) {
    case JsonNumberToken::Kind::kUnsigned:
      return n.u <= static_cast<uint64_t>(INT64_MAX) ? JsonNumber::from_signed(static_cast<int64_t>(n.u))
                                                      : JsonNumber::from_unsigned(n.u);
    case JsonNumberToken::Kind::kNegative: return JsonNumber::from_signed(n.i);
    case JsonNumberToken::Kind::kFloat: return JsonNumber::from_float(n.f);
  }
  return {};
}

// Gives tree_parse::parse the types and steps it needs to build a JsonValue. Containers and texts
// are moved into the tree, so a finished branch is not copied again when its parent takes it.
struct ValueBuilder {
  using Tree = JsonValue;
  using Array = JsonArray;
  using Object = JsonObject;
  Tree null() { return JsonValue(); }
  Tree boolean(bool v) { return JsonValue(v); }
  Tree number(const JsonNumberToken& n) { return JsonValue(number_from_token(n)); }
  Tree string(std::string_view s) { return JsonValue(std::string(s)); }
  Array begin_array() { return {}; }
  void push(Array& a, Tree t) { a.push_back(std::move(t)); }
  Tree end_array(Array a) { return JsonValue(std::move(a)); }
  Object begin_object() { return {}; }
  // A repeated key takes the later value: {"a":1,"a":2} ends as a = 2. Records differ here, as
  // they refuse a repeated member.
  void put(Object& o, std::string k, Tree t) { o.insert_or_assign(std::move(k), std::move(t)); }
  Tree end_object(Object o) { return JsonValue(std::move(o)); }
};

// Converts a whole tree by calling itself for each element. Containers are built in locals and
// `out` is assigned only on success, so a failure deep inside leaves the caller's value untouched.
bool content_to_value(const JsonContent& c, JsonValue& out) {
  switch (c.kind()) {
    case JsonContent::Kind::kNull: out = JsonValue(); return true;
    case JsonContent::Kind::kBool: out = JsonValue(c.as_bool()); return true;
    case JsonContent::Kind::kUnsigned:
      // Goes through the token so that the split between signed and unsigned is the same as for
      // numbers read from text.
      out = JsonValue(number_from_token({JsonNumberToken::Kind::kUnsigned, c.as_unsigned()}));
      return true;
    case JsonContent::Kind::kSigned: out = JsonValue(c.as_signed()); return true;
    case JsonContent::Kind::kFloat:
      // Content in memory can hold an infinite or NaN float, which JSON cannot express. One such
      // float at any depth refuses the whole tree.
      if (!std::isfinite(c.as_float())) return false;
      out = JsonValue(c.as_float());
      return true;
    case JsonContent::Kind::kString: out = JsonValue(c.as_string()); return true;
    case JsonContent::Kind::kArray: {
      JsonArray a;
      a.reserve(c.as_array().size());
      for (const auto& e : c.as_array()) {
        JsonValue v;
        if (!content_to_value(e, v)) return false;
        a.push_back(std::move(v));
      }
      out = JsonValue(std::move(a));
      return true;
    }
    case JsonContent::Kind::kObject: {
      JsonObject o;
      for (const auto& [k, e] : c.as_object()) {
        JsonValue v;
        if (!content_to_value(e, v)) return false;
        o.insert_or_assign(k, std::move(v));
      }
      out = JsonValue(std::move(o));
      return true;
    }
  }
  return false;
}

// Names are short and mostly differ in length or first byte: compared here
// without a library call for each candidate.
bool same_name(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  // Has to come before the first bytes are compared, since an empty name has none.
  if (n == 0) return true;
  if (a[0] != b[0]) return false;
  // Two loads of 8 bytes, one from each end, cover every byte for these lengths and may overlap:
  // with n = 11 they read bytes 0 to 7 and 3 to 10. A shorter name would be read past its ends,
  // and one longer than 16 would leave a gap in the middle. The copies avoid any demand on
  // alignment.
  if (n >= 8 && n <= 16) {
    uint64_t a_head, b_head, a_tail, b_tail;
    std::memcpy(&a_head, a.data(), 8);
    std::memcpy(&b_head, b.data(), 8);
    std::memcpy(&a_tail, a.data() + n - 8, 8);
    std::memcpy(&b_tail, b.data() + n - 8, 8);
    return a_head == b_head && a_tail == b_tail;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// Gives a nesting level back however the enclosing block is left.
struct LevelGuard {
  JsonReader& r;
  ~LevelGuard() { r.leave_container(); }
};

// A negative `c` means the text has ended, which is reported as such and not as a value of the
// wrong type.
ReadError eof_or_invalid_type(JsonReader& r, int c, std::string_view expecting) {
  if (c < 0) return r.error_after_peek(m::kEofValue);
  return r.invalid_type(expecting);
}

// JSON numbers start with neither `+` nor `.`, so those fall to the caller's refusal, and so does
// the negative value that marks the end of the text.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

ReadResult<JsonValue> deserialize_json_value(JsonReader& reader) {
  ValueBuilder b;
  return tree_parse::parse(reader, b);
}

ReadResult<JsonValue> deserialize_json_value(std::string_view text) {
  return read_whole_text(text, [](JsonReader& r) { return deserialize_json_value(r); });
}

ReadResult<JsonValue> deserialize_json_value(const JsonContent& content) {
  JsonValue out;
  // For the kinds handled above, the conversion fails only on a float that is not finite; the
  // caller sees that as a value that fits no variant.
  if (!content_to_value(content, out)) return std::unexpected(untagged_mismatch("JsonValue"));
  return out;
}

ReadError untagged_mismatch(std::string_view type_name) {
  return read_error(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// Gives the position in `names`, which callers use as the variant's index, so the order of the
// list matters. The error has no position of its own; callers reading text add one.
ReadResult<size_t> match_name(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (same_name(names[i], name)) return i;
  }
  return std::unexpected(read_error(m::unknown_variant(name, m::name_list(names.data(), names.size()))));
}

ReadResult<size_t> match_index(uint64_t index, size_t count) {
  // Compared at 64 bits before the cast, so a large index cannot be cut down to a small valid one.
  // With a count of 3, indexes 0 to 2 pass and 3 is refused.
  if (index < count) return static_cast<size_t>(index);
  return std::unexpected(
      read_error(m::invalid_value(m::found_unsigned(index), fmt::format("variant index 0 <= i < {}", count))));
}

// Takes a variant without payload in two spellings: "name", or an object with that one name and
// null, as {"name": null}. Each failure is placed in the text where it was found.
ReadResult<size_t> read_enum_index(JsonReader& r, std::span<const std::string_view> names) {
  int c = r.peek_after_ws();
  if (c < 0) return std::unexpected(r.error_after_peek(m::kEofValue));
  if (c == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    // The view from read_string lasts only until the next string is read, so the name is matched
    // at once and only the index is kept.
    auto i = match_name(*s, names);
    if (!i) return std::unexpected(r.error_here(i.error().message));
    return i;
  }
  if (c != '{') return std::unexpected(r.error_after_peek(m::kExpectedValue));
  // Comes before the bracket is taken and before the guard exists: when entering is refused, there
  // is no level to give back.
  if (auto e = r.enter_container(); !e) return std::unexpected(std::move(e.error()));
  r.take();
  ReadResult<size_t> index;
  {
    // The inner block ends before the closing brace is looked at, so the level is returned on
    // success and on each early return alike.
    LevelGuard guard{r};
    c = r.peek_after_ws();
    if (c < 0) return std::unexpected(r.error_after_peek(m::kEofObject));
    if (c == '}') return std::unexpected(r.error_after_peek(m::kExpectedValue));
    if (c != '"') return std::unexpected(r.error_after_peek(m::kKeyMustBeString));
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    index = match_name(*s, names);
    if (!index) return std::unexpected(r.error_here(index.error().message));
    if (auto col = r.member_colon(); !col) return std::unexpected(std::move(col.error()));
    c = r.peek_after_ws();
    if (c < 0) return std::unexpected(r.error_after_peek(m::kEofValue));
    // Only the null literal counts as no payload here; any other value is an invalid type.
    if (c == 'n') {
      if (auto e = r.read_literal("null"); !e) return std::unexpected(std::move(e.error()));
    } else {
      return std::unexpected(r.invalid_type("unit"));
    }
  }
  c = r.peek_after_ws();
  if (c < 0) return std::unexpected(r.error_here(m::kEofObject));
  // Exactly one member is allowed, so a comma after the null is refused here as well.
  if (c != '}') return std::unexpected(r.error_here(m::kExpectedValue));
  r.take();
  return index;
}

ReadResult<size_t> read_enum_index(const JsonContent& c, std::span<const std::string_view> names) {
  if (c.is_string()) return match_name(c.as_string(), names);
  if (!c.is_object()) return std::unexpected(content_invalid_type(c, "string or map"));
  const auto& members = c.as_object();
  // Checked before members[0] is used, which rules out the empty object as well as several names.
  if (members.size() != 1) return std::unexpected(content_invalid_value(c, "map with a single key"));
  auto index = match_name(members[0].first, names);
  if (!index) return index;
  const JsonContent& v = members[0].second;
  // An empty object counts as no payload in this overload, along with null. The overload over text
  // takes null alone.
  if (!v.is_null() && !(v.is_object() && v.as_object().empty())) {
    return std::unexpected(content_invalid_type(v, "unit"));
  }
  return index;
}

namespace {

// The string at the reader, as read_string gives it.
ReadResult<std::string_view> read_text_view(JsonReader& r) {
  int c = r.peek_after_ws();
  // Tested first so that a number or an object is named as the wrong type, in place of a syntax
  // error from read_string.
  if (c != '"') return std::unexpected(eof_or_invalid_type(r, c, "a string"));
  return r.read_string();
}

}  // namespace

ReadResult<std::string> TextCodec::read(JsonReader& r) {
  auto s = read_text_view(r);
  if (!s) return std::unexpected(std::move(s.error()));
  // Copied because the view does not outlive the next string read.
  return std::string(*s);
}

ReadResult<std::string> TextCodec::read(const JsonContent& c) {
  if (!c.is_string()) return std::unexpected(content_invalid_type(c, "a string"));
  return c.as_string();
}

namespace {

template <class T, class Src>
ReadResult<T> read_non_empty(Src& src, std::string_view empty_message, T (*make)(std::string)) {
  // Src is either the reader or the content, and overload choice picks the matching
  // TextCodec::read. `make` is reached only with text that is not empty, which is how the types
  // built by it keep that rule.
  auto s = TextCodec::read(src);
  if (!s) return std::unexpected(std::move(s.error()));
  // Made without a position. Over text, the container around the value supplies one when it
  // closes.
  if (s->empty()) return std::unexpected(read_error(std::string(empty_message)));
  return make(std::move(*s));
}

// Reads the text straight into `out`: the text is copied once.
template <class T>
ReadResult<void> read_non_empty_into(JsonReader& r, T& out, std::string_view empty_message, T (*make)(std::string)) {
  auto s = read_text_view(r);
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->empty()) return std::unexpected(read_error(std::string(empty_message)));
  // Assigned last, so `out` keeps its old value when the text is refused.
  out = make(std::string(*s));
  return {};
}

}  // namespace

ReadResult<void> NonEmptyCodec::read_into(JsonReader& r, NonEmptyString& out) {
  return read_non_empty_into<NonEmptyString>(r, out, m::kStringNonEmpty, &RecordAccess::non_empty);
}
// This codec itself refuses only an empty text; it does not look at how the date is laid out.
ReadResult<void> DateTimeCodec::read_into(JsonReader& r, DateTimeString& out) {
  return read_non_empty_into<DateTimeString>(r, out, m::kDatetimeNonEmpty, &RecordAccess::datetime);
}
ReadResult<NonEmptyString> NonEmptyCodec::read(JsonReader& r) {
  return read_non_empty<NonEmptyString>(r, m::kStringNonEmpty, &RecordAccess::non_empty);
}
ReadResult<NonEmptyString> NonEmptyCodec::read(const JsonContent& c) {
  return read_non_empty<NonEmptyString>(c, m::kStringNonEmpty, &RecordAccess::non_empty);
}
ReadResult<DateTimeString> DateTimeCodec::read(JsonReader& r) {
  return read_non_empty<DateTimeString>(r, m::kDatetimeNonEmpty, &RecordAccess::datetime);
}
ReadResult<DateTimeString> DateTimeCodec::read(const JsonContent& c) {
  return read_non_empty<DateTimeString>(c, m::kDatetimeNonEmpty, &RecordAccess::datetime);
}

ReadResult<bool> BoolCodec::read(JsonReader& r) {
  int c = r.peek_after_ws();
  // The first letter chooses the literal and read_literal checks the rest, so `tru` fails there as
  // bad text and not as a wrong type.
  if (c == 't' || c == 'f') {
    if (auto e = r.read_literal(c == 't' ? "true" : "false"); !e) return std::unexpected(std::move(e.error()));
    return c == 't';
  }
  return std::unexpected(eof_or_invalid_type(r, c, "a boolean"));
}

ReadResult<bool> BoolCodec::read(const JsonContent& c) {
  if (c.kind() != JsonContent::Kind::kBool) return std::unexpected(content_invalid_type(c, "a boolean"));
  return c.as_bool();
}

namespace {

// The number classes share one decision over a token; `here` positions the
// refusal (after the number over text, none over content).
template <class Refuse>
ReadResult<uint64_t> unsigned_from_token(const JsonNumberToken& t, uint64_t max, std::string_view expecting,
                                         Refuse refuse) {
  // With max = 255, 255 passes, while 256 and -1 are invalid values because they are integers out
  // of range. 1.0 is an invalid type: a float is refused even when it is whole.
  switch (t.kind) {
    case JsonNumberToken::Kind::kUnsigned:
      if (t.u <= max) return t.u;
      return std::unexpected(refuse(m::invalid_value(m::found_unsigned(t.u), expecting)));
    case JsonNumberToken::Kind::kNegative:
      return std::unexpected(refuse(m::invalid_value(m::found_signed(t.i), expecting)));
    case JsonNumberToken::Kind::kFloat:
      return std::unexpected(refuse(m::invalid_type(m::found_float(t.f), expecting)));
  }
  return 0;
}

template <class Refuse>
ReadResult<int64_t> signed_from_token(const JsonNumberToken& t, int64_t min, int64_t max, std::string_view expecting,
                                      Refuse refuse) {
  switch (t.kind) {
    case JsonNumberToken::Kind::kUnsigned:
      // `max` must not be negative, since the cast would turn it into a huge bound. For the same
      // reason the negative branch needs to test only `min`.
      if (t.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(t.u);
      return std::unexpected(refuse(m::invalid_value(m::found_unsigned(t.u), expecting)));
    case JsonNumberToken::Kind::kNegative:
      if (t.i >= min) return t.i;
      return std::unexpected(refuse(m::invalid_value(m::found_signed(t.i), expecting)));
    case JsonNumberToken::Kind::kFloat:
      return std::unexpected(refuse(m::invalid_type(m::found_float(t.f), expecting)));
  }
  return 0;
}

// Gives content the same token that text would give, so both routes share the range checks.
// Content that is not a number gives nothing, and the caller then names the wrong type.
std::optional<JsonNumberToken> token_of(const JsonContent& c) {
  switch (c.kind()) {
    case JsonContent::Kind::kUnsigned: return JsonNumberToken{JsonNumberToken::Kind::kUnsigned, c.as_unsigned()};
    case JsonContent::Kind::kSigned: {
      JsonNumberToken t{JsonNumberToken::Kind::kNegative};
      t.i = c.as_signed();
      // Content may hold 5 as signed. It is refiled as unsigned, so kNegative stands for values
      // below zero and read_unsigned accepts the 5.
      if (t.i >= 0) {
        t.kind = JsonNumberToken::Kind::kUnsigned;
        t.u = static_cast<uint64_t>(t.i);
      }
      return t;
    }
    case JsonContent::Kind::kFloat: {
      JsonNumberToken t{JsonNumberToken::Kind::kFloat};
      t.f = c.as_float();
      return t;
    }
    default: return std::nullopt;
  }
}

// Reads the number at the reader, or refuses the value there as invalid type.
ReadResult<JsonNumberToken> read_number_or_refuse(JsonReader& r, std::string_view expecting) {
  int c = r.peek_after_ws();
  // read_number is called only when a number can start here; otherwise the refusal says what was
  // expected.
  if (!starts_number(c)) return std::unexpected(eof_or_invalid_type(r, c, expecting));
  return r.read_number();
}

}  // namespace

ReadResult<uint64_t> read_unsigned(JsonReader& r, uint64_t max, std::string_view expecting) {
  auto t = read_number_or_refuse(r, expecting);
  if (!t) return std::unexpected(std::move(t.error()));
  // The number has been read by now, so a range error is placed just after it.
  return unsigned_from_token(*t, max, expecting, [&](std::string msg) { return r.error_here(msg); });
}

ReadResult<uint64_t> read_unsigned(const JsonContent& c, uint64_t max, std::string_view expecting) {
  auto t = token_of(c);
  if (!t) return std::unexpected(content_invalid_type(c, expecting));
  // Content has no place in a text to point at, so the message goes out without one.
  return unsigned_from_token(*t, max, expecting, [](std::string msg) { return read_error(std::move(msg)); });
}

ReadResult<int64_t> read_signed(JsonReader& r, int64_t min, int64_t max, std::string_view expecting) {
  auto t = read_number_or_refuse(r, expecting);
  if (!t) return std::unexpected(std::move(t.error()));
  return signed_from_token(*t, min, max, expecting, [&](std::string msg) { return r.error_here(msg); });
}

ReadResult<int64_t> read_signed(const JsonContent& c, int64_t min, int64_t max, std::string_view expecting) {
  auto t = token_of(c);
  if (!t) return std::unexpected(content_invalid_type(c, expecting));
  return signed_from_token(*t, min, max, expecting, [](std::string msg) { return read_error(std::move(msg)); });
}

namespace {

// Integers beyond 2^53 are rounded to a double near them: 9007199254740993 becomes
// 9007199254740992. This is accepted without an error.
double token_to_double(const JsonNumberToken& t) {
  switch (t.kind) {
    case JsonNumberToken::Kind::kUnsigned: return static_cast<double>(t.u);
    case JsonNumberToken::Kind::kNegative: return static_cast<double>(t.i);
    case JsonNumberToken::Kind::kFloat: return t.f;
  }
  return 0;
}

}  // namespace

ReadResult<double> F64Codec::read(JsonReader& r) {
  auto t = read_number_or_refuse(r, "f64");
  if (!t) return std::unexpected(std::move(t.error()));
  return token_to_double(*t);
}

// A float that is not finite passes through unchanged here; FiniteNumberCodec is the one that
// refuses it.
ReadResult<double> F64Codec::read(const JsonContent& c) {
  auto t = token_of(c);
  if (!t) return std::unexpected(content_invalid_type(c, "f64"));
  return token_to_double(*t);
}

ReadResult<JsonNumber> FiniteNumberCodec::read(JsonReader& r) {
  auto t = read_number_or_refuse(r, "a finite JSON number");
  if (!t) return std::unexpected(std::move(t.error()));
  return number_from_token(*t);
}

ReadResult<JsonNumber> FiniteNumberCodec::read(const JsonContent& c) {
  auto t = token_of(c);
  if (!t) return std::unexpected(content_invalid_type(c, "a finite JSON number"));
  // Integers need no such test. Without it, an infinity held in content would become a JsonNumber
  // that no writer accepts.
  if (t->kind == JsonNumberToken::Kind::kFloat && !std::isfinite(t->f)) {
    return std::unexpected(read_error(std::string(m::kNonFinite)));
  }
  return number_from_token(*t);
}

// True means that an `n` was found, not that null was read well. A misspelt literal also returns
// true and sets `error`, so the caller has to look at `error` before it treats the value as null.
// On false the value is still there to be read, and `error` is untouched.
bool read_null_if_present(JsonReader& r, ReadError& error) {
  if (r.peek_after_ws() != 'n') return false;
  if (auto e = r.read_literal("null"); !e) error = std::move(e.error());
  return true;
}

namespace {

ReadResult<void> open_container(JsonReader& r, char bracket, std::string_view expecting) {
  int c = r.peek_after_ws();
  if (c != bracket) return std::unexpected(eof_or_invalid_type(r, c, expecting));
  // After this succeeds the caller owes the reader one leave_container, which close_list or
  // close_map pays. When it fails, nothing is owed and the bracket has not been taken.
  if (auto e = r.enter_container(); !e) return e;
  r.take();
  return {};
}

// When both results are failures, the one from inside wins, because an end that does not fit is
// then usually just the result of stopping halfway. Attaching the position here serves errors
// built with read_error, which have none.
ReadResult<void> finish_container(JsonReader& r, ReadResult<void> inner, ReadResult<void> end) {
  if (!inner) return std::unexpected(r.attach_position(std::move(inner.error())));
  if (!end) return std::unexpected(r.attach_position(std::move(end.error())));
  return {};
}

}  // namespace

ReadResult<void> open_list(JsonReader& r) { return open_container(r, '[', "a sequence"); }
// Must follow each open_list that succeeded, also when reading the elements failed, because it
// gives the nesting level back. The elements' result is passed in so that their error can take
// precedence over the one from the closing bracket.
ReadResult<void> close_list(JsonReader& r, ReadResult<void> elements) {
  r.leave_container();
  auto end = r.end_array();
  return finish_container(r, std::move(elements), std::move(end));
}
ReadResult<void> open_map(JsonReader& r) { return open_container(r, '{', "a map"); }
// The counterpart of open_map, under the same rule as close_list.
ReadResult<void> close_map(JsonReader& r, ReadResult<void> members) {
  r.leave_container();
  auto end = r.end_object();
  return finish_container(r, std::move(members), std::move(end));
}

namespace {

// The bitsets below are indexed by member position without a range check, so a record must not
// declare more members than this.
constexpr size_t kMaxMembers = kMaxRecordMembers;

bool names_member(const MemberDef& mdef, std::string_view key) {
  // An empty alias means that there is none. Without that test, an empty key in the input would
  // match each member that has no alias.
  return same_name(mdef.key, key) || (!mdef.alias.empty() && same_name(mdef.alias, key));
}

// Members mostly come in declaration order, some left out, so the search
// starts at the member after the last one found (`hint`) and wraps around.
// Each name or alias belongs to one member, so where the search starts does
// not change what it finds.
std::optional<size_t> find_member(const RecordDef& def, std::string_view key, size_t hint = 0) {
  const size_t n = def.members.size();
  // After the last member was found the hint equals n: the first loop then does nothing and the
  // second searches from the start. With four members and a hint of 2, the order is 2, 3, 0, 1.
  if (hint > n) hint = n;
  for (size_t i = hint; i < n; ++i) {
    if (names_member(def.members[i], key)) return i;
  }
  for (size_t i = 0; i < hint; ++i) {
    if (names_member(def.members[i], key)) return i;
  }
  return std::nullopt;
}

// Settles the members that were not given, in declaration order, then runs
// the record's own check.
ReadResult<void> settle_members(const RecordDef& def, const std::bitset<kMaxMembers>& given, void* rec) {
  // The mask marks the members that need work when absent. If all of those were given, the loop
  // has nothing to do, and only the record's own check remains.
  if ((def.settled_when_absent & ~given).none()) {
    if (def.options.finish) return def.options.finish(rec);
    return {};
  }
  for (size_t i = 0; i < def.members.size(); ++i) {
    if (given[i]) continue;
    const auto& mdef = def.members[i];
    switch (mdef.presence) {
      // The first required member missing in declaration order is the one reported, whatever the
      // order of the input.
      case Presence::kRequired: return std::unexpected(read_error(m::missing_field(mdef.key)));
      case Presence::kOptional: break;
      case Presence::kDefaulted:
        // Without a default function the member keeps what the record already holds.
        if (mdef.set_default) mdef.set_default(rec);
        break;
    }
  }
  // Runs after the defaults, so the record's check sees them in place.
  if (def.options.finish) return def.options.finish(rec);
  return {};
}

ReadResult<void> member_form(JsonReader& r, const RecordDef& def, void* rec) {
  std::bitset<kMaxMembers> given;
  std::optional<std::string> first_unknown;
  size_t hint = 0;
  // `first` tells the reader whether it stands right after the opening brace, where no comma is
  // due.
  for (bool first = true;; first = false) {
    auto more = r.next_member(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.read_string();
    if (!key) return std::unexpected(std::move(key.error()));
    // The member after the last one found is the likeliest.
    std::optional<size_t> index;
    // The likeliest member is tried here before the full search. With members a, b, c given in
    // order, each key is found at its first comparison.
    if (hint < def.members.size() && names_member(def.members[hint], *key)) {
      index = hint;
    } else {
      index = find_member(def, *key, hint);
    }
    if (!index) {
      // Refused at once, before the value is read, so a fault in that value goes unreported.
      if (def.options.unknown == UnknownMembers::kRefuse) {
        return std::unexpected(read_error(m::unknown_field(*key, def.names_text)));
      }
      // The key's view does not outlive the next string read.
      std::string name = def.options.unknown == UnknownMembers::kSkip ? std::string() : std::string(*key);
      if (auto col = r.member_colon(); !col) return col;
      if (def.options.unknown == UnknownMembers::kKeep) {
        auto value = deserialize_json_value(r);
        if (!value) return std::unexpected(std::move(value.error()));
        def.options.keep(rec, std::move(name), std::move(*value));
        continue;
      }
      if (auto skip = r.skip_value(); !skip) return skip;
      // Only the first unknown name is remembered and reading goes on, so a fault in a later
      // member is reported ahead of the unknown name.
      if (def.options.unknown == UnknownMembers::kRefuseAfterRead && !first_unknown) first_unknown = std::move(name);
      continue;
    }
    // Checked before the second value is read, so it cannot overwrite the first. A key and its
    // alias are one member: giving both is a duplicate, reported under the key.
    if (given[*index]) return std::unexpected(read_error(m::duplicate_field(def.members[*index].key)));
    if (auto col = r.member_colon(); !col) return col;
    if (auto v = def.members[*index].read_text(r, rec); !v) return v;
    // Set only after the value was read well; from here on, settle_members leaves this member
    // alone.
    given[*index] = true;
    hint = *index + 1;
  }
  // Comes before the missing members are settled, so an unknown name outranks a missing one.
  if (first_unknown) return std::unexpected(read_error(m::unknown_field_unlisted(*first_unknown)));
  return settle_members(def, given, rec);
}

ReadResult<void> array_form(JsonReader& r, const RecordDef& def, void* rec) {
  // Position i belongs to member i, so the declaration order is part of the format and moving a
  // member changes what an array means.
  for (size_t i = 0; i < def.members.size(); ++i) {
    auto more = r.next_element(i == 0);
    if (!more) return std::unexpected(std::move(more.error()));
    const auto& mdef = def.members[i];
    if (!*more) {
      // Only a defaulted member may be left off the end; an optional one has to hold its place.
      // For a required, an optional and a defaulted member, [1,null] can pass while [1] fails with
      // length 1.
      if (mdef.presence != Presence::kDefaulted) {
        return std::unexpected(read_error(m::invalid_length(i, def.length_text)));
      }
      if (mdef.set_default) mdef.set_default(rec);
      // The loop goes on after the end, so the reader is asked again for each member left, and a
      // required one among them is still refused.
      continue;
    }
    if (auto v = mdef.read_text(r, rec); !v) return v;
  }
  // Extra positions are not looked at here; they are left to end_array in read_record.
  if (def.options.finish) return def.options.finish(rec);
  return {};
}

}  // namespace

ReadResult<void> read_record(JsonReader& r, const RecordDef& def, void* rec) {
  int c = r.peek_after_ws();
  // An array is accepted only when the record allows that form. Otherwise it is refused like any
  // other wrong type, with the record's own wording of what was expected.
  if (c != '{' && (c != '[' || !def.options.array_form)) return std::unexpected(eof_or_invalid_type(r, c, def.expecting));
  if (auto e = r.enter_container(); !e) return e;
  r.take();
  if (c == '{') {
    // The result is held and not returned at once, because the level has to be given back first,
    // also on failure.
    auto members = member_form(r, def, rec);
    r.leave_container();
    auto end = r.end_object();
    return finish_container(r, std::move(members), std::move(end));
  }
  auto positions = array_form(r, def, rec);
  r.leave_container();
  auto end = r.end_array();
  return finish_container(r, std::move(positions), std::move(end));
}

ReadResult<void> read_record_members(std::span<const JsonContent::Member> members, const RecordDef& def,
                                     void* rec) {
  // The same rules as member_form, applied to members already in memory: unknown names, duplicates
  // and settling come in the same order, so a change to one belongs in the other.
  std::bitset<kMaxMembers> given;
  // Points at a key inside `members`, which stays in place for the whole call, so no copy is
  // needed.
  const std::string* first_unknown = nullptr;
  for (const auto& [key, value] : members) {
    // Without a hint each search starts at the first member; the result is the same.
    auto index = find_member(def, key);
    if (!index) {
      switch (def.options.unknown) {
        case UnknownMembers::kRefuse:
          return std::unexpected(read_error(m::unknown_field(key, def.names_text)));
        case UnknownMembers::kSkip:
          break;
        case UnknownMembers::kRefuseAfterRead:
          if (!first_unknown) first_unknown = &key;
          break;
        case UnknownMembers::kKeep: {
          // The kept value is converted to a JsonValue first, so a float that is not finite
          // refuses the record here.
          auto kept = deserialize_json_value(value);
          if (!kept) return std::unexpected(std::move(kept.error()));
          def.options.keep(rec, key, std::move(*kept));
          break;
        }
      }
      continue;
    }
    if (given[*index]) return std::unexpected(read_error(m::duplicate_field(def.members[*index].key)));
    if (auto v = def.members[*index].read_content(value, rec); !v) return v;
    given[*index] = true;
  }
  if (first_unknown) return std::unexpected(read_error(m::unknown_field_unlisted(*first_unknown)));
  return settle_members(def, given, rec);
}

namespace {

// Reads the array form over buffered positions; `value_array` says whether they
// came from an in-memory value, which refuses extra positions in its own words.
ReadResult<void> read_positions(std::span<const JsonContent> positions, const RecordDef& def, void* rec,
                                bool value_array) {
  for (size_t i = 0; i < def.members.size(); ++i) {
    const auto& mdef = def.members[i];
    if (i >= positions.size()) {
      // As in the array form over text, only defaulted members may be absent from the end.
      if (mdef.presence != Presence::kDefaulted) {
        return std::unexpected(read_error(m::invalid_length(i, def.length_text)));
      }
      if (mdef.set_default) mdef.set_default(rec);
      continue;
    }
    if (auto v = mdef.read_content(positions[i], rec); !v) return v;
  }
  // Tested after the declared positions have been read, so a bad value among them is reported
  // before the surplus. Three positions for two members fail here, though the first two were
  // already stored.
  if (positions.size() > def.members.size()) {
    return std::unexpected(read_error(value_array ? m::invalid_length_in_array(positions.size())
                                                  : m::invalid_length_in_sequence(positions.size(), def.members.size())));
  }
  if (def.options.finish) return def.options.finish(rec);
  return {};
}

}  // namespace

ReadResult<void> read_record_positions(std::span<const JsonContent> positions, const RecordDef& def, void* rec) {
  // Takes positions that are a slice of an array, such as those split_tagged leaves after the tag,
  // and so uses the wording for a sequence.
  return read_positions(positions, def, rec, false);
}

ReadResult<void> read_record(const JsonContent& c, const RecordDef& def, void* rec) {
  if (c.is_object()) return read_record_members(c.as_object(), def, rec);
  if (c.is_array() && def.options.array_form) return read_positions(c.as_array(), def, rec, c.is_value_array());
  return std::unexpected(content_invalid_type(c, def.expecting));
}

namespace {

ReadResult<size_t> read_tag(const JsonContent& v, const TaggedUnionDef& def) {
  // A tag may be the variant's name or its index in `names`. Only unsigned content counts as an
  // index; a signed number is refused as the wrong type.
  if (v.is_string()) return match_name(v.as_string(), def.names);
  if (v.kind() == JsonContent::Kind::kUnsigned) return match_index(v.as_unsigned(), def.names.size());
  return std::unexpected(content_invalid_type(v, "variant identifier"));
}

}  // namespace

// Separates the tag from the payload without reading the payload. With the tag `t` and the names a
// and b, {"x":1,"t":"b"} gives index 1 and the member x, and ["b",1] gives index 1 and one
// position. In an object the tag may stand anywhere; in an array it must come first.
ReadResult<TaggedPayload> split_tagged(const JsonContent& c, const TaggedUnionDef& def) {
  TaggedPayload out;
  if (c.is_object()) {
    bool seen = false;
    for (const auto& member : c.as_object()) {
      if (member.first != def.tag) {
        // The other members keep their order, and duplicates among them are left for the record's
        // reader to refuse.
        out.members.push_back(member);
        continue;
      }
      // A second tag is refused before its value is looked at, even if it repeats the first.
      if (seen) return std::unexpected(read_error(m::duplicate_field(def.tag)));
      auto index = read_tag(member.second, def);
      if (!index) return std::unexpected(std::move(index.error()));
      out.index = *index;
      seen = true;
    }
    if (!seen) return std::unexpected(read_error(m::missing_field(def.tag)));
    out.is_object = true;
    return out;
  }
  if (c.is_array()) {
    const auto& a = c.as_array();
    // An empty array has no place for the tag, so it is reported like an object without one. The
    // test also has to come before a[0] is used.
    if (a.empty()) return std::unexpected(read_error(m::missing_field(def.tag)));
    auto index = read_tag(a[0], def);
    if (!index) return std::unexpected(std::move(index.error()));
    out.index = *index;
    out.is_object = false;
    // This is a view into `c`, not a copy, so `c` must stay alive and unchanged for as long as the
    // positions are used.
    out.positions = std::span<const JsonContent>(a).subspan(1);
    return out;
  }
  return std::unexpected(content_invalid_type(c, def.expecting));
}

}  // namespace zelk::base
