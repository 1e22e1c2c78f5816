// What a header needs to name record tables and enumerations without the
// record toolkit's templates: the RecordSpec a `json_record_spec` returns and
// the enumeration names. Headers include this; the .cc files that build or
// read records include base/record.h, so the templates compile only there.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zelk/base/json_reader.h"

namespace zelk::base {

class JsonContent;

// A record's member table (base/record.h).
template <class R>
class RecordSpec;

// An enumeration E is readable when `json_enum_names(E)` (found by ADL)
// returns its names in declaration order; E's values must be 0..N-1.
template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  { json_enum_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <JsonEnum E>
std::span<const std::string_view> enum_names() { return json_enum_names(E{}); }
template <JsonEnum E>
std::string_view enum_name(E e) { return enum_names<E>()[static_cast<size_t>(e)]; }

// Matches a decoded name exactly; "unknown variant `<name>`, expected <names>" without a position.
ReadResult<size_t> match_name(std::string_view name, std::span<const std::string_view> names);
template <JsonEnum E>
ReadResult<E> parse_enum_name(std::string_view name) {
  auto i = match_name(name, enum_names<E>());
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

}  // namespace zelk::base
