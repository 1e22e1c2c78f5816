/*
 * Seals secrets with AES-256-GCM into files of the home's keys directory and opens them again by
 * reference. Sealing opens the home, makes the directory private, loads or creates the key text
 * kept there, encrypts under the SHA-256 of that text with a new nonce, and writes a JSON file
 * named after the reference it returns. Reading checks the reference first, then opens the file
 * and reverses these steps. Both kinds of secret share the one key file, so losing it makes the
 * secrets sealed under it unreadable.
 */
#include "zelk/home/sealed_secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/home/home_files.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeysDirectoryName = "keys";
constexpr std::string_view kKeyFileName = "local-config-secret";
constexpr std::string_view kAlgorithm = "aes-256-gcm";
// The one text of every encryption or authentication failure: an open that
// fails must not tell a wrong key file from an altered payload.
constexpr std::string_view kCipherFailure = "aes-256-gcm operation failed";
// Brings its own ": " because it goes straight to unreadable(), not through with_reason(), which
// adds one.
constexpr std::string_view kInvalidReference = ": invalid secret reference";
// In unpadded base64 these are 43 characters: 30 bytes make 40, and the last 2 bytes make 3.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kReferenceDigits = 24;
// GCM's own limit on one message.
constexpr uint64_t kMaxPlaintextBytes = uint64_t{1} << 36;
// A key file is 43 bytes and a sealed file a few hundred; the caps only keep
// a planted huge file from being read whole.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr size_t kMaxSealedFileBytes = 4 * 1024 * 1024;
// The EVP update calls take their length as an int, so a long text has to go in pieces that fit
// one.
constexpr size_t kCipherChunk = 1 << 20;

// The members needed to open a sealed file. The "ref" that sealing also writes has no field here
// and is skipped as an unknown member.
struct SealedPayload {
  std::string alg;
  std::string iv;
  std::string ciphertext;
  std::string auth_tag;
};

