/*
 * Turns receipts, or single members of one, into JSON text or a JSON value tree. Two small
 * adapters offer the same calls, one appending compact text to a string and the other forwarding
 * to a JsonWriter, so the same record writers drive both. The value forms write compact text first
 * and parse it back, which ties the tree to what the text says. In the compact path a bad number
 * only sets a flag, so the callers here check it after writing and before using the text.
 */
#include "zelk/receipt/receipt_write.h"

#include <charconv>

#include <fmt/format.h>

#include "zelk/base/record.h"
#include "zelk/base/reference.h"
#include "zelk/receipt/receipt_write_members.h"

namespace zelk::receipt {
namespace {

using namespace write_detail;

// Compact text straight into one buffer, with the call shape of JsonWriter so
// the record writers below serve both.
class CompactText {
 public:
  static constexpr bool kNameOrder = false;

  explicit CompactText(std::string& out) : out_(out) {}

  CompactText& begin_object() { return open('{'); }
  CompactText& end_object() { return close('}'); }
  CompactText& begin_array() { return open('['); }
  CompactText& end_array() { return close(']'); }
  // Clearing the comma flag after the colon keeps the value that follows from being preceded by a
  // comma.
  CompactText& key(std::string_view k) {
    separate();
    base::append_json_string(out_, k);
    out_ += ':';
    comma_ = false;
    return *this;
  }
  CompactText& null() { return raw("null"); }
  CompactText& boolean(bool b) { return raw(b ? "true" : "false"); }
  CompactText& string(std::string_view s) {
    separate();
    base::append_json_string(out_, s);
    comma_ = true;
    return *this;
  }
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice and the conversion needs no
  // error check.
  CompactText& unsigned_integer(uint64_t u) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, u).ptr;
    return raw(std::string_view(digits, end - digits));
  }
  // A failure does not stop the writing: the flag stays set and later calls go on appending, so
  // the buffer is of no use once failed() is true.
  CompactText& number(const JsonNumber& n) {
    separate();
    if (!base::append_json_number(out_, n)) failed_ = true;
    comma_ = true;
    return *this;
  }
  CompactText& value(const JsonValue& v) {
    separate();
    if (!base::append_json(out_, v)) failed_ = true;
    comma_ = true;
    return *this;
  }
  void reference(const Reference& r) {
    separate();
    base::write_reference(out_, r);
    comma_ = true;
  }
  bool failed() const { return failed_; }

 private:
  // Writes the comma owed by the previous sibling. For {"a":1,"b":2} the flag is false after the
  // brace, true after 1, so key b adds the comma, and false again after its colon.
  void separate() {
    if (comma_) out_ += ',';
  }
  CompactText& open(char c) {
    separate();
    out_ += c;
    comma_ = false;
    return *this;
  }
  // A closing bracket never takes a comma before it. Setting the flag afterwards marks the whole
  // container as one finished value of its parent, which is why a single flag is enough at any
  // nesting depth.
  CompactText& close(char c) {
    out_ += c;
    comma_ = true;
    return *this;
  }
  CompactText& raw(std::string_view text) {
    separate();
    out_ += text;
    comma_ = true;
    return *this;
  }

  // Borrowed from the caller, so the string must outlive this object.
  std::string& out_;
  bool comma_ = false;
  bool failed_ = false;
};

// The pretty and compact JsonWriter behind the same calls.
class WriterText {
 public:
  static constexpr bool kNameOrder = false;

  explicit WriterText(base::JsonWriter& w) : w_(w) {}
  WriterText& begin_object() { w_.begin_object(); return *this; }
  WriterText& end_object() { w_.end_object(); return *this; }
  WriterText& begin_array() { w_.begin_array(); return *this; }
  WriterText& end_array() { w_.end_array(); return *this; }
  WriterText& key(std::string_view k) { w_.key(k); return *this; }
  WriterText& null() { w_.null(); return *this; }
  WriterText& boolean(bool b) { w_.boolean(b); return *this; }
  WriterText& string(std::string_view s) { w_.string(s); return *this; }
  WriterText& unsigned_integer(uint64_t u) { w_.unsigned_integer(u); return *this; }
  WriterText& number(const JsonNumber& n) { w_.number(n); return *this; }
  WriterText& value(const JsonValue& v) { w_.value(v); return *this; }
  void reference(const Reference& r) { base::write_reference(w_, r); }

 private:
  // Commas, layout and number failures are left to this writer, so the adapter keeps no state and
  // has no failed() of its own.
  base::JsonWriter& w_;
};

