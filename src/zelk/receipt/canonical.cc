#include "zelk/receipt/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_scan.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/receipt_write_members.h"

namespace zelk::receipt {
namespace {

using base::JsonReader;
using base::ReadError;
using base::ReadResult;

bool removed_by_cut(std::string_view key, CanonicalCut cut) {
  if (cut == CanonicalCut::kFull) return false;
  if (key == "signature" || key == "digest" || key == "metadata") return true;
  return cut == CanonicalCut::kContent && (key == "id" || key == "lineage");
}

// The members of the objects open in one text being written canonically.
// Each member's `"name":value` text is written where it comes; when an object
// closes, members that did not come in name order are rearranged. Members of
// all open objects share one stack, so a whole receipt costs a handful of
// buffer growths, not one per object.
class MemberOrder {
 public:
  struct Member {
    const char* stable_key;  // null: the name is at key_offset in keys_
    size_t key_offset, key_size;
    size_t start, end;  // the member's text in the output
  };
  struct Mark {
    size_t members, keys;
  };

  Mark mark() const { return {members_.size(), keys_.size()}; }

  // A member whose text is out[start, end). A name that outlives the writing
  // (`stable`) is not copied.
  void add(std::string_view key, bool stable, size_t start, size_t end) {
    Member m{nullptr, keys_.size(), key.size(), start, end};
    if (stable) {
      m.stable_key = key.data();
    } else {
      keys_.append(key);
    }
    members_.push_back(m);
  }

  // Sets where the last member added ends, once its value is written (the
  // members of objects inside the value are gone by then).
  void end_last_member(size_t end) { members_.back().end = end; }

  std::string_view key_of(const Member& m) const {
    if (m.stable_key != nullptr) return std::string_view(m.stable_key, m.key_size);
    return std::string_view(keys_).substr(m.key_offset, m.key_size);
  }

  std::span<const Member> since(Mark mark) const {
    return std::span<const Member>(members_).subspan(mark.members);
  }

  // Puts the members added since `mark`, of the object written from
  // `object_start` to the end of `out`, in name order; of repeated names the
  // later one stays. Members that came in strict name order, as a canonical
  // text's do, are left where they are.
  void order(std::string& out, size_t object_start, Mark mark) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(mark.members);
    const auto end = members_.end();
    auto before = [this](const Member& a, const Member& b) { return key_of(a) < key_of(b); };
    if (std::adjacent_find(begin, end, [&](const Member& a, const Member& b) { return !before(a, b); }) == end) return;
    // Insertion sort is stable and allocates nothing; records have few members.
    if (end - begin <= 32) {
      for (auto it = begin + 1; it < end; ++it) {
        Member m = *it;
        auto hole = it;
        for (; hole != begin && before(m, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = m;
      }
    } else {
      std::stable_sort(begin, end, before);
    }
    scratch_.assign(out, object_start, std::string::npos);
    out.resize(object_start);
    out += '{';
    // Kept members move down over the shadowed ones, with their new places.
    auto kept = begin;
    for (auto it = begin; it != end; ++it) {
      if (it + 1 != end && key_of(*(it + 1)) == key_of(*it)) continue;
      if (kept != begin) out += ',';
      Member m = *it;
      m.start = out.size();
      out.append(scratch_, it->start - object_start, it->end - it->start);
      m.end = out.size();
      *kept++ = m;
    }
    members_.erase(kept, end);
    out += '}';
  }

  // Forgets the members added since `mark`.
  void release(Mark mark) {
    members_.resize(mark.members);
    keys_.resize(mark.keys);
  }

 private:
  std::vector<Member> members_;
  std::string keys_;
  std::string scratch_;
};

// The top-level object `text` with only the members `cut` keeps.
std::string cut_object(std::string_view text, const MemberOrder& order, std::span<const MemberOrder::Member> members,
                       CanonicalCut cut) {
  std::string out;
  out.reserve(text.size());
  out += '{';
  for (const auto& m : members) {
    if (removed_by_cut(order.key_of(m), cut)) continue;
    if (out.size() > 1) out += ',';
    out.append(text.substr(m.start, m.end - m.start));
  }
  out += '}';
  return out;
}

// Rewrites one JSON text canonically in a single pass: members and elements
// are written in document order as they are read, objects put in order as
// they close.
class Canonicalizer {
 public:
  Canonicalizer(std::string_view text, CanonicalCut cut) : reader_(text), cut_(cut) {}

