#include "zelk/runner/id_segment.h"

namespace zelk::runner {
namespace {

bool is_kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_trimmed(char c) { return c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string sanitize_id_segment(std::string_view text) {
  // Walking bytes instead of scalar values gives the same result: every byte of
  // a multi-byte character is "other", and a run of others yields one "_".
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (unsigned char c : text) {
    if (is_kept(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  size_t begin = 0;
  size_t end = out.size();
  while (begin < end && is_trimmed(out[begin])) ++begin;
  while (end > begin && is_trimmed(out[end - 1])) --end;
  std::string result = out.substr(begin, end - begin);
  for (char& c : result) {
    if (c == '.') c = '-';
  }
  return result;
}

}  // namespace zelk::runner
