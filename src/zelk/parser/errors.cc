/*
 * Builds the two parser error types and renders each as a sentence for users (message) or as a
 * structure with quoted members (debug). The factories set the kind together with the members it
 * uses, and both renderings choose their form by that kind.
 */
#include "zelk/parser/errors.h"

#include <fmt/format.h>

#include <utility>

#include "zelk/parser/text.h"

namespace zelk::parser {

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
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return detail;
}

std::string ParserError::debug() const {
  // Starts from the InvalidDocument form, and the switch changes only what differs. An unsupported
  // scalar also renames the second member, giving UnsupportedScalar { field: "graph", literal:
  // "..." }.
  const char* name = "InvalidDocument";
  const char* member = "message";
  switch (kind) {
    case Kind::kInvalidYaml: name = "InvalidYaml"; break;
    case Kind::kInvalidJson: name = "InvalidJson"; break;
    case Kind::kInvalidDocument: break;
    case Kind::kUnsupportedScalar: name = "UnsupportedScalar"; member = "literal"; break;
  }
  return fmt::format("{} {{ field: {}, {}: {} }}", name, quote_text(field), member, quote_text(detail));
}

// The detail stays empty because message() builds the sentence from the path.
FieldError FieldError::missing(std::string path) { return {Kind::kMissingField, std::move(path), {}}; }
FieldError FieldError::invalid(std::string field, std::string message) {
  return {Kind::kInvalidField, std::move(field), std::move(message)};
}

std::string FieldError::message() const {
  if (kind == Kind::kMissingField) return fmt::format("{} is required.", field);
  // The detail is already a complete sentence, so the field is not put in front of it.
  return detail;
}

std::string FieldError::debug() const {
  if (kind == Kind::kMissingField) return fmt::format("MissingField {{ field: {} }}", quote_text(field));
  return fmt::format("InvalidField {{ field: {}, message: {} }}", quote_text(field), quote_text(detail));
}

}  // namespace zelk::parser
