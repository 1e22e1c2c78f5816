/*
 * Turns the YAML text of a harness fixture into a RawHarnessFixture, stopping at the first
 * problem. The text becomes a node tree, and a reader walks it by node index from the root. Each
 * record goes through one shared loop that matches keys against a name table and hands the value
 * to a callback by position in that table, so a table and its switch must stay in step. Free-form
 * JSON members are checked and converted by the shared YAML value reader. Errors travel up as
 * values with a path and are rendered to text only at the end.
 */
#include "zelk/harness/fixture_document.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <variant>

#include "zelk/base/json_reader.h"
#include "zelk/parser/yaml_json_document.h"
#include "zelk/receipt/receipt_names.h"

namespace zelk::harness {
namespace {

using base::JsonObject;
using base::JsonValue;
using parser::YamlNode;
using parser::YamlNodeKind;
using parser::YamlTree;
using parser::yaml_values::child_path;
using parser::yaml_values::describe;
using parser::yaml_values::fail_at;
using parser::yaml_values::FixtureReadError;
using parser::yaml_values::is_local_tag;
using parser::yaml_values::is_null_word;
using parser::yaml_values::item_path;
using parser::yaml_values::kCoreTagPrefix;
using parser::yaml_values::Read;
using parser::yaml_values::read_tree;
using parser::yaml_values::YamlValueReader;
namespace msg = base::read_messages;

// The strict record reader of fixture documents.
class FixtureReader {
 public:
  explicit FixtureReader(const YamlTree& tree) : tree_(tree), values_(tree) {}

  Read<RawHarnessFixture> fixture(uint32_t index) {
    // The position of a name is its case number in the switch below, and the required check
    // further down also uses positions 0 and 1. Reorder all three together.
    static constexpr std::array<std::string_view, 9> kNames = {"name",   "kind", "target", "runner",  "inputs",
                                                               "env",    "caller", "expect", "metadata"};
    RawHarnessFixture out;
    std::array<bool, kNames.size()> seen{};
    auto read_member = [&](size_t member, uint32_t value, const std::string& path) -> Read<void> {
      switch (member) {
        case 0: return assign(out.name, text(value, path));
        case 1: return assign(out.kind, enumeration(value, path, kKindNames, parse_kind));
        case 2: return assign(out.target, optional_text(value, path));
        case 3: return assign(out.runner, optional_text(value, path));
        case 4: return assign(out.inputs, json_map(value, path));
        case 5: return assign(out.env, text_map(value, path));
        case 6: return assign(out.caller, json_map(value, path));
        case 7: return assign(out.expect, expectation(value, path));
        default: return assign(out.metadata, json_map(value, path));
      }
    };
    auto read = record(index, "", "struct RawHarnessFixture", kNames, seen, read_member, false);
    if (!read) return std::unexpected(std::move(read.error()));
    // Checked only after the whole mapping was read, so a bad member is reported before a missing
    // one. With both absent, `name` is reported first. A key with an empty value counts as
    // present: `name:` passes and gives an empty name.
    for (size_t required : {size_t{0}, size_t{1}}) {
      if (!seen[required]) return std::unexpected(at_record(index, "", msg::missing_field(kNames[required])));
    }
    return out;
  }

 private:
  // Listed in the order of the HarnessFixtureKind values, because the index of the matched name is
  // cast straight to the enum. A name put in the wrong place would be read as another kind without
  // any error.
  static constexpr std::array<std::string_view, 6> kKindNames = {"skill", "graph", "mcp", "a2a", "agent", "agent_task"};
  static constexpr std::array<std::string_view, 5> kStatusNames = {"sealed", "failure", "needs_agent", "policy_denied",
                                                                   "escalated"};
  static constexpr std::array<std::string_view, 1> kSchemaNames = {"zelk.receipt.v1"};