const base::RecordSpec<SealedPayload>& json_record_spec(const SealedPayload*) {
  using base::required;
  static const base::RecordSpec<SealedPayload> spec(
      "struct LocalConfigSecretPayload",
      {required<&SealedPayload::alg>("alg"), required<&SealedPayload::iv>("iv"),
       required<&SealedPayload::ciphertext>("ciphertext"), required<&SealedPayload::auth_tag>("auth_tag")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

LocalConfigError io_error(int error_number) { return LocalConfigError::io(base::os_error_text(error_number)); }

// An existing keys directory of this user's is tightened to 0700 through
// its descriptor, which was reached following no link, so the chmod lands on
// the directory in the home and nowhere a link or a swapped name leads.
std::expected<void, LocalConfigError> tighten_keys_directory(const base::StoreDirectory& keys) {
  struct stat st {};
  if (::fstat(keys.fd(), &st) != 0) return std::unexpected(io_error(errno));
  // Only a directory owned by the effective user is changed; root working in another user's home
  // leaves that user's directory as it is. The mask 07777 takes in the setuid, setgid and sticky
  // bits, so 01700 counts as different from 0700 as well.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700 && ::fchmod(keys.fd(), 0700) != 0)
    return std::unexpected(io_error(errno));
  return {};
}

// The directory `name` (the home's "keys") below `home`, made when missing
// with 0700, which gives the new directory no window with wider bits.
std::expected<base::StoreDirectory, LocalConfigError> prepare_keys_directory(const base::StoreDirectory& home,
                                                                             std::string_view name) {
  auto opened = home_subdirectory(home, name, 0700);
  if (!opened) return std::unexpected(LocalConfigError::io(std::move(opened.error())));
  if (auto tightened = tighten_keys_directory(*opened); !tightened) return std::unexpected(tightened.error());
  return std::move(*opened);
}

std::expected<std::string, LocalConfigError> random_bytes(size_t count) {
  std::string out(count, '\0');
  base::init_crypto_library();
  // RAND_bytes returns 1 only on success. After any other answer the buffer may not hold random
  // bytes, so it is dropped and never used as a key or nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    return std::unexpected(LocalConfigError::crypto("the operating system's entropy source failed"));
  return out;
}

// Started before the library's first allocation, like every use of it.
struct CipherContext {
  // Members are initialised in the order they are declared, so this one has to stay above `ctx`.
  bool started = base::init_crypto_library();
  // Null when the allocation fails, which gcm_seal and gcm_open check before use; freeing a null
  // context does nothing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// Appends the result for `in` to `out`, in either direction. GCM gives out as many bytes as it
// takes in, so growing `out` once by the input's size makes room for all chunks. After false `out`
// holds a partial result, which the callers drop.
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
  size_t written = out.size();
  out.resize(written + in.size());
  while (!in.empty()) {
    const size_t take = std::min(in.size(), kCipherChunk);
    int n = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + written);
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, dst, &n, src, static_cast<int>(take))
                           : EVP_DecryptUpdate(ctx, dst, &n, src, static_cast<int>(take));
    if (ok != 1) return false;
    written += static_cast<size_t>(n);
    in.remove_prefix(take);
  }
  out.resize(written);
  return true;
}

// Ciphertext followed by the 16-byte tag.
std::optional<std::string> gcm_seal(const std::array<uint8_t, 32>& key, std::string_view nonce,
                                    std::string_view plaintext) {
  CipherContext c;
  // No IV length is set, so OpenSSL reads its GCM default of 12 bytes through the bare pointer;
  // `nonce` must hold that many.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::nullopt;
  std::string out;
  // Leaves room for the tag, so appending it needs no new allocation.
  out.reserve(plaintext.size() + kTagBytes);
  if (!cipher_update(c.ctx, true, plaintext, out)) return std::nullopt;
  int n = 0;
  unsigned char tail[16];
  // The tag can be fetched only after this call has finished the authentication. GCM has no
  // padding, so no bytes are left over and n is 0.
  if (EVP_EncryptFinal_ex(c.ctx, tail, &n) != 1) return std::nullopt;
  out.append(reinterpret_cast<const char*>(tail), static_cast<size_t>(n));
  unsigned char tag[kTagBytes];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1) return std::nullopt;
  out.append(reinterpret_cast<const char*>(tag), kTagBytes);
  return out;
}

// `sealed` is the ciphertext followed by the tag, taken as one input.
std::optional<std::string> gcm_open(const std::array<uint8_t, 32>& key, std::string_view nonce,
                                    std::string_view sealed) {
  // Without this check the subtraction below would wrap around for an input of fewer than 16
  // bytes.
  if (sealed.size() < kTagBytes) return std::nullopt;
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(sealed.size() - kTagBytes));
  CipherContext c;
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::nullopt;
  // What is collected here is not authenticated until the final call accepts the tag, so each
  // failure returns nothing instead of the bytes decrypted so far.
  std::string out;
  if (!cipher_update(c.ctx, false, ciphertext, out)) return std::nullopt;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) return std::nullopt;
  int n = 0;
  unsigned char tail[16];
  if (EVP_DecryptFinal_ex(c.ctx, tail, &n) != 1) return std::nullopt;
  out.append(reinterpret_cast<const char*>(tail), static_cast<size_t>(n));
  return out;
}

bool is_base64url_symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Expects a character that is_base64url_symbol accepts; others would come out as 63, the value of
// "_". "A" gives 0, "a" 26 and "0" 52.
unsigned base64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

std::string invalid_symbol(unsigned char c, size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), offset);
}

