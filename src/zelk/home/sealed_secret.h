// Sealed local secrets: a secret the user hands to zelk (the managed agent's
// API key, the public API token) is kept only as an AES-256-GCM file under
// the home's "keys" directory, named by a reference that "config.json"
// stores. The AES key is the SHA-256 of the random key file beside them, so
// whoever can read "keys" can open every secret: its permission bits (0700
// directory, 0600 files) are the protection.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/home/local_config_error.h"

namespace zelk::home {

// The two secrets zelk seals; each reference starts with its name.
enum class LocalSecret { kAgentKey, kPublicApiToken };

// "local_agent_key" or "local_public_api_token".
std::string_view local_secret_name(LocalSecret secret);

// True when `reference` is the secret's name, "_" and 24 lowercase hex digits:
// the only references zelk generates and the only ones it opens.
bool is_local_secret_reference(LocalSecret secret, std::string_view reference);

// The home's "keys" directory.
std::filesystem::path keys_directory(const std::filesystem::path& home);

// The text of "local-config-secret" in `keys`, created (32 random bytes as
// unpadded URL-safe base64, exclusively, mode 0600) when missing. `keys` is
// reached below the home that holds it following no link (a link there is Io
// naming it), created with mode 0700, and an existing one owned by this user
// is tightened to 0700. What is made is the home's owner's. Fails with Io.
std::expected<std::string, LocalConfigError> load_or_create_local_secret_key(const std::filesystem::path& keys);

// Seals `value` into "keys/<reference>.json" below `home` and returns the
// reference. Sealing one value twice gives two files. Fails with Io, or Crypto
// when the cipher or the entropy source fails.
std::expected<std::string, LocalConfigError> seal_local_secret(const std::filesystem::path& home,
                                                               std::string_view value, LocalSecret secret);

// Opens the secret `reference` below `home` and returns its text unchanged.
// A reference that is not one of `secret`'s generated ones is refused before
// any file is opened. Every problem with the secret file, a link at "keys"
// included, is SecretUnreadable naming it; problems with the key file are Io.
// Nothing is reached through a link.
std::expected<std::string, LocalConfigError> read_local_secret(const std::filesystem::path& home,
                                                               LocalSecret secret, std::string_view reference);

}  // namespace zelk::home
