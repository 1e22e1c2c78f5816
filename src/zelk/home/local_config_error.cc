/*
 * Builds each configuration error as a kind plus an ordered list of texts, and turns that pair
 * into a sentence only when message() is called. The factories move their arguments into the list
 * in the order the format strings use them. A factory and its case in message() therefore have to
 * change together, because message() indexes the list by fixed positions without looking at its
 * length.
 */
#include "zelk/home/local_config_error.h"

#include <fmt/format.h>

namespace zelk::home {

LocalConfigError LocalConfigError::invalid_json(std::string path, std::string reader_message) {
  return {Kind::kInvalidJson, {std::move(path), std::move(reader_message)}};
}
LocalConfigError LocalConfigError::not_an_object(std::string path) { return {Kind::kNotAnObject, {std::move(path)}}; }
LocalConfigError LocalConfigError::unsupported_key(std::string key) {
  return {Kind::kUnsupportedKey, {std::move(key)}};
}
// message() joins the two values with nothing between them, so "/h/keys/r.json" and ": invalid
// secret reference" read "... at /h/keys/r.json: invalid secret reference", and an empty detail
// ends the sentence at the path.
LocalConfigError LocalConfigError::secret_unreadable(std::string path, std::string detail) {
  return {Kind::kSecretUnreadable, {std::move(path), std::move(detail)}};
}
LocalConfigError LocalConfigError::profile_state_invalid_json(std::string path) {
  return {Kind::kProfileStateInvalidJson, {std::move(path)}};
}
LocalConfigError LocalConfigError::profile_state_not_object(std::string path) {
  return {Kind::kProfileStateNotObject, {std::move(path)}};
}
LocalConfigError LocalConfigError::binding_manifest_mismatch(std::string manifest_skill, std::string skill,
                                                             std::string path) {
  return {Kind::kBindingManifestMismatch, {std::move(manifest_skill), std::move(skill), std::move(path)}};
}
LocalConfigError LocalConfigError::binding_path_mismatch(std::string package_path, std::string scope,
                                                         std::string name, std::string declared_name) {
  // Scope and name stay two values, v[1] and v[2]; the "/" between them is added by message().
  return {Kind::kBindingPathMismatch,
          {std::move(package_path), std::move(scope), std::move(name), std::move(declared_name)}};
}
LocalConfigError LocalConfigError::crypto(std::string cipher_text) { return {Kind::kCrypto, {std::move(cipher_text)}}; }
LocalConfigError LocalConfigError::io(std::string system_text) { return {Kind::kIo, {std::move(system_text)}}; }

std::string LocalConfigError::message() const {
  const auto& v = values_;
  switch (kind_) {
    case Kind::kInvalidJson:
      return fmt::format("{} is not valid JSON: {}", v[0], v[1]);
    case Kind::kNotAnObject:
      return fmt::format("{} must contain a JSON object.", v[0]);
    case Kind::kUnsupportedKey:
      return fmt::format("unsupported zelk config key {}", v[0]);
    case Kind::kSecretUnreadable:
      return fmt::format("zelk local agent key corrupted or unreadable at {}{}", v[0], v[1]);
    case Kind::kProfileStateInvalidJson:
      return fmt::format("Skill profile state is not valid JSON: {}", v[0]);
    case Kind::kProfileStateNotObject:
      return fmt::format("Skill profile state must be an object: {}", v[0]);
    case Kind::kBindingManifestMismatch:
      return fmt::format("Binding manifest skill '{}' does not match skill '{}': {}", v[0], v[1], v[2]);
    case Kind::kBindingPathMismatch:
      return fmt::format("Skill package '{}' resolves to binding path {}/{}, but SKILL.md declares '{}'.", v[0], v[1],
                         v[2], v[3]);
    case Kind::kCrypto:
      return fmt::format("config crypto failed: {}", v[0]);
    // The text given to io() is already the whole message, so nothing is put around it.
    case Kind::kIo:
      return v[0];
  }
  // Reached only when kind_ holds none of the enumerators, as each case above returns. The test
  // for an empty list keeps v[0] in range.
  return v.empty() ? std::string() : v[0];
}

}  // namespace zelk::home
