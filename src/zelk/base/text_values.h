// Text values that can never be empty: NonEmptyString and DateTimeString.
// Their only public constructors check the text, so a record holding one has
// been given a real text; the record toolkit alone may make the unset
// placeholder that it fills before a record is handed out.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::base {

struct RecordAccess;

// Any text of at least one byte. Nothing is trimmed or checked beyond that.
class NonEmptyString {
 public:
  // The text, or none when it is empty.
  static std::optional<NonEmptyString> from(std::string text) {
    if (text.empty()) return std::nullopt;
    return NonEmptyString(std::move(text), 0);
  }
  // For texts known to be non-empty (literals, generated ids); an empty text
  // becomes "?" so the type's promise holds even when a caller is wrong.
  static NonEmptyString of(std::string text) {
    if (text.empty()) text = "?";
    return NonEmptyString(std::move(text), 0);
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }

  friend bool operator==(const NonEmptyString&, const NonEmptyString&) = default;
  friend auto operator<=>(const NonEmptyString&, const NonEmptyString&) = default;

 private:
  friend struct RecordAccess;
  NonEmptyString() = default;
  NonEmptyString(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

// A timestamp text of at least one byte. No date or time format is checked
// on reading; the system writes the clock's RFC 3339 form (clock.h).
class DateTimeString {
 public:
  static std::optional<DateTimeString> from(std::string text) {
    if (text.empty()) return std::nullopt;
    return DateTimeString(std::move(text), 0);
  }
  // As NonEmptyString::of.
  static DateTimeString of(std::string text) {
    if (text.empty()) text = "?";
    return DateTimeString(std::move(text), 0);
  }

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  operator std::string_view() const { return text_; }

  friend bool operator==(const DateTimeString&, const DateTimeString&) = default;
  friend auto operator<=>(const DateTimeString&, const DateTimeString&) = default;

 private:
  friend struct RecordAccess;
  DateTimeString() = default;
  DateTimeString(std::string text, int) : text_(std::move(text)) {}
  std::string text_;
};

// The record toolkit's access to the unset placeholders. `make<R>()`
// brace-initialises a plain record whose text members are still unset; the
// toolkit fills every required member before returning it.
struct RecordAccess {
  template <class R>
  static R make() {
    return R{};
  }
  static NonEmptyString non_empty(std::string text) { return NonEmptyString(std::move(text), 0); }
  static DateTimeString datetime(std::string text) { return DateTimeString(std::move(text), 0); }
};

}  // namespace zelk::base