  static HarnessFixtureKind parse_kind(size_t i) { return static_cast<HarnessFixtureKind>(i); }
  static HarnessExpectedStatus parse_status(size_t i) { return static_cast<HarnessExpectedStatus>(i); }
  static receipt::ClosureDisposition parse_disposition(size_t i) { return static_cast<receipt::ClosureDisposition>(i); }
  // The schema is only checked against its one allowed name and not stored, so the number returned
  // here carries no meaning.
  static int parse_schema(size_t) { return 0; }

  // Lets a switch case read and store in one expression. On an error the slot keeps its old value
  // and the error is passed on, which ends the record.
  template <typename T>
  static Read<void> assign(T& slot, Read<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    slot = std::move(*value);
    return {};
  }

  const YamlNode& node(uint32_t index) const { return tree_.nodes[index]; }

  FixtureReadError at_record(uint32_t index, const std::string& path, std::string message) const {
    return fail_at(path, node(index), std::move(message));
  }

  // Looks at style and text but not at the tag. Callers to which a tag matters test it themselves,
  // as the list and map readers do.
  static bool plain_empty(const YamlNode& n) { return n.kind == YamlNodeKind::kScalar && n.plain && n.text.empty(); }

  // Whether a member value counts as absent for an optional member.
  static bool null_value(const YamlNode& n) {
    // Quoting makes a value text: `runner: "null"` is the word, while an unquoted null is an
    // absent member.
    if (n.kind != YamlNodeKind::kScalar || !n.plain) return false;
    if (n.tag.empty()) return n.text.empty() || is_null_word(n.text);
    // With a tag, only the core null tag on a null word counts as absent. `!!str null` therefore
    // goes on to be read as the text null.
    return n.tag == fmt::format("{}null", kCoreTagPrefix) && is_null_word(n.text);
  }

  Read<void> core_null_check(const YamlNode& n, const std::string& path) const {
    // Refuses a value tagged as null that holds something else, such as `!!null abc`. Without this
    // step the optional readers would go on and take abc as ordinary text.
    if (n.kind == YamlNodeKind::kScalar && n.plain && n.tag == fmt::format("{}null", kCoreTagPrefix) &&
        !is_null_word(n.text)) {
      return std::unexpected(fail_at(path, n, msg::invalid_value(msg::found_string(n.text), "null")));
    }
    return {};
  }

  // Reads a mapping record: `read_member(i, value, path)` for known member i;
  // unknown names are refused, or collected into `extra` when given.
  template <size_t N, typename ReadMember>
  Read<void> record(uint32_t index, const std::string& path, std::string_view expecting,
                    const std::array<std::string_view, N>& names, std::array<bool, N>& seen, ReadMember&& read_member,
                    bool depth_counted, std::set<std::string>* extra = nullptr) {
    const YamlNode& n = node(index);
    // A key with nothing after it stands for a record with no members, so `expect:` alone gives
    // the defaults. At the root it leaves nothing seen, and the caller then reports the missing
    // name.
    if (plain_empty(n)) return {};
    if (n.kind != YamlNodeKind::kMapping) {
      return std::unexpected(fail_at(path, n, msg::invalid_type(describe(n), expecting)));
    }
    // Children alternate between key and value, so a pair starts at each even index and the value
    // sits at i + 1.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YamlNode& key = node(n.children[i]);
      if (key.kind != YamlNodeKind::kScalar) {
        return std::unexpected(fail_at(path, key, msg::invalid_type(describe(key), "field identifier")));
      }
      // N is one past the last valid position and means that no name matched.
      size_t member = N;
      for (size_t m = 0; m < N; ++m) {
        if (names[m] == key.text) member = m;
      }
      const std::string value_path = child_path(path, key.text);
      if (member == N) {
        if (extra == nullptr) {
          return std::unexpected(fail_at(path, key, msg::unknown_field(key.text, msg::name_list(names.data(), N))));
        }
        // The value of a collected unknown member is dropped and only its name is kept, but it
        // must still pass the value check.
        if (auto checked = values_.check(n.children[i + 1], value_path, 1); !checked) return checked;
        extra->insert(key.text);
        continue;
      }
      // Tested before the second value is read, so a repeated member can't overwrite the first.
      // The error points at the record, not at the repeated key.
      if (seen[member]) return std::unexpected(at_record(index, path, msg::duplicate_field(names[member])));
      seen[member] = true;
      if (auto r = read_member(member, n.children[i + 1], value_path); !r) return r;
    }
    return {};
  }

