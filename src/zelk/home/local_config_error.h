// The one error of the per-user configuration: reading and writing
// "config.json", sealing and opening local secrets, and looking up the public
// API token. The registry commands reuse it for their profile-state and
// binding checks, so every message of this family is spelt here.
#pragma once

#include <string>
#include <vector>

namespace zelk::home {

class LocalConfigError {
 public:
  enum class Kind {
    kInvalidJson,
    kNotAnObject,
    kUnsupportedKey,
    kSecretUnreadable,
    kProfileStateInvalidJson,
    kProfileStateNotObject,
    kBindingManifestMismatch,
    kBindingPathMismatch,
    kCrypto,
    kIo,
  };

  // `reader_message` carries the reader's " at line L column C" suffix.
  static LocalConfigError invalid_json(std::string path, std::string reader_message);
  static LocalConfigError not_an_object(std::string path);
  static LocalConfigError unsupported_key(std::string key);
  // `detail` is empty or ": " followed by the reason.
  static LocalConfigError secret_unreadable(std::string path, std::string detail);
  static LocalConfigError profile_state_invalid_json(std::string path);
  static LocalConfigError profile_state_not_object(std::string path);
  static LocalConfigError binding_manifest_mismatch(std::string manifest_skill, std::string skill, std::string path);
  static LocalConfigError binding_path_mismatch(std::string package_path, std::string scope, std::string name,
                                                std::string declared_name);
  static LocalConfigError crypto(std::string cipher_text);
  // The system's own text of the failure, without a path.
  static LocalConfigError io(std::string system_text);

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  LocalConfigError(Kind kind, std::vector<std::string> values) : kind_(kind), values_(std::move(values)) {}

  Kind kind_;
  // The values the message is made of, in the order they appear in it.
  std::vector<std::string> values_;
};

}  // namespace zelk::home
