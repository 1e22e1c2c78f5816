// The two errors of the definition parser: a document that cannot be read at
// all (ParserError, carrying the label of the document kind) and a member that
// breaks a rule (FieldError, whose text names the member's path).
#pragma once

#include <expected>
#include <string>

namespace zelk::parser {

struct ParserError {
  enum class Kind { kInvalidYaml, kInvalidJson, kInvalidDocument, kUnsupportedScalar };

  Kind kind = Kind::kInvalidDocument;
  std::string field;   // the document kind label: "graph", "skill_frontmatter", ...
  std::string detail;  // the reason; for kUnsupportedScalar, the literal

  static ParserError invalid_yaml(std::string field, std::string detail);
  static ParserError invalid_json(std::string field, std::string detail);
  static ParserError invalid_document(std::string field, std::string detail);

  // "graph: YAML parse failed: ..." and the like, label first.
  std::string message() const;
  // The structure-with-members form: InvalidYaml { field: "graph", message: "..." }.
  std::string debug() const;
};

struct FieldError {
  enum class Kind { kMissingField, kInvalidField };

  Kind kind = Kind::kInvalidField;
  std::string field;   // the path of a missing member, or the label / derived field
  std::string detail;  // the complete message of an invalid member (empty when missing)

  static FieldError missing(std::string path);
  static FieldError invalid(std::string field, std::string message);

  // "<path> is required." for a missing member, else the message alone.
  std::string message() const;
  // MissingField { field: "name" } or InvalidField { field: "skill", message: "..." }.
  std::string debug() const;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

template <class T>
using FieldResult = std::expected<T, FieldError>;

template <class T>
using ParseResult = std::expected<T, ParserError>;

}  // namespace zelk::parser
