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
// writers' calls in name order: no compact text is written and read back, and
// no object is rearranged. It gives up (`gave_up`) where only the text path
// has the exact refusal: a non-finite number, a text that is not UTF-8, or
// nesting past the reader's budget.
class CanonicalText {
 public:
  static constexpr bool kNameOrder = true;
  // Open objects and arrays the readers allow at once.
  static constexpr size_t kMaxOpen = base::JsonReader::kDefaultDepth - 1;

  // A top-level member's `"name":value` text, [start, end) of the output.
  struct TopMember {
    std::string_view key;
    size_t start, end;
  };

  // Without `with_metadata` the top-level "metadata" member, which every cut
  // but the full one removes, is only checked for what would make the text
  // path refuse it, and not written.
  CanonicalText(base::TextBuffer& out, std::vector<TopMember>& top, bool with_metadata)
      : out_(out), top_(top), with_metadata_(with_metadata) {}

  CanonicalText& begin_object() { return open('{'); }
  CanonicalText& begin_array() { return open('['); }
  CanonicalText& end_object() {
    if (open_ == 1 && !top_.empty()) top_.back().end = out_.size();
    return close('}');
  }
  CanonicalText& end_array() { return close(']'); }
  CanonicalText& key(std::string_view k) {
    if (skipping_) {
      if (!utf8_text(k)) gave_up_ = true;
      return *this;
    }
    if (open_ == 1 && !top_.empty()) top_.back().end = out_.size();
    if (open_ == 1 && !with_metadata_ && k == "metadata") {
      skipping_ = true;
      return *this;
    }
    separate();
    if (open_ == 1) top_.push_back(TopMember{k, out_.size(), out_.size()});
    put_string(k);
    out_.append(':');
    comma_ = false;
    return *this;
  }
  CanonicalText& null() { return raw("null"); }
  CanonicalText& boolean(bool b) { return raw(b ? "true" : "false"); }
  CanonicalText& string(std::string_view s) {
    if (skipping_) {
      if (!utf8_text(s)) gave_up_ = true;
      return *this;
    }
    separate();
    put_string(s);
    comma_ = true;
    return *this;
  }
  CanonicalText& unsigned_integer(uint64_t u) {
    if (skipping_) return *this;
    separate();
    constexpr size_t kDigits = 24;
    char* q = out_.room(kDigits);
    out_.commit(std::to_chars(q, q + kDigits, u).ptr);
    comma_ = true;
    return *this;
  }
  CanonicalText& number(const JsonNumber& n) {
    if (skipping_) {
      if (n.kind() == JsonNumber::Kind::kFloat && !std::isfinite(n.as_float())) gave_up_ = true;
      return *this;
    }
    separate();
    scratch_.clear();
    if (!base::append_json_number(scratch_, n)) gave_up_ = true;
    out_.append(scratch_);
    comma_ = true;
    return *this;
  }
  CanonicalText& value(const JsonValue& v) {
    if (skipping_) {
      if (!plain_value(v, open_)) gave_up_ = true;
      return *this;
    }
    separate();
    // JsonValue objects keep their members in name order and unique, so
    // their compact text is already canonical.
    scratch_.clear();
    if (!plain_value(v, open_) || !base::append_json(scratch_, v)) gave_up_ = true;
    out_.append(scratch_);
    comma_ = true;
    return *this;
  }
  void reference(const Reference& r) {
    if (open_ + 1 > kMaxOpen) gave_up_ = true;
    if (skipping_) return;
    separate();
    // The members in name order; absent ones are left out.
    char sep = '{';
    auto member = [&](std::string_view key_colon, std::string_view value) {
      out_.append(sep);
      sep = ',';
      out_.append(key_colon);
      put_string(value);
    };
    if (r.label) member("\"label\":", r.label->view());
    if (r.locator) member("\"locator\":", r.locator->view());
    if (r.observed_at) member("\"observed_at\":", r.observed_at->view());
    if (r.proof_kind) member("\"proof_kind\":", base::enum_name(*r.proof_kind));
    if (r.provider) member("\"provider\":", r.provider->view());
    member("\"type\":", base::enum_name(r.type));
    member("\"uri\":", r.uri.view());
    out_.append('}');
    comma_ = true;
  }

  bool gave_up() const { return gave_up_; }

