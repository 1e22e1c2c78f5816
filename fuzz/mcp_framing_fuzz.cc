// The MCP frame reader over a stream of bytes, with the splits chosen by the
// fuzzer. However the bytes arrive, the messages and the final failure are
// the same as when every read fills the room the reader offers; each message
// framed either way (a line only for an object) reads back as itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zelk/adapters/mcp_framing.h"
#include "zelk/base/json_writer.h"

namespace {

using namespace zelk;
using adapters::McpFraming;
using adapters::McpFrameReader;

struct Outcome {
  std::vector<std::string> messages;  // compact JSON, framing letter first
  std::optional<std::string> failure;
  size_t left = 0;                    // bytes held at the end, not yet a message
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const adapters::McpMessage& m) {
  auto json = base::to_compact_json(m.value);
  fuzz::require(json.has_value(), "a read message cannot be written");
  return (m.framing == McpFraming::kNewlineDelimited ? "n" : "c") + *json;
}

// Takes every whole message the reader holds; false once it failed.
bool drain(McpFrameReader& reader, Outcome& out) {
  for (;;) {
    auto next = reader.next();
    if (!next) {
      out.failure = next.error().message();
      fuzz::require(reader.room() == 0, "a failed reader still takes bytes");
      return false;
    }
    if (!*next) {
      fuzz::require(reader.room() >= 1, "a reader that asks for more has no room");
      return true;
    }
    out.messages.push_back(describe(**next));
  }
}

// Feeds `stream` in pieces of at most the sizes in `splits` (used in turn,
// again from the start) and never more than the reader's room.
Outcome read_stream(std::string_view stream, size_t limit, const std::vector<size_t>& splits) {
  McpFrameReader reader(limit);
  Outcome out;
  size_t turn = 0;
  while (!stream.empty()) {
    if (!drain(reader, out)) return out;
    size_t piece = reader.room();
    if (!splits.empty()) piece = std::min(piece, splits[turn++ % splits.size()]);
    piece = std::min(piece, stream.size());
    reader.append(stream.substr(0, piece));
    stream.remove_prefix(piece);
  }
  if (drain(reader, out)) out.left = reader.buffered();
  return out;
}

void check_round_trip(const std::string& described, size_t limit) {
  auto value = base::deserialize_json_value(std::string_view(described).substr(1));
  fuzz::require(value.has_value(), "a message's compact form is refused", described);
  for (McpFraming framing : {McpFraming::kNewlineDelimited, McpFraming::kContentLength}) {
    // A line is known as a message by its "{"; other values travel with a header.
    if (framing == McpFraming::kNewlineDelimited && !value->is_object()) continue;
    auto framed = adapters::encode_mcp_message(*value, framing);
    fuzz::require(framed.has_value(), "a read message cannot be framed");
    McpFrameReader reader(limit + 64);
    reader.append(*framed);
    auto next = reader.next();
    fuzz::require(next.has_value() && next->has_value(), "a framed message does not read back", *framed);
    fuzz::require((**next).value == *value && (**next).framing == framing, "a framed message reads back different",
                  *framed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  // The real limits, and small ones that a short input can pass.
  static constexpr size_t kLimits[] = {adapters::kMcpClientMessageLimit, adapters::kMcpServerMessageLimit, 1, 16, 64};
  const size_t limit = kLimits[provider.ConsumeIntegralInRange<size_t>(0, std::size(kLimits) - 1)];
  std::vector<size_t> splits(provider.ConsumeIntegralInRange<size_t>(1, 16));
  for (auto& s : splits) s = provider.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string stream = provider.ConsumeRemainingBytesAsString();
  const Outcome whole = read_stream(stream, limit, {});
  const Outcome split = read_stream(stream, limit, splits);
  fuzz::require(whole == split, "the messages depend on how the bytes were split");
  const Outcome bytewise = read_stream(stream, limit, {1});
  fuzz::require(whole == bytewise, "the messages differ when read byte by byte");
  for (const auto& m : whole.messages) check_round_trip(m, limit);
  return 0;
}