// Releasing an oversized buffer keeps one huge receipt from pinning its
// memory for the life of the thread.
constexpr size_t kKeptScratchBytes = size_t{1} << 20;

}  // namespace

base::WriteResult<std::string> write_receipt_json(const Receipt& receipt) {
  // The text is built in a buffer reused by the thread, then copied out at
  // its final size: one allocation per receipt once the buffer has grown.
  thread_local std::string scratch;
  // Clearing drops the previous receipt's text but in practice keeps the capacity for reuse. Since
  // the buffer is shared by all calls on a thread, nothing reached from the member writers may
  // call this function again.
  scratch.clear();
  CompactText text(scratch);
  write_receipt_members(text, receipt);
  base::WriteResult<std::string> result;
  if (text.failed()) {
    result = std::unexpected(base::non_finite_number_error());
  } else {
    // A copy, not a move: moving would hand the grown buffer to the caller and the next receipt
    // would have to grow a new one.
    result = std::string(scratch);
  }
  // This comes after the copy, because the swap destroys the text. Swapping with an empty
  // temporary gives the memory back, which clear() would not. A capacity of exactly 1048576 bytes
  // is still kept.
  if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
  return result;
}

void write_receipt(base::JsonWriter& writer, const Receipt& receipt) {
  WriterText text(writer);
  write_receipt_members(text, receipt);
}

void write_fanout_sync_points(base::JsonWriter& writer, const std::vector<FanoutReceiptSyncPoint>& points) {
  WriterText text(writer);
  write_sync_points(text, points);
}

namespace {

// The value of what `write` puts into a compact text: the one writer serves
// the value forms too.
template <class Write>
base::WriteResult<JsonValue> written_value(Write write) {
  std::string text;
  CompactText w(text);
  write(w);
  if (w.failed()) return std::unexpected(base::non_finite_number_error());
  // Our own compact text nests exactly as deep as the record; read it with a
  // budget that cannot run out so the value form never fails for depth.
  base::JsonReader reader(text, UINT32_MAX);
  auto value = base::deserialize_json_value(reader);
  if (!value) return std::unexpected(base::non_finite_number_error());
  return std::move(*value);
}

// The receipt is touched only after the value has been built in full, so a failure leaves it as it
// was. A member already stored under the key is replaced.
template <class Write>
base::WriteResult<void> insert_written(JsonObject& receipt, std::string_view key, Write write) {
  auto value = written_value(write);
  if (!value) return std::unexpected(value.error());
  receipt.insert_or_assign(std::string(key), std::move(*value));
  return {};
}

}  // namespace

base::WriteResult<JsonValue> receipt_to_json_value(const Receipt& receipt) {
  return written_value([&](CompactText& w) { write_receipt_members(w, receipt); });
}

void subject_to_json(JsonObject& receipt, const Subject& subject) {
  (void)insert_written(receipt, "subject", [&](CompactText& w) { write_subject(w, subject); });
}

base::WriteResult<void> receipt_authority_to_json(JsonObject& receipt, const ReceiptAuthority& authority) {
  return insert_written(receipt, "authority", [&](CompactText& w) { write_authority(w, authority); });
}

// An empty list still inserts the member, as an empty array.
void decision_to_json(JsonObject& receipt, const std::vector<Decision>& decisions) {
  (void)insert_written(receipt, "decisions", [&](CompactText& w) {
    w.begin_array();
    for (const auto& d : decisions) write_decision(w, d);
    w.end_array();
  });
}

void receipt_act_to_json(JsonObject& receipt, const std::vector<ReceiptAct>& acts) {
  (void)insert_written(receipt, "acts", [&](CompactText& w) {
    w.begin_array();
    for (const auto& a : acts) write_act(w, a);
    w.end_array();
  });
}

void seal_to_json(JsonObject& receipt, const Seal& seal) {
  (void)insert_written(receipt, "seal", [&](CompactText& w) { write_seal(w, seal); });
}

base::WriteResult<void> lineage_to_json(JsonObject& receipt, const std::optional<Lineage>& lineage) {
  // The null goes through the same writer as a real lineage, so the key is present in both cases.
  return insert_written(receipt, "lineage", [&](CompactText& w) {
    if (lineage) {
      write_lineage(w, *lineage);
    } else {
      w.null();
    }
  });
}

std::string receipt_serialization_failure(const base::WriteError& error) {
  return fmt::format("failed to serialize receipt: {}", error.message());
}

}  // namespace zelk::receipt