 private:
  void separate() {
    if (comma_) out_.append(',');
  }
  CanonicalText& open(char bracket) {
    if (++open_ > kMaxOpen) gave_up_ = true;
    if (skipping_) return *this;
    separate();
    out_.append(bracket);
    comma_ = false;
    return *this;
  }
  CanonicalText& close(char bracket) {
    --open_;
    if (skipping_) {
      // The skipped member ends with the object that is its value.
      if (open_ == 1) skipping_ = false;
      return *this;
    }
    out_.append(bracket);
    comma_ = true;
    return *this;
  }
  CanonicalText& raw(std::string_view text) {
    if (skipping_) return *this;
    separate();
    out_.append(text);
    comma_ = true;
    return *this;
  }
  void put_string(std::string_view s) {
    if (out_.append_json_string(s) && !base::is_valid_utf8(s)) gave_up_ = true;
  }
  static bool utf8_text(std::string_view s) {
    return !base::json_scan::has_high_byte(s.data(), s.size()) || base::is_valid_utf8(s);
  }
  // True when writing `v` under `open` containers needs nothing the text path refuses.
  static bool plain_value(const JsonValue& v, size_t open) {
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

  base::TextBuffer& out_;
  std::vector<TopMember>& top_;
  std::string scratch_;
  size_t open_ = 0;
  bool comma_ = false;
  bool gave_up_ = false;
  bool with_metadata_;
  bool skipping_ = false;
};

// The canonical text of a receipt with its top-level members, for the cuts.
struct CanonicalReceipt {
  base::TextBuffer text;
  std::vector<CanonicalText::TopMember> top;

  // Calls `piece` with the bytes of the cut in order: the braces, and each
  // run of kept members (contiguous in the text) with the commas between runs.
  template <class F>
  void for_each_piece(CanonicalCut cut, F piece) const {
    const std::string_view all = text.view();
    piece(all.substr(0, 1));
    bool first = true;
    for (size_t i = 0; i < top.size();) {
      if (removed_by_cut(top[i].key, cut)) {
        ++i;
        continue;
      }
      size_t last = i;
      while (last + 1 < top.size() && !removed_by_cut(top[last + 1].key, cut)) ++last;
      if (!first) piece(std::string_view(","));
      first = false;
      piece(all.substr(top[i].start, top[last].end - top[i].start));
      i = last + 1;
    }
    piece(all.substr(all.size() - 1));
  }

  std::string bytes(CanonicalCut cut) const {
    if (cut == CanonicalCut::kFull) return std::string(text.view());
    std::string out;
    out.reserve(text.size());
    for_each_piece(cut, [&](std::string_view p) { out += p; });
    return out;
  }

  std::string digest(CanonicalCut cut) const {
    base::Sha256Hasher hasher;
    for_each_piece(cut, [&](std::string_view p) { hasher.update(p); });
    return base::sha256_prefixed_hex(hasher.finish());
  }

  // The content address and body digest. The pieces both cuts start with
  // (everything before the first member only one of them leaves out) are
  // hashed once.
  ReceiptDigests digests() const {
    std::vector<std::string_view> content, body;
    content.reserve(16);
    body.reserve(16);
    for_each_piece(CanonicalCut::kContent, [&](std::string_view p) { content.push_back(p); });
    for_each_piece(CanonicalCut::kBody, [&](std::string_view p) { body.push_back(p); });
    size_t shared = 0;
    while (shared < content.size() && shared < body.size() && content[shared].data() == body[shared].data() &&
           content[shared].size() == body[shared].size()) {
      ++shared;
    }
    base::Sha256Hasher content_hasher;
    for (size_t i = 0; i < shared; ++i) content_hasher.update(content[i]);
    base::Sha256Hasher body_hasher(content_hasher);
    for (size_t i = shared; i < content.size(); ++i) content_hasher.update(content[i]);
    for (size_t i = shared; i < body.size(); ++i) body_hasher.update(body[i]);
    return ReceiptDigests{base::sha256_prefixed_hex(content_hasher.finish()),
                          base::sha256_prefixed_hex(body_hasher.finish())};
  }
};

// Releasing an oversized buffer keeps one huge receipt from pinning its
// memory for the life of the thread.
constexpr size_t kKeptBufferBytes = size_t{1} << 20;

// What `use` makes of the canonical text of `receipt` for `cut` (the
// metadata is written only for the full cut), written into a buffer the
// thread reuses; none when the writer gave up (the text path then gives the
// exact refusal).
template <class F>
auto with_canonical(const Receipt& receipt, CanonicalCut cut, F use)
    -> std::optional<decltype(use(std::declval<CanonicalReceipt&>()))> {
  thread_local CanonicalReceipt canonical;
  canonical.text.clear();
  canonical.top.clear();
  CanonicalText w(canonical.text, canonical.top, cut == CanonicalCut::kFull);
  write_detail::write_receipt_members(w, receipt);
  std::optional<decltype(use(canonical))> result;
  if (!w.gave_up()) result = use(canonical);
  if (canonical.text.capacity() > kKeptBufferBytes) canonical = CanonicalReceipt{};
  return result;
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
  if (auto direct = with_canonical(receipt, cut, [&](const CanonicalReceipt& c) { return c.digest(cut); })) {
    return std::move(*direct);
  }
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
  if (auto direct = with_canonical(receipt, cut, [&](const CanonicalReceipt& c) { return c.bytes(cut); })) {
    return std::move(*direct);
  }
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
  // Both cuts leave "metadata" out.
  if (auto direct = with_canonical(receipt, CanonicalCut::kBody, [](const CanonicalReceipt& c) { return c.digests(); })) {
    return std::move(*direct);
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