  ReadResult<std::string> run() {
    out_.reserve(reader_.text().size());
    if (auto v = value(true); !v) return std::unexpected(std::move(v.error()));
    if (auto end = reader_.end_document(); !end) return std::unexpected(std::move(end.error()));
    return std::move(out_);
  }

  // The body bytes, and the content bytes cut from them: the content is the
  // body without its top-level "id" and "lineage".
  ReadResult<std::pair<std::string, std::string>> run_body_and_content() {
    cut_ = CanonicalCut::kBody;
    want_content_ = true;
    auto body = run();
    if (!body) return std::unexpected(std::move(body.error()));
    return std::pair{std::move(*body), std::move(content_)};
  }

 private:
  ReadResult<void> value(bool top) {
    int c = reader_.peek_after_ws();
    switch (c) {
      case '{': return object(top);
      case '[': return array();
      case '"': {
        auto s = reader_.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        append_string(*s);
        return {};
      }
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case -1: return std::unexpected(reader_.error_after_peek(base::read_messages::kEofValue));
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = base::FiniteNumberCodec::read(reader_);
          if (!n) return std::unexpected(std::move(n.error()));
          if (!base::append_json_number(out_, *n)) return std::unexpected(base::read_error(base::non_finite_number_error().message()));
          return {};
        }
        return std::unexpected(reader_.error_after_peek(base::read_messages::kExpectedValue));
      }
    }
  }

  bool in_text(std::string_view s) const {
    const std::string_view text = reader_.text();
    return s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size();
  }

  // A string the reader could return as a view of the input had no escapes,
  // so it holds no byte the writer escapes: its bytes are already canonical.
  void append_string(std::string_view s) {
    if (in_text(s)) {
      out_ += '"';
      out_ += s;
      out_ += '"';
    } else {
      base::append_json_string(out_, s);
    }
  }

  ReadResult<void> literal(std::string_view word) {
    if (auto r = reader_.read_literal(word); !r) return r;
    out_ += word;
    return {};
  }

  ReadResult<void> array() {
    if (auto e = reader_.enter_container(); !e) return e;
    reader_.take();
    out_ += '[';
    ReadResult<void> inner;
    for (bool first = true;; first = false) {
      auto more = reader_.next_element(first);
      if (!more) { inner = std::unexpected(std::move(more.error())); break; }
      if (!*more) break;
      if (!first) out_ += ',';
      if (auto v = value(false); !v) { inner = std::move(v); break; }
    }
    reader_.leave_container();
    if (!inner) return std::unexpected(reader_.attach_position(std::move(inner.error())));
    if (auto end = reader_.end_array(); !end) return std::unexpected(reader_.attach_position(std::move(end.error())));
    out_ += ']';
    return {};
  }

  ReadResult<void> object(bool top) {
    if (auto e = reader_.enter_container(); !e) return e;
    reader_.take();
    const size_t object_start = out_.size();
    out_ += '{';
    const MemberOrder::Mark mark = order_.mark();
    ReadResult<void> inner;
    bool any = false;
    for (bool first = true;; first = false) {
      auto more = reader_.next_member(first);
      if (!more) { inner = std::unexpected(std::move(more.error())); break; }
      if (!*more) break;
      auto key = reader_.read_string();
      if (!key) { inner = std::unexpected(std::move(key.error())); break; }
      const bool removed = top && removed_by_cut(*key, cut_);
      if (auto colon = reader_.member_colon(); !colon) { inner = std::move(colon); break; }
      if (removed) {
        // Still read, so a removed member nested too deep fails as it would
        // when the whole receipt is read back.
        if (auto s = reader_.skip_value(); !s) { inner = std::move(s); break; }
        continue;
      }
      if (any) out_ += ',';
      any = true;
      const size_t start = out_.size();
      // The name is added before the value is read: reading the value may
      // reuse the reader's buffer that holds an escaped name.
      append_string(*key);
      out_ += ':';
      order_.add(*key, in_text(*key), start, 0);
      if (auto v = value(false); !v) { inner = std::move(v); break; }
      order_.end_last_member(out_.size());
    }
    reader_.leave_container();
    if (!inner) return std::unexpected(reader_.attach_position(std::move(inner.error())));
    if (auto end = reader_.end_object(); !end) return std::unexpected(reader_.attach_position(std::move(end.error())));
    out_ += '}';
    order_.order(out_, object_start, mark);
    if (top && want_content_) content_ = cut_object(out_, order_, order_.since(mark), CanonicalCut::kContent);
    order_.release(mark);
    return {};
  }

