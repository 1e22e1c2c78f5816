// The one recursive-descent parse of a whole JSON value into a tree, shared by
// the buffered content and JsonValue readers. A Builder supplies the tree type
// and how scalars, arrays and objects are made.
#pragma once

#include <string>
#include <utility>

#include "zelk/base/json_reader.h"

namespace zelk::base::tree_parse {

// Builder requirements: `using Tree`; Tree null(); Tree boolean(bool);
// Tree number(const JsonNumberToken&); Tree string(std::string_view);
// Array begin_array(); void push(Array&, Tree); Tree end_array(Array);
// Object begin_object(); void put(Object&, std::string, Tree); Tree end_object(Object).
template <class Builder>
ReadResult<typename Builder::Tree> parse(JsonReader& r, Builder& b) {
  namespace m = read_messages;
  int c = r.peek_after_ws();
  switch (c) {
    case -1: return std::unexpected(r.error_after_peek(m::kEofValue));
    case 'n':
      if (auto e = r.read_literal("null"); !e) return std::unexpected(std::move(e.error()));
      return b.null();
    case 't':
      if (auto e = r.read_literal("true"); !e) return std::unexpected(std::move(e.error()));
      return b.boolean(true);
    case 'f':
      if (auto e = r.read_literal("false"); !e) return std::unexpected(std::move(e.error()));
      return b.boolean(false);
    case '"': {
      auto s = r.read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return b.string(*s);
    }
    case '[': {
      if (auto e = r.enter_container(); !e) return std::unexpected(std::move(e.error()));
      r.take();
      auto arr = b.begin_array();
      ReadResult<void> inner;
      for (bool first = true;; first = false) {
        auto more = r.next_element(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        auto v = parse(r, b);
        if (!v) { inner = std::unexpected(std::move(v.error())); break; }
        b.push(arr, std::move(*v));
      }
      r.leave_container();
      auto end = r.end_array();
      if (!inner) return std::unexpected(r.attach_position(std::move(inner.error())));
      if (!end) return std::unexpected(r.attach_position(std::move(end.error())));
      return b.end_array(std::move(arr));
    }
    case '{': {
      if (auto e = r.enter_container(); !e) return std::unexpected(std::move(e.error()));
      r.take();
      auto obj = b.begin_object();
      ReadResult<void> inner;
      for (bool first = true;; first = false) {
        auto more = r.next_member(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        auto k = r.read_string();
        if (!k) { inner = std::unexpected(std::move(k.error())); break; }
        std::string key(*k);
        if (auto col = r.member_colon(); !col) { inner = std::move(col); break; }
        auto v = parse(r, b);
        if (!v) { inner = std::unexpected(std::move(v.error())); break; }
        b.put(obj, std::move(key), std::move(*v));
      }
      r.leave_container();
      auto end = r.end_object();
      if (!inner) return std::unexpected(r.attach_position(std::move(inner.error())));
      if (!end) return std::unexpected(r.attach_position(std::move(end.error())));
      return b.end_object(std::move(obj));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto num = r.read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        return b.number(*num);
      }
      return std::unexpected(r.error_after_peek(m::kExpectedValue));
  }
}

}  // namespace zelk::base::tree_parse
