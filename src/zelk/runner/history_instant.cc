#include "zelk/runner/history_instant.h"

#include <limits>
#include <vector>

#include "zelk/base/clock.h"

namespace zelk::runner {
namespace {

// The pieces of `text` between every `sep`: exactly `count` of them, or none.
std::optional<std::vector<std::string_view>> split_exactly(std::string_view text, char sep, size_t count) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (pieces.size() > count) return std::nullopt;
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (pieces.size() != count) return std::nullopt;
  return pieces;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int32_t> parse_signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<uint32_t> parse_unsigned_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<uint32_t> parse_fraction_nanos(std::string_view text) {
  if (text.size() > 9) return std::nullopt;
  uint32_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) {
    uint32_t digit = 0;
    if (i < text.size()) {
      if (!is_digit(text[i])) return std::nullopt;
      digit = static_cast<uint32_t>(text[i] - '0');
    }
    nanos = nanos * 10 + digit;
  }
  return nanos;
}

std::optional<HistoryInstant> parse_history_instant(std::string_view text) {
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view time = text.substr(t + 1);

  auto date = split_exactly(text.substr(0, t), '-', 3);
  if (!date) return std::nullopt;
  auto year = parse_signed_number((*date)[0]);
  auto month = parse_unsigned_digits((*date)[1]);
  auto day = parse_unsigned_digits((*date)[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > base::days_in_month(*year, *month)) return std::nullopt;
  if (time.empty()) return std::nullopt;

  int64_t offset = 0;
  std::string_view clock;
  if (text.back() == 'Z') {
    clock = time.substr(0, time.size() - 1);
  } else {
    const size_t sign = time.find_first_of("+-", 1);
    if (sign == std::string_view::npos) return std::nullopt;
    clock = time.substr(0, sign);
    auto zone = split_exactly(time.substr(sign + 1), ':', 2);
    if (!zone) return std::nullopt;
    auto hours = parse_signed_number((*zone)[0]);
    auto minutes = parse_signed_number((*zone)[1]);
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
    offset = int64_t{*hours} * 3600 + int64_t{*minutes} * 60;
    if (time[sign] == '-') offset = -offset;
  }

  auto parts = split_exactly(clock, ':', 3);
  if (!parts) return std::nullopt;
  std::string_view seconds_text = (*parts)[2];
  std::string_view fraction;
  if (const size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  auto hour = parse_unsigned_digits((*parts)[0]);
  auto minute = parse_unsigned_digits((*parts)[1]);
  auto second = parse_unsigned_digits(seconds_text);
  auto nanos = parse_fraction_nanos(fraction);
  if (!hour || !minute || !second || !nanos || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const int64_t days = base::days_from_civil(*year, *month, *day);
  return HistoryInstant{days * 86400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + int64_t{*second} - offset,
                        *nanos};
}

}  // namespace zelk::runner