  JsonReader reader_;
  CanonicalCut cut_;
  std::string out_;
  MemberOrder order_;
  bool want_content_ = false;
  std::string content_;
};

// Writes the canonical text straight from the model, with the record
// writers' calls: no compact text is written and read back. It gives up
// (`gave_up`) where only the text path has the exact refusal: a non-finite
// number, a text that is not UTF-8, or nesting past the reader's budget.
class CanonicalText {
 public:
  // Open objects and arrays the readers allow at once.
  static constexpr size_t kMaxOpen = base::JsonReader::kDefaultDepth - 1;

  CanonicalText(std::string& out, MemberOrder& order) : out_(out), order_(order) {}

  CanonicalText& begin_object() { return open(true); }
  CanonicalText& begin_array() { return open(false); }
  CanonicalText& end_object() {
    Frame& f = frames_.back();
    finish_member(f);
    out_ += '}';
    order_.order(out_, f.start, f.mark);
    // The top level's members stay for the cuts.
    if (frames_.size() > 1) order_.release(f.mark);
    frames_.pop_back();
    return *this;
  }
  CanonicalText& end_array() {
    out_ += ']';
    frames_.pop_back();
    return *this;
  }
  CanonicalText& key(std::string_view k) {
    Frame& f = frames_.back();
    finish_member(f);
    if (!f.first) out_ += ',';
    f.first = false;
    f.pending = out_.size();
    f.key = k;
    check_text(k);
    base::append_json_string(out_, k);
    out_ += ':';
    after_key_ = true;
    return *this;
  }
  CanonicalText& null() { return raw("null"); }
  CanonicalText& boolean(bool b) { return raw(b ? "true" : "false"); }
  CanonicalText& string(std::string_view s) {
    before_value();
    check_text(s);
    base::append_json_string(out_, s);
    return *this;
  }
  CanonicalText& unsigned_integer(uint64_t u) {
    before_value();
    char digits[24];
    out_.append(digits, std::to_chars(digits, digits + sizeof digits, u).ptr);
    return *this;
  }
  CanonicalText& number(const JsonNumber& n) {
    before_value();
    if (!base::append_json_number(out_, n)) gave_up_ = true;
    return *this;
  }
  CanonicalText& value(const JsonValue& v) {
    before_value();
    // JsonValue objects keep their members in name order and unique, so
    // their compact text is already canonical.
    if (!plain_value(v, frames_.size()) || !base::append_json(out_, v)) gave_up_ = true;
    return *this;
  }
  void reference(const Reference& r) {
    begin_object();
    if (r.label) key("label").string(r.label->view());
    if (r.locator) key("locator").string(r.locator->view());
    if (r.observed_at) key("observed_at").string(r.observed_at->view());
    if (r.proof_kind) key("proof_kind").string(base::enum_name(*r.proof_kind));
    if (r.provider) key("provider").string(r.provider->view());
    key("type").string(base::enum_name(r.type));
    key("uri").string(r.uri.view());
    end_object();
  }

  bool gave_up() const { return gave_up_; }

 private:
  struct Frame {
    size_t start;
    MemberOrder::Mark mark;
    bool is_object;
    bool first = true;
    size_t pending = std::string::npos;  // start of the member whose value is being written
    std::string_view key;
  };

  CanonicalText& open(bool is_object) {
    before_value();
    frames_.push_back(Frame{out_.size(), order_.mark(), is_object});
    if (frames_.size() > kMaxOpen) gave_up_ = true;
    out_ += is_object ? '{' : '[';
    return *this;
  }
  void before_value() {
    if (after_key_ || frames_.empty()) {
      after_key_ = false;
      return;
    }
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
  }
  void finish_member(Frame& f) {
    if (f.pending == std::string::npos) return;
    order_.add(f.key, true, f.pending, out_.size());
    f.pending = std::string::npos;
  }
  CanonicalText& raw(std::string_view text) {
    before_value();
    out_ += text;
    return *this;
  }
  void check_text(std::string_view s) {
    if (!utf8_text(s)) gave_up_ = true;
  }
  static bool utf8_text(std::string_view s) {
    return !base::json_scan::has_high_byte(s.data(), s.size()) || base::is_valid_utf8(s);
  }
  // True when writing `v` under `open` containers needs nothing the text path refuses.
  bool plain_value(const JsonValue& v, size_t open) {
    switch (v.type()) {
      case JsonValue::Type::kNumber:
        return v.as_number().kind() != JsonNumber::Kind::kFloat || std::isfinite(v.as_number().as_float());
      case JsonValue::Type::kString: return utf8_text(v.as_string());
      case JsonValue::Type::kArray:
        if (open + 1 > kMaxOpen) return false;
        for (const auto& e : v.as_array()) {
          if (!plain_value(e, open + 1)) return false;
        }
        return true;
      case JsonValue::Type::kObject:
        if (open + 1 > kMaxOpen) return false;
        for (const auto& [k, e] : v.as_object()) {
          if (!utf8_text(k) || !plain_value(e, open + 1)) return false;
        }
        return true;
      default: return true;
    }
  }

