/*
 * Builds the store's errors and turns them into text. The factories fill one flat struct whose
 * subject and detail change meaning with the kind, and message reads the fields back by kind, so a
 * factory and its case must be changed together. The fixed wording is added only in message; until
 * then the error holds the values it was given.
 */
#include "zelk/registry/store_error.h"

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"

namespace zelk::registry {
namespace {

using StoreKind = RegistryStoreError::Kind;

// A path that is not valid UTF-8 still gives text for the message instead of a second failure.
std::string display(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

}  // namespace

// The braces fill the members in declaration order: kind, subject, path, detail, error. Subject
// and detail are both strings, so swapping them would still compile and put the values in the
// wrong places of the message.
RegistryStoreError RegistryStoreError::parser(std::string text) { return {StoreKind::kParser, {}, {}, std::move(text), {}}; }
RegistryStoreError RegistryStoreError::validation(std::string text) {
  return {StoreKind::kValidation, {}, {}, std::move(text), {}};
}
RegistryStoreError RegistryStoreError::io(std::string operation, std::filesystem::path path, std::error_code error) {
  return {StoreKind::kIo, std::move(operation), std::move(path), {}, error};
}
RegistryStoreError RegistryStoreError::link(std::string operation, std::filesystem::path path) {
  // No error code is set, because message takes the reason from base::symbolic_link_refusal and
  // not from the system.
  return {StoreKind::kLink, std::move(operation), std::move(path), {}, {}};
}
RegistryStoreError RegistryStoreError::directory(std::string operation, std::filesystem::path path,
                                                 const base::StoreDirectoryError& error) {
  // A link is reported at error.path, where it was met, not at the path the caller was working on.
  // A foreign link or a directory open to others keeps the caller's path and stores the finished
  // reason, while an I/O failure leaves the switch and passes its system error to io.
  switch (error.kind) {
    case base::StoreDirectoryError::Kind::kLink:
      return link(std::move(operation), error.path);
    case base::StoreDirectoryError::Kind::kForeignLink:
    case base::StoreDirectoryError::Kind::kOpenToOthers:
      return {StoreKind::kForeignLink, std::move(operation), std::move(path), error.message(), {}};
    case base::StoreDirectoryError::Kind::kIo:
      break;
  }
  return io(std::move(operation), std::move(path), error.error);
}
RegistryStoreError RegistryStoreError::invalid_json(std::filesystem::path path, std::string refusal) {
  return {StoreKind::kInvalidJson, {}, std::move(path), std::move(refusal), {}};
}
RegistryStoreError RegistryStoreError::serialize(std::filesystem::path path, std::string refusal) {
  return {StoreKind::kSerialize, {}, std::move(path), std::move(refusal), {}};
}
RegistryStoreError RegistryStoreError::invalid_payload(std::string field_path, std::string message) {
  // The field path is a place inside the payload, not a file, so it goes into subject and path
  // stays empty.
  return {StoreKind::kInvalidVersionPayload, std::move(field_path), {}, std::move(message), {}};
}
RegistryStoreError RegistryStoreError::invalid_skill_id(std::string skill_id) {
  return {StoreKind::kInvalidSkillId, std::move(skill_id), {}, {}, {}};
}
RegistryStoreError RegistryStoreError::empty_slug() { return {StoreKind::kEmptySlug, {}, {}, {}, {}}; }
RegistryStoreError RegistryStoreError::path_component_not_allowed(std::string component) {
  return {StoreKind::kPathComponentNotAllowed, std::move(component), {}, {}, {}};
}
RegistryStoreError RegistryStoreError::version_exists(std::string skill_id, std::string version) {
  return {StoreKind::kVersionExists, std::move(skill_id), {}, std::move(version), {}};
}
RegistryStoreError RegistryStoreError::ambiguous_ref(std::string skill_text) {
  return {StoreKind::kAmbiguousRef, std::move(skill_text), {}, {}, {}};
}

std::string RegistryStoreError::message() const {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a text.
  switch (kind) {
    case StoreKind::kParser:
    case StoreKind::kValidation:
      return detail;
    case StoreKind::kIo:
      return fmt::format("io error while {} {}: {}", subject, display(path), base::os_error_text(error));
    case StoreKind::kLink:
      return fmt::format("io error while {} {}: {}", subject, display(path), base::symbolic_link_refusal(path));
    case StoreKind::kForeignLink:
      return fmt::format("io error while {} {}: {}", subject, display(path), detail);
    case StoreKind::kInvalidJson:
      return fmt::format("invalid registry JSON at {}: {}", display(path), detail);
    case StoreKind::kSerialize:
      return fmt::format("failed to serialize registry JSON at {}: {}", display(path), detail);
    case StoreKind::kInvalidVersionPayload:
      return fmt::format("invalid registry version payload at {}: {}", subject, detail);
    case StoreKind::kInvalidSkillId:
      return fmt::format("invalid registry skill id '{}'. Expected '<owner>/<name>'.", subject);
    case StoreKind::kEmptySlug:
      return "registry slugs cannot be empty";
    case StoreKind::kPathComponentNotAllowed:
      return fmt::format("registry path component '{}' is not allowed", subject);
    case StoreKind::kVersionExists:
      return fmt::format("registry version {}@{} already exists with a different digest", subject, detail);
    case StoreKind::kAmbiguousRef:
      return fmt::format("Registry ref '{}' is ambiguous. Use '<owner>/<name>' instead.", subject);
  }
  // Reached only for a value outside the listed kinds, since each case above returns.
  return detail;
}

}  // namespace zelk::registry