  // Takes any scalar as written, whatever its type would be in YAML: `name: 12` gives "12" and
  // `name: null` gives "null". Only lists, maps and other non-scalar nodes are refused.
  Read<std::string> text(uint32_t index, const std::string& path) const {
    const YamlNode& n = node(index);
    if (n.kind != YamlNodeKind::kScalar) {
      return std::unexpected(fail_at(path, n, msg::invalid_type(describe(n), "a string")));
    }
    return n.text;
  }

  Read<std::optional<std::string>> optional_text(uint32_t index, const std::string& path) const {
    const YamlNode& n = node(index);
    // The null test comes first, since reading as text would turn null into the word. `runner:`
    // gives no value, but `runner: ""` gives an empty string, because quoted text is not plain.
    if (null_value(n)) return std::optional<std::string>();
    if (auto r = core_null_check(n, path); !r) return std::unexpected(std::move(r.error()));
    auto t = text(index, path);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }

  Read<std::vector<std::string>> text_list(uint32_t index, const std::string& path) const {
    const YamlNode& n = node(index);
    std::vector<std::string> out;
    // Only an untagged empty value stands for an empty list. The word null is not accepted here:
    // `steps: null` fails as not being a sequence.
    if (plain_empty(n) && n.tag.empty()) return out;
    if (n.kind != YamlNodeKind::kSequence) {
      return std::unexpected(fail_at(path, n, msg::invalid_type(describe(n), "a sequence")));
    }
    for (size_t i = 0; i < n.children.size(); ++i) {
      auto item = text(n.children[i], item_path(path, i));
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // The entries of a map member, each key read as text; `value` reads each value.
  template <typename V, typename ReadValue>
  Read<std::map<std::string, V, std::less<>>> map_entries(uint32_t index, const std::string& path,
                                                          ReadValue&& value) const {
    const YamlNode& n = node(index);
    std::map<std::string, V, std::less<>> out;
    if (plain_empty(n) && n.tag.empty()) return out;
    if (n.kind != YamlNodeKind::kMapping) {
      return std::unexpected(fail_at(path, n, msg::invalid_type(describe(n), "a map")));
    }
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YamlNode& key = node(n.children[i]);
      if (key.kind != YamlNodeKind::kScalar) {
        return std::unexpected(fail_at(path, key, msg::invalid_type(describe(key), "a string")));
      }
      auto v = value(n.children[i + 1], child_path(path, key.text));
      if (!v) return std::unexpected(std::move(v.error()));
      // Should a key come twice, the later value replaces the earlier one, unlike in a record,
      // where a repeated member is an error.
      out.insert_or_assign(key.text, std::move(*v));
    }
    return out;
  }

  Read<std::map<std::string, std::string>> text_map(uint32_t index, const std::string& path) const {
    auto entries = map_entries<std::string>(index, path, [&](uint32_t v, const std::string& p) { return text(v, p); });
    if (!entries) return std::unexpected(std::move(entries.error()));
    // Rebuilt because the two map types differ in their comparator and can't be assigned to each
    // other.
    return std::map<std::string, std::string>(entries->begin(), entries->end());
  }

  Read<JsonObject> json_map(uint32_t index, const std::string& path) const {
    const YamlNode& holder = node(index);
    auto entries = map_entries<JsonValue>(index, path, [&](uint32_t v, const std::string& p) -> Read<JsonValue> {
      // The check runs before the conversion so that its error can name the exact entry. A
      // conversion failure is reported at the whole map instead, using the outer path and node.
      if (auto checked = values_.check(v, p, 1); !checked) return std::unexpected(std::move(checked.error()));
      auto converted = values_.convert(v);
      if (!converted) return std::unexpected(fail_at(path, holder, std::string(kNoVariant)));
      return std::move(*converted);
    });
    if (!entries) return std::unexpected(std::move(entries.error()));
    return JsonObject(std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }

  // Drops the array length from the type, so that fixed tables and the spans used for optional
  // members share one implementation.
  template <typename T, size_t N>
  Read<T> enumeration(uint32_t index, const std::string& path, const std::array<std::string_view, N>& names,
                      T (*make)(size_t)) const {
    return enumeration_of(index, path, std::span<const std::string_view>(names.data(), N), make);
  }

  // Accepts a name in two forms, as a scalar (`kind: graph`) or as a local tag (`kind: !graph`).
  // The index of the match goes to `make`, so `names` must follow the order that `make` assumes.
  // Matching is exact, including case.
  template <typename T>
  Read<T> enumeration_of(uint32_t index, const std::string& path, std::span<const std::string_view> names,
                         T (*make)(size_t)) const {
    const YamlNode& n = node(index);
    const std::string listed = msg::name_list(names.data(), names.size());
    auto named = [&](std::string_view word) -> std::optional<size_t> {
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == word) return i;
      }
      return std::nullopt;
    };
    if (is_local_tag(n.tag)) {
      // Drops the leading "!" so that the rest can be compared with the names.
      std::string_view word = std::string_view(n.tag).substr(1);
      auto found = named(word);
      if (!found) return std::unexpected(fail_at(path, n, msg::unknown_variant(word, listed)));
      // In the tag form the tag is the whole value, so only an empty or null scalar may follow.
      // `!graph` passes, `!graph x` is refused.
      if (n.kind != YamlNodeKind::kScalar || !(n.text.empty() || is_null_word(n.text))) {
        return std::unexpected(fail_at(path, n, msg::invalid_value(describe_untagged(n), "null")));
      }
      return make(*found);
    }
    if (n.kind != YamlNodeKind::kScalar) {
      return std::unexpected(fail_at(path, n, msg::invalid_type(describe(n), "a YAML tag starting with '!'")));
    }
    auto found = named(n.text);
    if (!found) return std::unexpected(fail_at(path, n, msg::unknown_variant(n.text, listed)));
    return make(*found);
  }

