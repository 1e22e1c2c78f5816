#include "zelk/base/environment.h"

#include <unistd.h>

#include <cstdint>


namespace zelk::base {
namespace {

void add_entry(Environment::Map& vars, std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return;
  // try_emplace keeps the first occurrence of a repeated name.
  vars.try_emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
}

// Replaced by the shared UTF-8 check once base/unicode lands.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

Environment Environment::snapshot() {
  Map vars;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) add_entry(vars, *p);
  return Environment(std::move(vars));
}

Environment Environment::from_entries(const std::vector<std::string>& entries) {
  Map vars;
  for (const auto& entry : entries) add_entry(vars, entry);
  return Environment(std::move(vars));
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Environment::text(std::string_view name) const {
  auto value = get(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void Environment::erase(std::string_view name) {
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::to_entries() const {
  std::vector<std::string> entries;
  entries.reserve(vars_.size());
  for (const auto& [name, value] : vars_) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace zelk::base
