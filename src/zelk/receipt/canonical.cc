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

// Rewrites one JSON text canonically in a single pass: members and elements
// are written in document order as they are read, and an object whose
// members did not come in name order is rearranged when it closes. State is
// shared across nesting levels as stacks, so a whole receipt costs a handful
// of buffer growths, not one per object.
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
  // One member of an open object: its decoded name (in the input text, or in
  // keys_ when the name had escapes) and its `"name":value` text in out_.
  struct Member {
    const char* key_in_text;  // null: the name is at key_offset in keys_
    size_t key_offset, key_size;
    size_t start, end;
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
      Member m{nullptr, keys_.size(), key->size(), 0, 0};
      if (!removed) {
        if (in_text(*key)) {
          m.key_in_text = key->data();
        } else {
          keys_.append(*key);
        }
        if (members_.size() > members_base) out_ += ',';
        m.start = out_.size();
        append_string(*key);
        out_ += ':';
      }
      if (auto colon = reader_.member_colon(); !colon) { inner = std::move(colon); break; }
      if (removed) {
        // Still read, so a removed member nested too deep fails as it would
        // when the whole receipt is read back.
        if (auto s = reader_.skip_value(); !s) { inner = std::move(s); break; }
        continue;
      }
      if (auto v = value(false); !v) { inner = std::move(v); break; }
      m.end = out_.size();
      members_.push_back(m);
    }
    reader_.leave_container();
    if (!inner) return std::unexpected(reader_.attach_position(std::move(inner.error())));
    if (auto end = reader_.end_object(); !end) return std::unexpected(reader_.attach_position(std::move(end.error())));
    out_ += '}';
    order_members(object_start, members_base);
    if (top && want_content_) cut_content(members_base);
    members_.resize(members_base);
    keys_.resize(keys_base);
    return {};
  }

  std::string_view key_of(const Member& m) const {
    if (m.key_in_text != nullptr) return std::string_view(m.key_in_text, m.key_size);
    return std::string_view(keys_).substr(m.key_offset, m.key_size);
  }

  // Puts the members of the object written at `object_start` in name order;
  // of repeated names the later one stays. Members that came in strict name
  // order, as a canonical text's do, are left where they are.
  void order_members(size_t object_start, size_t members_base) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(members_base);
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
    scratch_.assign(out_, object_start, std::string::npos);
    out_.resize(object_start);
    out_ += '{';
    // Kept members are moved down over the shadowed ones, with their new
    // places, so the content cut sees what was written.
    auto kept = begin;
    for (auto it = begin; it != end; ++it) {
      if (it + 1 != end && key_of(*(it + 1)) == key_of(*it)) continue;
      if (kept != begin) out_ += ',';
      Member m = *it;
      m.start = out_.size();
      out_.append(scratch_, it->start - object_start, it->end - it->start);
      m.end = out_.size();
      *kept++ = m;
    }
    members_.erase(kept, end);
    out_ += '}';
  }

  // The content bytes: the top-level object as written, without "id" and "lineage".
  void cut_content(size_t members_base) {
    content_ = "{";
    bool first = true;
    for (size_t i = members_base; i < members_.size(); ++i) {
      const Member& m = members_[i];
      if (removed_by_cut(key_of(m), CanonicalCut::kContent)) continue;
      if (!first) content_ += ',';
      first = false;
      content_.append(out_, m.start, m.end - m.start);
    }
    content_ += '}';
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