// Why unpadded URL-safe base64 was refused, in the decoder's words. Complete
// groups of four come first; the last group (the whole last quad when the
// length is a multiple of four) decides padding, length and trailing bits.
std::string base64_refusal(std::string_view text) {
  const size_t len = text.size();
  const size_t rem = len % 4;
  // Lengths 6 and 8 both give 4: the first four characters are checked as a complete group, where
  // "=" is just a wrong symbol, and the rest goes to the loop below.
  const size_t suffix = rem == 0 && len > 0 ? len - 4 : len - rem;
  for (size_t i = 0; i < suffix; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_base64url_symbol(c)) return invalid_symbol(c, i);
  }
  size_t padding = 0;
  size_t first_padding = 0;
  std::array<unsigned, 4> morsels{};
  size_t count = 0;
  unsigned char last = 0;
  for (size_t k = 0; suffix + k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[suffix + k]);
    if (c == '=') {
      // One byte takes at least two symbols, so "=" in the first or second place of the group is a
      // wrong symbol and not padding: "A===" gives "Invalid symbol 61, offset 1."
      if (k < 2) return invalid_symbol(c, suffix + (padding > 0 ? first_padding : k));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // When a symbol follows padding, the first "=" is blamed: "AA=A" reports symbol 61 at offset
    // 2.
    if (padding > 0) return invalid_symbol('=', suffix + first_padding);
    last = c;
    if (!is_base64url_symbol(c)) return invalid_symbol(c, suffix + k);
    morsels[count++] = base64url_value(c);
  }
  // A single last symbol has 6 bits, too few for a byte: "AAAAA" has suffix 4 and count 1, which
  // gives "Invalid input length: 5".
  if (len > 0 && count < 2) return fmt::format("Invalid input length: {}", suffix + count);
  if (padding > 0) return "Invalid padding";
  // Two symbols carry 12 bits for one byte and leave 4 over; three carry 18 for two bytes and
  // leave 2. The spare bits must be zero: in "AB" the B is 1, so symbol 66 at offset 1 is refused.
  const bool stray_bits = (count == 2 && (morsels[1] & 0x0f) != 0) || (count == 3 && (morsels[2] & 0x03) != 0);
  if (stray_bits) {
    return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(last), suffix + count - 1);
  }
  return fmt::format("Invalid input length: {}", len);
}