  static std::string describe_untagged(const YamlNode& n) {
    // Works on a copy because the tree is shared and read-only here. Clearing the tag makes the
    // message describe the content that followed it.
    YamlNode copy = n;
    copy.tag.clear();
    return describe(copy);
  }

  template <typename T>
  Read<std::optional<T>> optional_enumeration(uint32_t index, const std::string& path,
                                              std::span<const std::string_view> names, T (*make)(size_t)) const {
    const YamlNode& n = node(index);
    // Without this test an empty `status:` would be refused as an unknown name. `status: !sealed`
    // also has empty text, but its tag keeps it from counting as null, so it is still read as
    // sealed.
    if (null_value(n)) return std::optional<T>();
    if (auto r = core_null_check(n, path); !r) return std::unexpected(std::move(r.error()));
    auto v = enumeration_of(index, path, names, make);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(*v);
  }

  Read<RawHarnessExpectation> expectation(uint32_t index, const std::string& path) {
    static constexpr std::array<std::string_view, 3> kNames = {"status", "receipt", "steps"};
    RawHarnessExpectation out;
    std::array<bool, kNames.size()> seen{};
    auto read_member = [&](size_t member, uint32_t value, const std::string& p) -> Read<void> {
      switch (member) {
        case 0: return assign(out.status, optional_enumeration(value, p, kStatusNames, parse_status));
        case 1: {
          // Has to come before the record reader, which would take an empty value as a record with
          // no members. So `receipt:` leaves the expectation unset, while `receipt: {}` sets one
          // that names nothing.
          if (null_value(node(value))) return {};
          if (auto r = core_null_check(node(value), p); !r) return r;
          auto read = receipt_expectation(value, p);
          if (!read) return std::unexpected(std::move(read.error()));
          out.receipt = std::move(*read);
          return {};
        }
        default: return assign(out.steps, text_list(value, p));
      }
    };
    auto read = record(index, path, "struct RawHarnessExpectation", kNames, seen, read_member, true);
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
  }

