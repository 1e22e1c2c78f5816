// JSON engine throughput: reading a ~10 MB document of receipt-like records
// into records, writing it compact, and the canonical form plus SHA-256 of a
// 4 KB receipt-like document against SHA-256 alone.
// `bench_json --write-doc=PATH` writes the 10 MB document for the side-by-side
// script (bench/json_vs_python.sh) and exits.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/reference.h"

namespace zelk::base {
namespace {

// Generates synthetic JSON in memory and times zelk's reader, writer and SHA-256 on it.
// write_record emits one object, make_document repeats it up to a byte target, and big_document
// and small_document each keep one such text for the life of the process, so benchmarks that share
// a text work on the same bytes. The record specs map JSON keys to struct fields and have to agree
// with the keys write_record emits. main handles its own flag before the benchmark library sees
// the arguments.
struct Check {
  NonEmptyString check_id;
  std::string summary;
  bool passed = false;
  uint64_t duration_ms = 0;
};
// The pointer argument is unnamed and never read; its type alone selects this overload. The spec
// is a function-local static, so it is built on the first call and the returned reference stays
// valid afterwards.
const RecordSpec<Check>& json_record_spec(const Check*) {
  static const RecordSpec<Check> spec("struct Check", {
                                                          required<&Check::check_id>("check_id"),
                                                          required<&Check::summary>("summary"),
                                                          required<&Check::passed>("passed"),
                                                          required<&Check::duration_ms>("duration_ms"),
                                                      });
  return spec;
}

struct ReceiptLike {
  NonEmptyString id;
  DateTimeString created_at;
  NonEmptyString digest;
  Reference subject;
  std::vector<Reference> signals;
  std::vector<Check> checks;
  std::vector<NonEmptyString> tags;
  std::optional<std::map<std::string, JsonValue>> metadata;
};
const RecordSpec<ReceiptLike>& json_record_spec(const ReceiptLike*) {
  static const RecordSpec<ReceiptLike> spec("struct ReceiptLike", {
                                                                      required<&ReceiptLike::id>("id"),
                                                                      required<&ReceiptLike::created_at>("created_at"),
                                                                      required<&ReceiptLike::digest>("digest"),
                                                                      required<&ReceiptLike::subject>("subject"),
                                                                      defaulted<&ReceiptLike::signals>("signals"),
                                                                      defaulted<&ReceiptLike::checks>("checks"),
                                                                      defaulted<&ReceiptLike::tags>("tags"),
                                                                      optional<&ReceiptLike::metadata>("metadata"),
                                                                  });
  return spec;
}

// The varying values all derive from i, so a given i yields the same record on every run. Each
// begin call needs its end call before returning, because the caller is in the middle of an array.
void write_record(JsonWriter& w, int i) {
  std::string id = "rx_" + std::to_string(i);
  w.begin_object();
  w.member("id", "zelk:receipt:" + id);
  w.member("created_at", "2024-05-01T12:00:00.123Z");
  w.member("digest", sha256_prefixed_hex(id));
  w.key("subject").begin_object().member("type", "receipt").member("uri", "zelk:receipt:" + id).end_object();
  w.key("signals").begin_array();
  for (int s = 0; s < 3; ++s) {
    // Adjacent records share issue numbers: record 0 links issues 0, 1 and 2, record 1 links 1, 2
    // and 3.
    w.begin_object().member("type", "github_issue").member("uri", "https://example.test/issues/" + std::to_string(i + s));
    // The quotes and the backslash must be escaped on writing and unescaped on reading, and the
    // last two bytes form one UTF-8 character, so the text is not pure ASCII.
    w.member("label", "Issue \"quoted\" title with \\ and unicode \xc3\xa9");
    w.member("observed_at", "2024-05-01T12:00:00.000Z").end_object();
  }
  w.end_array();
  w.key("checks").begin_array();
  for (int c = 0; c < 4; ++c) {
    w.begin_object().member("check_id", "check-" + std::to_string(c)).member("summary", "compiles and tests pass");
    // passed is false for c = 0 and 3 and true for 1 and 2. With i = 2 and c = 3 the duration is 2
    // * 7 + 3 = 17.
    w.member("passed", c % 3 != 0).key("duration_ms").unsigned_integer(static_cast<uint64_t>(i * 7 + c)).end_object();
  }
  w.end_array();
  w.key("tags").begin_array().string("alpha").string("beta").end_array();
  // The added 0.25 keeps score from being a whole number, for example 3.25 for i = 3, while
  // attempt cycles through 0 to 4.
  w.key("metadata").begin_object().key("score").number(JsonNumber::from_float(0.25 + i)).key("attempt").integer(i % 5);
  w.key("nested").begin_object().key("list").begin_array().integer(1).integer(2).integer(3).end_array().end_object();
  w.end_object();
  w.end_object();
}

// The size is tested before each record, so the text can pass target_bytes by up to one record
// plus the closing bracket; a target of 0 gives an empty array.
std::string make_document(size_t target_bytes) {
  JsonWriter w;
  w.begin_array();
  for (int i = 0; w.text().size() < target_bytes; ++i) write_record(w, i);
  w.end_array();
  return *w.finish();
}

const std::string& big_document() {
  static const std::string doc = make_document(10 * 1024 * 1024);
  return doc;
}

const std::string& small_document() {
  // The target is 4096 - 900 = 3196 bytes, which leaves room for the overshoot of the last record.
  static const std::string doc = make_document(4 * 1024 - 900);
  return doc;
}

void BM_ReadRecords10MB(benchmark::State& state) {
  const std::string& doc = big_document();
  for (auto _ : state) {
    auto records = read_json_text<std::vector<ReceiptLike>>(doc);
    if (!records) state.SkipWithError(records.error().to_string().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadRecords10MB)->Unit(benchmark::kMillisecond);

void BM_ReadJsonValue10MB(benchmark::State& state) {
  const std::string& doc = big_document();
  for (auto _ : state) {
    auto v = deserialize_json_value(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadJsonValue10MB)->Unit(benchmark::kMillisecond);

void BM_WriteCompact10MB(benchmark::State& state) {
  auto value = deserialize_json_value(big_document());
  for (auto _ : state) {
    auto out = to_compact_json(*value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_document().size()));
}
BENCHMARK(BM_WriteCompact10MB)->Unit(benchmark::kMillisecond);

void BM_CanonicalSha256_4KB(benchmark::State& state) {
  auto value = deserialize_json_value(small_document());
  for (auto _ : state) {
    auto text = to_canonical_json(*value);
    auto digest = sha256_prefixed_hex(*text);
    benchmark::DoNotOptimize(digest);
  }
  // Runs once more after the loop, so finding the size adds no timed work.
  state.counters["bytes"] = static_cast<double>(to_canonical_json(*value)->size());
}
BENCHMARK(BM_CanonicalSha256_4KB);

void BM_Sha256Only_4KB(benchmark::State& state) {
  // The canonical text is made up front from the same document as in BM_CanonicalSha256_4KB, so
  // this loop times hashing alone and the gap between the two results is the cost of the canonical
  // form.
  std::string bytes = *to_canonical_json(*deserialize_json_value(small_document()));
  for (auto _ : state) {
    auto digest = sha256_prefixed_hex(bytes);
    benchmark::DoNotOptimize(digest);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_Sha256Only_4KB);

}  // namespace
}  // namespace zelk::base

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The prefix is 12 characters long, so argv[i] + 12 is the path after the equals sign.
    if (std::strncmp(argv[i], "--write-doc=", 12) == 0) {
      std::ofstream(argv[i] + 12, std::ios::binary) << zelk::base::big_document();
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