// Where and how the text stops being UTF-8, in the decoder's words.
std::string utf8_refusal(std::string_view bytes) {
  // Call this only with bytes that are not valid UTF-8: then the valid prefix ends before the text
  // does and bytes[i] exists.
  const size_t i = base::utf8_valid_prefix(bytes);
  const auto lead = static_cast<unsigned char>(bytes[i]);
  // Stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xFF. The loop is then
  // skipped and one byte is reported as invalid.
  size_t width = 0;
  if (lead >= 0xC2 && lead <= 0xDF) width = 2;
  if (lead >= 0xE0 && lead <= 0xEF) width = 3;
  if (lead >= 0xF0 && lead <= 0xF4) width = 4;
  size_t valid = 1;
  for (; valid < width; ++valid) {
    // The text ends inside a sequence that was right so far, as with E2 82 at the very end. E2 82
    // 28 is invalid instead, with 2 bytes reported.
    if (i + valid >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    const auto c = static_cast<unsigned char>(bytes[i + valid]);
    unsigned low = 0x80;
    unsigned high = 0xBF;
    // Only the second byte has narrower limits: after E0 and F0 they shut out overlong forms,
    // after ED the surrogates, and after F4 anything above U+10FFFF.
    if (valid == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (c < low || c > high) break;
  }
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
}

// Joined as text: a refused reference is still named as it was given, and
// an accepted one holds no "/".
fs::path sealed_file_path(const fs::path& home, std::string_view reference) {
  return fmt::format("{}/{}.json", keys_directory(home).string(), reference);
}

// The key text in `keys`, created (32 random bytes as unpadded URL-safe
// base64, exclusively, mode 0600, given to the directory's owner) when
// missing.
std::expected<std::string, LocalConfigError> load_or_create_key(const base::StoreDirectory& keys) {
  auto text = read_home_text(keys, kKeyFileName, kMaxKeyFileBytes);
  if (!text) return std::unexpected(LocalConfigError::io(std::move(text.error())));
  // Used as it stands, without decoding: the callers hash the text itself, so altering it leaves
  // secrets sealed earlier impossible to open.
  if (*text) return std::move(**text);
  auto seed = random_bytes(kKeyBytes);
  if (!seed) return std::unexpected(seed.error());
  std::string encoded = base::base64url_encode(*seed);
  // The key appears under its name complete or not at all: a process racing
  // this one reads either no key or the whole winning key, never an empty one.
  auto created = base::create_file_atomically(keys, kKeyFileName, encoded, base::WriteSync::kDurable);
  if (created) return encoded;
  if (created.error().kind != base::AtomicWriteError::Kind::kConflict)
    return std::unexpected(LocalConfigError::io(base::os_error_text(created.error().error)));
  // Another process created it first: its key is the one to use.
  auto winner = read_home_text(keys, kKeyFileName, kMaxKeyFileBytes);
  if (!winner) return std::unexpected(LocalConfigError::io(std::move(winner.error())));
  // The name was taken a moment ago but the file is gone now; this is reported as a missing file
  // and not tried again.
  if (!*winner) return std::unexpected(io_error(ENOENT));
  return std::move(**winner);
}

}  // namespace

// These names begin the references kept in "config.json" and the names of sealed files, so
// changing one would get existing references refused.
std::string_view local_secret_name(LocalSecret secret) {
  return secret == LocalSecret::kAgentKey ? "local_agent_key" : "local_public_api_token";
}

// Accepts exactly the name, "_" and 24 lowercase hex digits, which is 15 + 1 + 24 = 40 characters
// for the agent key. The length is compared first, which keeps reference[name.size()] in range. No
// "/" or "." can pass, so an accepted reference is a plain file name.
bool is_local_secret_reference(LocalSecret secret, std::string_view reference) {
  const std::string_view name = local_secret_name(secret);
  if (reference.size() != name.size() + 1 + kReferenceDigits) return false;
  if (!reference.starts_with(name) || reference[name.size()] != '_') return false;
  return std::ranges::all_of(reference.substr(name.size() + 1),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path keys_directory(const fs::path& home) { return home / kKeysDirectoryName; }

// Takes the keys directory itself and splits it into the home and a last name, so `keys` must not
// end in "/", which would leave that name empty.
std::expected<std::string, LocalConfigError> load_or_create_local_secret_key(const fs::path& keys) {
  // The home above it is made as any home directory is; only keys is private.
  auto home = open_home_directory(keys.parent_path(), 0777);
  if (!home) return std::unexpected(LocalConfigError::io(std::move(home.error())));
  auto directory = prepare_keys_directory(*home, keys.filename().string());
  if (!directory) return std::unexpected(directory.error());
  return load_or_create_key(*directory);
}

std::expected<std::string, LocalConfigError> seal_local_secret(const fs::path& home, std::string_view value,
                                                               LocalSecret secret) {
  auto opened = open_home_directory(home, 0777);
  if (!opened) return std::unexpected(LocalConfigError::io(std::move(opened.error())));
  auto keys = prepare_keys_directory(*opened, kKeysDirectoryName);
  if (!keys) return std::unexpected(keys.error());
  auto key_text = load_or_create_key(*keys);
  if (!key_text) return std::unexpected(key_text.error());
  // Hashing turns the 43 characters of key text into the 32 bytes AES-256 needs. read_local_secret
  // derives the key in the same way, and the two must stay alike.
  const std::array<uint8_t, 32> key = base::sha256(*key_text);
  // Each sealing needs a new nonce: the key is the same for the whole home, and GCM loses its
  // protection when a nonce repeats under one key.
  auto nonce = random_bytes(kNonceBytes);
  if (!nonce) return std::unexpected(nonce.error());
  if (value.size() > kMaxPlaintextBytes) return std::unexpected(LocalConfigError::crypto(std::string(kCipherFailure)));
  auto sealed = gcm_seal(key, *nonce, value);
  if (!sealed) return std::unexpected(LocalConfigError::crypto(std::string(kCipherFailure)));
  // The ciphertext is as long as the value, so value.size() is where the tag starts: a 5-byte
  // secret seals to 21 bytes, 5 of ciphertext and 16 of tag.
  std::string_view ciphertext = std::string_view(*sealed).substr(0, value.size());
  std::string_view tag = std::string_view(*sealed).substr(value.size());

  // The random nonce is part of the digest, so sealing the same value again gives a new reference
  // and a new file beside the old one.
  std::string reference = fmt::format("{}_{}", local_secret_name(secret),
                                      base::sha256_hex(*nonce + std::string(ciphertext)).substr(0, kReferenceDigits));
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object()
      .member("ref", reference)
      .member("alg", kAlgorithm)
      .member("iv", base::base64url_encode(*nonce))
      .member("ciphertext", base::base64url_encode(ciphertext))
      .member("auth_tag", base::base64url_encode(tag))
      .end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(LocalConfigError::crypto(text.error().message()));
  // The reference is returned only once its file has been written, so a caller does not store one
  // for a write that failed.
  if (auto written = write_private_file(*keys, reference + ".json", *text); !written)
    return std::unexpected(LocalConfigError::io(written.error()));
  return reference;
}

std::expected<std::string, LocalConfigError> read_local_secret(const fs::path& home, LocalSecret secret,
                                                               std::string_view reference) {
  // Used for messages only; the file itself is reached through the directory descriptors below.
  const std::string path = sealed_file_path(home, reference).string();
  auto unreadable = [&](std::string_view detail) {
    return std::unexpected(LocalConfigError::secret_unreadable(path, std::string(detail)));
  };
  auto with_reason = [&](std::string_view reason) { return unreadable(fmt::format(": {}", reason)); };
  // Refused before the home is opened, so a reference holding "/" is never used to open a file.
  if (!is_local_secret_reference(secret, reference)) return unreadable(kInvalidReference);

  // Reading makes no home, unlike sealing: a missing one is reported as a missing sealed file
  // would be.
  auto opened = open_existing_home_directory(home);
  if (!opened) return with_reason(opened.error());
  if (!*opened) return with_reason(base::os_error_text(ENOENT));
  auto keys = (*opened)->beneath(std::string(kKeysDirectoryName));
  if (!keys) return with_reason(keys.error().numbered_message());
  auto text = read_home_text(*keys, fmt::format("{}.json", reference), kMaxSealedFileBytes);
  if (!text) return with_reason(text.error());
  if (!*text) return with_reason(base::os_error_text(ENOENT));
  auto payload = base::read_json_text<SealedPayload>(**text);
  if (!payload) return with_reason(payload.error().to_string());
  // Another algorithm is refused without a reason, so the message ends at the path.
  if (payload->alg != kAlgorithm) return unreadable("");

  if (auto tightened = tighten_keys_directory(*keys); !tightened) return std::unexpected(tightened.error());
  // Failures of the key file are passed on as they are, without the sealed file's path. When the
  // key file is missing a new key is made here, and a secret sealed under the old one then fails
  // authentication below.
  auto key_text = load_or_create_key(*keys);
  if (!key_text) return std::unexpected(key_text.error());
  const std::array<uint8_t, 32> key = base::sha256(*key_text);

  std::string decoded[3];
  const std::string* encoded[3] = {&payload->iv, &payload->ciphertext, &payload->auth_tag};
  // Decoded in the order iv, ciphertext, tag, so the first bad one gives the reason.
  for (size_t i = 0; i < 3; ++i) {
    auto bytes = base::base64url_decode_unpadded(*encoded[i]);
    if (!bytes) return with_reason(base64_refusal(*encoded[i]));
    decoded[i] = std::move(*bytes);
  }
  // gcm_open hands the cipher a bare pointer, so a shorter iv has to be stopped here or it would
  // be read past its end.
  if (decoded[0].size() != kNonceBytes) return with_reason(fmt::format("iv must be {} bytes", kNonceBytes));
  // gcm_open cuts the last 16 bytes off as the tag, so the two parts are joined again in that
  // order.
  auto plain = gcm_open(key, decoded[0], decoded[1] + decoded[2]);
  if (!plain) return with_reason(kCipherFailure);
  // Sealing takes any bytes, but reading returns only text: a value that is not UTF-8 can be
  // sealed and is refused here.
  if (!base::is_valid_utf8(*plain)) return with_reason(utf8_refusal(*plain));
  return std::move(*plain);
}

}  // namespace zelk::home