  Read<RawReceiptExpectation> receipt_expectation(uint32_t index, const std::string& path) {
    // These positions are the case numbers below. Text members tell absent from empty, but the
    // four lists at the end do not: a missing list and an empty one both end up empty.
    static constexpr std::array<std::string_view, 12> kNames = {
        "schema",      "body_digest", "receipt_id",   "receipt_digest", "harness_id",         "state",
        "disposition", "reason_code", "act_ids",      "decision_ids",   "child_receipt_refs", "verification_refs"};
    RawReceiptExpectation out;
    std::array<bool, kNames.size()> seen{};
    auto read_member = [&](size_t member, uint32_t value, const std::string& p) -> Read<void> {
      switch (member) {
        case 0: {
          // Not an optional read, so `schema:` with no value is refused as an unknown name instead
          // of being ignored.
          auto schema = enumeration(value, p, kSchemaNames, parse_schema);
          if (!schema) return std::unexpected(std::move(schema.error()));
          return {};
        }
        case 1: return assign(out.body_digest, optional_text(value, p));
        case 2: return assign(out.receipt_id, optional_text(value, p));
        case 3: return assign(out.receipt_digest, optional_text(value, p));
        case 4: return assign(out.harness_id, optional_text(value, p));
        case 5: return assign(out.state, optional_text(value, p));
        case 6:
          // The names come from the receipt code and the index is cast to ClosureDisposition, so
          // that table has to list them in the order of the enum values.
          return assign(out.disposition,
                        optional_enumeration(value, p, receipt::json_enum_names(receipt::ClosureDisposition{}),
                                             parse_disposition));
        case 7: return assign(out.reason_code, optional_text(value, p));
        case 8: return assign(out.act_ids, text_list(value, p));
        case 9: return assign(out.decision_ids, text_list(value, p));
        case 10: return assign(out.child_receipt_refs, text_list(value, p));
        default: return assign(out.verification_refs, text_list(value, p));
      }
    };
    // The one record that passes a set for unknown names. They are collected in `extra_fields`
    // here, while the fixture and its `expect` block refuse them.
    auto read = record(index, path, "struct RawReceiptExpectation", kNames, seen, read_member, true, &out.extra_fields);
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
  }

  // Held by reference, so the tree must outlive the reader. parse_harness_fixture_yaml ensures
  // this by declaring the tree first.
  const YamlTree& tree_;
  YamlValueReader values_;
};

}  // namespace

// The way back from kind to name. The table repeats the reader's list and must change with it, or
// a parsed kind would be printed under another name. The value is used as an index, so it has to
// be one of the listed kinds.
std::string_view harness_fixture_kind_name(HarnessFixtureKind kind) {
  static constexpr std::array<std::string_view, 6> kNames = {"skill", "graph", "mcp", "a2a", "agent", "agent_task"};
  return kNames[static_cast<size_t>(kind)];
}

// Follows the same rule as the kind names: same order as the enum and as the reader's status list.
std::string_view harness_expected_status_name(HarnessExpectedStatus status) {
  static constexpr std::array<std::string_view, 5> kNames = {"sealed", "failure", "needs_agent", "policy_denied",
                                                             "escalated"};
  return kNames[static_cast<size_t>(status)];
}

std::expected<RawHarnessFixture, std::string> parse_harness_fixture_yaml(std::string_view text) {
  auto tree = read_tree(text);
  if (!tree) return std::unexpected(tree.error().render());
  FixtureReader reader(*tree);
  auto fixture = reader.fixture(tree->root);
  if (!fixture) return std::unexpected(fixture.error().render());
  // A second document is refused only after the first was read without error, so a mistake in the
  // first one is what the caller hears about.
  if (tree->second_document) return std::unexpected(std::string(kMoreDocuments));
  return std::move(*fixture);
}

}  // namespace zelk::harness
