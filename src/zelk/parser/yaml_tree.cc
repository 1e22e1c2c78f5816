/*
 * Drives the libyaml event parser and builds a flat list of nodes that refer to their children by
 * index. An alias adds another reference to an existing node, so a subtree is stored once however
 * often it is used. Every event passes the layout check before the tree uses it. Expanded sizes
 * are summed while nodes are attached, which lets read_yaml_tree refuse an oversized expansion
 * without carrying it out.
 */
#include "zelk/parser/yaml_tree.h"

#include <fmt/format.h>
#include <yaml.h>

#include <map>
#include <memory>

#include "zelk/parser/yaml_layout.h"

namespace zelk::parser {
namespace {

using Node = YamlNode;
using NodeKind = YamlNodeKind;
using Document = YamlTree;

// Alias expansion may not make the document larger than this many nodes.
constexpr uint64_t kMaxExpandedNodes = 1'000'000;
// A single scalar larger than this is refused; no document of the system needs one.
constexpr size_t kMaxScalarBytes = 16u << 20;

// libyaml counts lines and columns from 0, so both are shifted to the usual count from 1.
std::string mark_text(const yaml_mark_t& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

// A mark at 0:0 is taken as carrying no position, and the byte offset is used if there is one. The
// context position is added only when it differs from the problem position.
std::string reader_error(const yaml_parser_t& parser) {
  std::string out = parser.problem ? parser.problem : "unknown YAML error";
  const yaml_mark_t& pm = parser.problem_mark;
  if (pm.line != 0 || pm.column != 0) {
    out += " at " + mark_text(pm);
  } else if (parser.problem_offset != 0) {
    out += fmt::format(" at position {}", parser.problem_offset);
  }
  if (parser.context) {
    out += ", ";
    out += parser.context;
    const yaml_mark_t& cm = parser.context_mark;
    if ((cm.line != 0 || cm.column != 0) && (cm.line != pm.line || cm.column != pm.column)) {
      out += " at " + mark_text(cm);
    }
  }
  return out;
}

// Nested aliases multiply sizes quickly; a sum that wrapped around could fall below the limit
// again, so it sticks at the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class Reader {
  // A collection whose end event has not arrived. It is held by index because growth of the node
  // list may move the nodes, and its anchor waits here until the collection closes.
  struct Open {
    uint32_t node;
    std::string anchor;
  };

 public:
  // The parser reads directly from the given bytes, so the text must stay alive until reading is
  // done.
  explicit Reader(std::string_view text) : layout_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  // The parser state owns buffers that the destructor frees, so a copy would free them twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::expected<Document, std::string> read() {
    Document doc;
    int documents = 0;
    std::vector<Open> open;
    std::map<std::string, uint32_t, std::less<>> anchors;
    bool have_root = false;

    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser_, &event)) return std::unexpected(reader_error(parser_));
      // Frees the event on each way out of this pass of the loop, early returns included.
      std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> guard(&event, yaml_event_delete);
      // Runs before the event is handled, so a layout error wins over an unknown anchor at the
      // same place.
      if (auto laid_out = layout_.feed(event); !laid_out) return std::unexpected(std::move(laid_out.error()));
      const size_t line = event.start_mark.line + 1;
      const size_t column = event.start_mark.column + 1;
      switch (event.type) {
        case YAML_STREAM_END_EVENT:
          if (auto laid_out = layout_.finish(); !laid_out) return std::unexpected(std::move(laid_out.error()));
          if (documents == 0) return std::unexpected(std::string(kYamlNoDocument));
          return doc;
        case YAML_DOCUMENT_START_EVENT:
          // Reading stops at the start of a second document; its content is not parsed, so errors
          // in it go unreported.
          if (++documents > 1) {
            doc.second_document = true;
            return doc;
          }
          break;
        case YAML_ALIAS_EVENT: {
          std::string_view name(reinterpret_cast<const char*>(event.data.alias.anchor));
          auto it = anchors.find(name);
          if (it == anchors.end()) {
            return std::unexpected(fmt::format("unknown anchor at {}", mark_text(event.start_mark)));
          }
          // Attaches the same index again: nothing is copied, but the node's size is counted once
          // more in the parent.
          attach(doc, open, it->second, have_root);
          break;
        }
        case YAML_SCALAR_EVENT: {
          // Checked before the text is copied into a node.
          if (event.data.scalar.length > kMaxScalarBytes) {
            return std::unexpected(fmt::format("scalar is too large at {}", mark_text(event.start_mark)));
          }
          Node node;
          node.line = line;
          node.column = column;
          node.plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          if (event.data.scalar.tag) node.tag = reinterpret_cast<const char*>(event.data.scalar.tag);
          // The length is passed explicitly because an escape in a double-quoted scalar can put a
          // zero byte into the text.
          node.text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          uint32_t index = add_node(doc, std::move(node));
          // A reused anchor name replaces the earlier entry for later aliases, while references
          // already attached keep their node.
          if (event.data.scalar.anchor) anchors[reinterpret_cast<const char*>(event.data.scalar.anchor)] = index;
          attach(doc, open, index, have_root);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // Tested before the push, so at most kYamlMaxDepth collections are open at once.
          if (open.size() >= static_cast<size_t>(kYamlMaxDepth)) return std::unexpected(std::string(kYamlRecursionLimit));
          bool mapping = event.type == YAML_MAPPING_START_EVENT;
          Node node;
          node.line = line;
          node.column = column;
          node.kind = mapping ? NodeKind::kMapping : NodeKind::kSequence;
          const yaml_char_t* tag = mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag;
          const yaml_char_t* anchor = mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
          if (tag) node.tag = reinterpret_cast<const char*>(tag);
          uint32_t index = add_node(doc, std::move(node));
          open.push_back({index, anchor ? reinterpret_cast<const char*>(anchor) : ""});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Open closed = std::move(open.back());
          open.pop_back();
          // Anchors of collections become visible once the collection is
          // complete, so an alias can never point into an unfinished node.
          if (!closed.anchor.empty()) anchors[closed.anchor] = closed.node;
          // A collection is attached at its end and not at its start, because only then is its
          // size final for adding to the parent.
          attach(doc, open, closed.node, have_root);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  static uint32_t add_node(Document& doc, Node node) {
    doc.nodes.push_back(std::move(node));
    return static_cast<uint32_t>(doc.nodes.size() - 1);
  }

  static void attach(Document& doc, const std::vector<Open>& open, uint32_t index, bool& have_root) {
    if (open.empty()) {
      doc.root = index;
      have_root = true;
      return;
    }
    Node& parent = doc.nodes[open.back().node];
    // Children are appended in event order, which is what makes keys and values alternate in a
    // mapping.
    parent.children.push_back(index);
    parent.size = saturating_add(parent.size, doc.nodes[index].size);
  }

  yaml_parser_t parser_;
  YamlLayoutCheck layout_;
};

}  // namespace

std::expected<YamlTree, std::string> read_yaml_tree(std::string_view text) {
  Reader reader(text);
  auto doc = reader.read();
  // The size of the root covers the whole document with aliases expanded, so this one comparison
  // limits the work of a later recursive conversion.
  if (doc && doc->nodes[doc->root].size > kMaxExpandedNodes) {
    return std::unexpected(std::string("repetition limit exceeded"));
  }
  return doc;
}

}  // namespace zelk::parser
