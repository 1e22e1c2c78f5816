#include "zelk/parser/errors.h"

#include <fmt/format.h>

#include <utility>

namespace zelk::parser {
namespace {

// The quoted form a debug rendering gives a text.
std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ParserError ParserError::invalid_yaml(std::string field, std::string detail) {
  return {Kind::kInvalidYaml, std::move(field), std::move(detail)};
}
ParserError ParserError::invalid_json(std::string field, std::string detail) {
  return {Kind::kInvalidJson, std::move(field), std::move(detail)};
}
ParserError ParserError::invalid_document(std::string field, std::string detail) {
  return {Kind::kInvalidDocument, std::move(field), std::move(detail)};
}

std::string ParserError::message() const {
  switch (kind) {
    case Kind::kInvalidYaml: return fmt::format("{}: YAML parse failed: {}", field, detail);
    case Kind::kInvalidJson: return fmt::format("{}: JSON parse failed: {}", field, detail);
    case Kind::kInvalidDocument: return fmt::format("{}: {}", field, detail);
    case Kind::kUnsupportedScalar:
      return fmt::format("{}: scalar form is outside the parser parity subset: {}", field, detail);
  }
  return detail;
}

std::string ParserError::debug() const {
  const char* name = "InvalidDocument";
  const char* member = "message";
  switch (kind) {
    case Kind::kInvalidYaml: name = "InvalidYaml"; break;
    case Kind::kInvalidJson: name = "InvalidJson"; break;
    case Kind::kInvalidDocument: break;
    case Kind::kUnsupportedScalar: name = "UnsupportedScalar"; member = "literal"; break;
  }
  return fmt::format("{} {{ field: {}, {}: {} }}", name, debug_quote(field), member, debug_quote(detail));
}

FieldError FieldError::missing(std::string path) { return {Kind::kMissingField, std::move(path), {}}; }
FieldError FieldError::invalid(std::string field, std::string message) {
  return {Kind::kInvalidField, std::move(field), std::move(message)};
}

std::string FieldError::message() const {
  if (kind == Kind::kMissingField) return fmt::format("{} is required.", field);
  return detail;
}

std::string FieldError::debug() const {
  if (kind == Kind::kMissingField) return fmt::format("MissingField {{ field: {} }}", debug_quote(field));
  return fmt::format("InvalidField {{ field: {}, message: {} }}", debug_quote(field), debug_quote(detail));
}

}  // namespace zelk::parser
