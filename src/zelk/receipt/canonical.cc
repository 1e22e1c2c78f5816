#include "zelk/receipt/canonical.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/receipt/receipt_write.h"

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

// Rewrites one JSON text canonically in a single pass: values are written in
// document order, and each object's members are put in name order when the
// object closes. State is shared across nesting levels as stacks so that a
// whole receipt costs a handful of buffer growths, not one per object.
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
  struct Member {
    size_t key_start, key_size;      // in keys_
    size_t value_start, value_size;  // in out_
  };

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

  // A string the reader could return as a view of the input had no escapes,
  // so it holds no byte the writer escapes: its bytes are already canonical.
  void append_string(std::string_view s) {
    const std::string_view text = reader_.text();
    if (s.data() >= text.data() && s.data() + s.size() <= text.data() + text.size()) {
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
    const size_t members_base = members_.size();
    const size_t keys_base = keys_.size();
    ReadResult<void> inner;
    for (bool first = true;; first = false) {
      auto more = reader_.next_member(first);
      if (!more) { inner = std::unexpected(std::move(more.error())); break; }
      if (!*more) break;
      auto key = reader_.read_string();
      if (!key) { inner = std::unexpected(std::move(key.error())); break; }
      const bool removed = top && removed_by_cut(*key, cut_);
      Member m{keys_.size(), key->size(), 0, 0};
      keys_.append(*key);
      if (auto colon = reader_.member_colon(); !colon) { inner = std::move(colon); break; }
      if (removed) {
        // Still read, so a removed member nested too deep fails as it would
        // when the whole receipt is read back.
        keys_.resize(m.key_start);
        if (auto s = reader_.skip_value(); !s) { inner = std::move(s); break; }
        continue;
      }
      m.value_start = out_.size();
      if (auto v = value(false); !v) { inner = std::move(v); break; }
      m.value_size = out_.size() - m.value_start;
      members_.push_back(m);
    }
    reader_.leave_container();
    if (!inner) return std::unexpected(reader_.attach_position(std::move(inner.error())));
    if (auto end = reader_.end_object(); !end) return std::unexpected(reader_.attach_position(std::move(end.error())));
    emit_sorted(object_start, members_base, top && want_content_);
    members_.resize(members_base);
    keys_.resize(keys_base);
    return {};
  }

  std::string_view key_of(const Member& m) const { return std::string_view(keys_).substr(m.key_start, m.key_size); }

  // Replaces the values written since `object_start` by the object text with
  // its members in name order; of repeated names the later one stays.
  void emit_sorted(size_t object_start, size_t members_base, bool also_content) {
    auto begin = members_.begin() + static_cast<std::ptrdiff_t>(members_base);
    auto end = members_.end();
    std::stable_sort(begin, end, [this](const Member& a, const Member& b) { return key_of(a) < key_of(b); });
    scratch_.assign(out_, object_start, std::string::npos);
    out_.resize(object_start);
    out_ += '{';
    if (also_content) content_ = "{";
    bool first = true;
    bool first_content = true;
    for (auto it = begin; it != end; ++it) {
      if (it + 1 != end && key_of(*(it + 1)) == key_of(*it)) continue;
      const size_t member_start = out_.size() + (first ? 0 : 1);
      if (!first) out_ += ',';
      first = false;
      base::append_json_string(out_, key_of(*it));
      out_ += ':';
      out_.append(scratch_, it->value_start - object_start, it->value_size);
      if (also_content && !removed_by_cut(key_of(*it), CanonicalCut::kContent)) {
        if (!first_content) content_ += ',';
        first_content = false;
        content_.append(out_, member_start, std::string::npos);
      }
    }
    out_ += '}';
    if (also_content) content_ += '}';
  }

  JsonReader reader_;
  CanonicalCut cut_;
  std::string out_;
  std::string keys_;
  std::string scratch_;
  std::vector<Member> members_;
  bool want_content_ = false;
  std::string content_;
};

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
