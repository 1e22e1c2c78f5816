// The one error of the local skill registry store and of everything that
// reads, validates, builds or writes its version files: references and
// slugs, version validation, the store's readers and local publishing.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace zelk::registry {

struct RegistryStoreError {
  enum class Kind {
    kParser,                   // the definition parser's own text
    kValidation,               // a field error's own text
    kIo,                       // "io error while {} {}: {}"
    kLink,                     // "io error while {} {}: {} is a symbolic link, which …"
    kInvalidJson,              // "invalid registry JSON at {}: {}"
    kSerialize,                // "failed to serialize registry JSON at {}: {}"
    kInvalidVersionPayload,    // "invalid registry version payload at {}: {}"
    kInvalidSkillId,           // "invalid registry skill id '{}'. Expected '<owner>/<name>'."
    kEmptySlug,                // "registry slugs cannot be empty"
    kPathComponentNotAllowed,  // "registry path component '{}' is not allowed"
    kVersionExists,            // "registry version {}@{} already exists with a different digest"
    kAmbiguousRef,             // "Registry ref '{}' is ambiguous. Use '<owner>/<name>' instead."
  };

  Kind kind = Kind::kIo;
  // kIo, kLink: the operation word ("reading", "writing", "creating");
  // kInvalidVersionPayload: the field path; kInvalidSkillId: the id;
  // kPathComponentNotAllowed: the component; kVersionExists: the skill id;
  // kAmbiguousRef: the skill text as written.
  std::string subject;
  std::filesystem::path path;  // kIo, kLink (the link), kInvalidJson, kSerialize
  // kParser, kValidation: the whole text; kInvalidJson, kSerialize: the
  // reader's or writer's refusal; kInvalidVersionPayload: the message;
  // kVersionExists: the version.
  std::string detail;
  std::error_code error;  // kIo

  static RegistryStoreError parser(std::string text);
  static RegistryStoreError validation(std::string text);
  static RegistryStoreError io(std::string operation, std::filesystem::path path, std::error_code error);
  // A link met in the store where a directory or version file is, which is
  // never followed: named with base::symbolic_link_refusal.
  static RegistryStoreError link(std::string operation, std::filesystem::path path);
  static RegistryStoreError invalid_json(std::filesystem::path path, std::string refusal);
  static RegistryStoreError serialize(std::filesystem::path path, std::string refusal);
  static RegistryStoreError invalid_payload(std::string field_path, std::string message);
  static RegistryStoreError invalid_skill_id(std::string skill_id);
  static RegistryStoreError empty_slug();
  static RegistryStoreError path_component_not_allowed(std::string component);
  static RegistryStoreError version_exists(std::string skill_id, std::string version);
  static RegistryStoreError ambiguous_ref(std::string skill_text);

  // The fixed text with the carried values; paths in their display form.
  std::string message() const;
};

}  // namespace zelk::registry