  std::string& out_;
  MemberOrder& order_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
  bool gave_up_ = false;
};

// The canonical text of a receipt with its top-level members, for the cuts.
struct CanonicalReceipt {
  std::string text;
  MemberOrder order;

  std::string cut(CanonicalCut c) const {
    if (c == CanonicalCut::kFull) return text;
    return cut_object(text, order, order.since(MemberOrder::Mark{0, 0}), c);
  }
};

// None when the writer gave up; the text path then gives the exact refusal.
std::optional<CanonicalReceipt> write_canonical(const Receipt& receipt) {
  std::optional<CanonicalReceipt> out(std::in_place);
  out->text.reserve(4096);
  CanonicalText w(out->text, out->order);
  write_detail::write_receipt_members(w, receipt);
  if (w.gave_up()) return std::nullopt;
  return out;
}

CanonicalResult<std::string> canonicalize(std::string_view text, CanonicalCut cut) {
  auto bytes = Canonicalizer(text, cut).run();
  if (!bytes) return std::unexpected(ReceiptSerializationError{bytes.error().to_string()});
  return std::move(*bytes);
}

CanonicalResult<std::string> compact_text(const Receipt& receipt) {
  auto text = write_receipt_json(receipt);
  if (!text) return std::unexpected(ReceiptSerializationError{text.error().message()});
  return std::move(*text);
}

CanonicalResult<std::string> digest_of(const Receipt& receipt, CanonicalCut cut) {
  auto bytes = canonical_receipt_bytes(receipt, cut);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base::sha256_prefixed_hex(*bytes);
}

}  // namespace

std::string ReceiptSerializationError::message() const { return fmt::format("receipt serialization failed: {}", detail); }

CanonicalResult<std::string> canonicalize_json_text(std::string_view text, CanonicalCut cut) {
  return canonicalize(text, cut);
}

CanonicalResult<std::string> canonical_receipt_bytes(const Receipt& receipt, CanonicalCut cut) {
  if (auto direct = write_canonical(receipt)) return direct->cut(cut);
  auto text = compact_text(receipt);
  if (!text) return std::unexpected(std::move(text.error()));
  return canonicalize(*text, cut);
}

CanonicalResult<std::string> receipt_content_address(const Receipt& receipt) {
  return digest_of(receipt, CanonicalCut::kContent);
}

CanonicalResult<std::string> receipt_body_digest(const Receipt& receipt) { return digest_of(receipt, CanonicalCut::kBody); }

CanonicalResult<std::string> full_receipt_digest(const Receipt& receipt) { return digest_of(receipt, CanonicalCut::kFull); }

CanonicalResult<ReceiptDigests> receipt_digests(const Receipt& receipt) {
  if (auto direct = write_canonical(receipt)) {
    return ReceiptDigests{base::sha256_prefixed_hex(direct->cut(CanonicalCut::kContent)),
                          base::sha256_prefixed_hex(direct->cut(CanonicalCut::kBody))};
  }
  auto text = compact_text(receipt);
  if (!text) return std::unexpected(std::move(text.error()));
  auto both = Canonicalizer(*text, CanonicalCut::kBody).run_body_and_content();
  if (!both) return std::unexpected(ReceiptSerializationError{both.error().to_string()});
  return ReceiptDigests{base::sha256_prefixed_hex(both->second), base::sha256_prefixed_hex(both->first)};
}

void strip_receipt_envelope_keys(base::JsonValue& value) {
  if (!value.is_object()) return;
  auto& members = value.as_object();
  for (auto key : {"signature", "digest", "metadata"}) members.erase(key);
}

}  // namespace zelk::receipt
