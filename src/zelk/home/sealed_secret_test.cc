#include "zelk/home/sealed_secret.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;

struct Payload {
  std::string ref, alg, iv, ciphertext, auth_tag;
};

Payload read_payload(const fs::path& path) {
  auto v = base::deserialize_json_value(testing::read_file(path));
  EXPECT_TRUE(v.has_value());
  auto get = [&](const char* k) { return v->find(k)->as_string(); };
  return {get("ref"), get("alg"), get("iv"), get("ciphertext"), get("auth_tag")};
}

// A payload sealed with OpenSSL directly, under the home's key file.
std::string seal_raw(const fs::path& home, const std::string& nonce, const std::string& plaintext) {
  const auto key = base::sha256(testing::read_file(keys_directory(home) / "local-config-secret"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string ct(plaintext.size(), '\0');
  unsigned char tag[16];
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  return "{\"alg\": \"aes-256-gcm\", \"iv\": \"" + base::base64url_encode(nonce) + "\", \"ciphertext\": \"" +
         base::base64url_encode(ct) + "\", \"auth_tag\": \"" +
         base::base64url_encode(std::string(reinterpret_cast<char*>(tag), 16)) + "\"}";
}

// A home holding the agent key "value-1", sealed.
struct SealedValue {
  testing::TempDir dir;
  fs::path home = dir.path();
  std::string ref = seal_local_secret(home, "value-1", LocalSecret::kAgentKey).value_or("");
  fs::path path = keys_directory(home) / (ref + ".json");
  std::string prefix = "zelk local agent key corrupted or unreadable at " + path.string();
};

TEST(SealLocalSecret, FirstSealCreatesPrivateKeysAndOpensBack) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  auto ref = seal_local_secret(home, "sk-ant-Grüße", LocalSecret::kAgentKey);
  ASSERT_TRUE(ref.has_value()) << ref.error().message();
  EXPECT_TRUE(is_local_secret_reference(LocalSecret::kAgentKey, *ref)) << *ref;

  const fs::path keys = keys_directory(home);
  EXPECT_EQ(testing::permission_bits(keys), 0700u);
  const std::string key_text = testing::read_file(keys / "local-config-secret");
  EXPECT_EQ(key_text.size(), 43u);
  EXPECT_TRUE(base::base64url_decode_unpadded(key_text).has_value());
  EXPECT_EQ(testing::permission_bits(keys / "local-config-secret"), 0600u);

  const fs::path sealed = keys / (*ref + ".json");
  EXPECT_EQ(testing::permission_bits(sealed), 0600u);
  const std::string text = testing::read_file(sealed);
  const Payload p = read_payload(sealed);
  EXPECT_EQ(text, "{\n  \"ref\": \"" + *ref + "\",\n  \"alg\": \"aes-256-gcm\",\n  \"iv\": \"" + p.iv +
                      "\",\n  \"ciphertext\": \"" + p.ciphertext + "\",\n  \"auth_tag\": \"" + p.auth_tag + "\"\n}\n");
  EXPECT_EQ(p.iv.size(), 16u);
  EXPECT_EQ(p.auth_tag.size(), 22u);
  const std::string nonce = *base::base64url_decode_unpadded(p.iv);
  const std::string ct = *base::base64url_decode_unpadded(p.ciphertext);
  EXPECT_EQ(ct.size(), std::string("sk-ant-Grüße").size());
  EXPECT_EQ(*ref, "local_agent_key_" + base::sha256_hex(nonce + ct).substr(0, 24));

  auto opened = read_local_secret(home, LocalSecret::kAgentKey, *ref);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(*opened, "sk-ant-Grüße");
}

TEST(SealLocalSecret, EmptyAndUntrimmedValuesOpenUnchangedUnderFreshReferences) {
  testing::TempDir dir;
  for (const std::string value : {"", " padded \n"}) {
    auto a = seal_local_secret(dir.path(), value, LocalSecret::kPublicApiToken);
    auto b = seal_local_secret(dir.path(), value, LocalSecret::kPublicApiToken);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(read_local_secret(dir.path(), LocalSecret::kPublicApiToken, *a).value_or("?"), value);
    EXPECT_EQ(read_local_secret(dir.path(), LocalSecret::kPublicApiToken, *b).value_or("?"), value);
  }
}

TEST(LoadOrCreateLocalSecretKey, TightensAnOwnKeysDirectoryAndKeepsAnExistingKey) {
  testing::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  fs::create_directories(keys);
  ::chmod(keys.c_str(), 0755);
  testing::write_file(keys / "local-config-secret", "my own key text\n");
  auto key = load_or_create_local_secret_key(keys);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "my own key text\n");
  EXPECT_EQ(testing::permission_bits(keys), 0700u);
}

// A key file that is a link is refused naming it, whether it leads nowhere
// or to a file of someone else's: nothing is read or written through it.
TEST(LoadOrCreateLocalSecretKey, NeverReadsOrWritesThroughALink) {
  for (const bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "a link to a file of another user's" : "a dangling link");
    if (target_exists && ::geteuid() != 0) GTEST_SKIP() << "a file of another user's takes root to make";
    testing::TempDir dir;
    const fs::path keys = dir.path() / "keys";
    fs::create_directories(keys);
    if (target_exists) testing::write_file(dir.path() / "elsewhere", "someone else's key\n");
    if (target_exists) ASSERT_EQ(::chown((dir.path() / "elsewhere").c_str(), 65534, 65534), 0);
    fs::create_symlink(dir.path() / "elsewhere", keys / "local-config-secret");
    auto key = load_or_create_local_secret_key(keys);
    ASSERT_FALSE(key.has_value()) << *key;
    EXPECT_EQ(key.error().message(), (keys / "local-config-secret").string() +
                                         " is a symbolic link, which store writes and zelk verify never follow");
    EXPECT_EQ(fs::exists(dir.path() / "elsewhere"), target_exists);
    if (target_exists) EXPECT_EQ(testing::read_file(dir.path() / "elsewhere"), "someone else's key\n");
  }
}

TEST(ReadLocalSecret, RefusesReferencesThatZelkDoesNotGenerate) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  struct Case {
    LocalSecret secret;
    std::string reference;
  } cases[] = {
      {LocalSecret::kAgentKey, "../../etc/passwd"},
      {LocalSecret::kAgentKey, "/etc/passwd"},
      {LocalSecret::kAgentKey, ""},
      {LocalSecret::kAgentKey, "local_agent_key_0123456789abcdef0123456"},
      {LocalSecret::kAgentKey, "local_agent_key_0123456789abcdef012345678"},
      {LocalSecret::kAgentKey, "local_agent_key_0123456789ABCDEF01234567"},
      {LocalSecret::kAgentKey, "local_public_api_token_0123456789abcdef01234567"},
      {LocalSecret::kPublicApiToken, "local_agent_key_0123456789abcdef01234567"},
      {LocalSecret::kPublicApiToken, "local_public_api_token_0123456789abcdef0123456/"},
  };
  for (const auto& c : cases) {
    auto opened = read_local_secret(home, c.secret, c.reference);
    ASSERT_FALSE(opened.has_value()) << c.reference;
    EXPECT_EQ(opened.error().kind(), LocalConfigError::Kind::kSecretUnreadable);
    EXPECT_EQ(opened.error().message(), "zelk local agent key corrupted or unreadable at " + home.string() + "/keys/" +
                                            c.reference + ".json: invalid secret reference");
  }
  EXPECT_FALSE(fs::exists(home)) << "nothing is opened or created";
}

TEST(ReadLocalSecret, RefusesAlteredPayloads) {
  SealedValue sealed;
  ASSERT_FALSE(sealed.ref.empty());
  const fs::path& home = sealed.home;
  const std::string& ref = sealed.ref;
  const fs::path& path = sealed.path;
  const Payload p = read_payload(path);
  auto flip = [](std::string text, size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  auto doc = [&](const std::string& alg, const std::string& iv, const std::string& ct, const std::string& tag) {
    return "{\"alg\": \"" + alg + "\", \"iv\": \"" + iv + "\", \"ciphertext\": \"" + ct + "\", \"auth_tag\": \"" + tag +
           "\"}";
  };
  const std::string cipher = ": aes-256-gcm operation failed";
  struct Case {
    const char* name;
    std::string text;
    std::string detail;
  } cases[] = {
      {"alg in capitals", doc("AES-256-GCM", p.iv, p.ciphertext, p.auth_tag), ""},
      {"standard alphabet in iv", doc(p.alg, "AAA+AAAAAAAAAAAA", p.ciphertext, p.auth_tag),
       ": Invalid symbol 43, offset 3."},
      {"slash in the last group", doc(p.alg, "AAAAAAAAAAAAAA/A", p.ciphertext, p.auth_tag),
       ": Invalid symbol 47, offset 14."},
      {"padded iv", doc(p.alg, p.iv + "==", p.ciphertext, p.auth_tag), ": Invalid symbol 61, offset 16."},
      {"padding in the last quad", doc(p.alg, p.iv, p.ciphertext, p.auth_tag + "=="), ": Invalid padding"},
      {"a lone symbol at the end", doc(p.alg, p.iv, p.ciphertext, p.auth_tag + "AAA"), ": Invalid input length: 25"},
      {"stray bits in the last symbol", doc(p.alg, p.iv, p.ciphertext, p.auth_tag.substr(0, 21) + "B"),
       ": Invalid last symbol 66, offset 21."},
      {"iv of eight bytes", doc(p.alg, "AAAAAAAAAAA", p.ciphertext, p.auth_tag), ": iv must be 12 bytes"},
      {"altered ciphertext", doc(p.alg, p.iv, flip(p.ciphertext, 0), p.auth_tag), cipher},
      {"altered tag", doc(p.alg, p.iv, p.ciphertext, flip(p.auth_tag, 3)), cipher},
      {"altered iv", doc(p.alg, flip(p.iv, 5), p.ciphertext, p.auth_tag), cipher},
      {"missing tag", "{\"alg\": \"aes-256-gcm\", \"iv\": \"" + p.iv + "\", \"ciphertext\": \"" + p.ciphertext + "\"}",
       ": missing field `auth_tag` at line 1 column " + std::to_string(66 + p.ciphertext.size())},
      {"duplicate alg", "{\"alg\": \"x\", \"alg\": \"y\"}", ": duplicate field `alg` at line 1 column 18"},
      {"wrong type", "{\"alg\": 5}", ": invalid type: integer `5`, expected a string at line 1 column 9"},
      {"not JSON", "sealed", ": expected value at line 1 column 1"},
      {"truncated", "{\"alg\": \"aes", ": EOF while parsing a string at line 1 column 12"},
  };
  for (const auto& c : cases) {
    testing::write_file(path, c.text);
    auto opened = read_local_secret(home, LocalSecret::kAgentKey, ref);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind(), LocalConfigError::Kind::kSecretUnreadable) << c.name;
    EXPECT_EQ(opened.error().message(), sealed.prefix + c.detail) << c.name;
  }
  // The tag is the last sixteen bytes of ciphertext and tag taken together.
  const std::string joined =
      *base::base64url_decode_unpadded(p.ciphertext) + *base::base64url_decode_unpadded(p.auth_tag);
  testing::write_file(path, doc(p.alg, p.iv, base::base64url_encode(joined.substr(0, joined.size() - 1)),
                                base::base64url_encode(joined.substr(joined.size() - 1))));
  EXPECT_EQ(read_local_secret(home, LocalSecret::kAgentKey, ref).value_or("?"), "value-1");
  // Without `ref` and with unknown members the payload still opens.
  testing::write_file(path, "{\"x\": [1], " + doc(p.alg, p.iv, p.ciphertext, p.auth_tag).substr(1));
  EXPECT_EQ(read_local_secret(home, LocalSecret::kAgentKey, ref).value_or("?"), "value-1");
}

TEST(ReadLocalSecret, RefusesMissingFilesLostKeysAndPlaintextThatIsNotUtf8) {
  SealedValue sealed;
  ASSERT_FALSE(sealed.ref.empty());
  const fs::path& home = sealed.home;
  const std::string& ref = sealed.ref;
  const fs::path& path = sealed.path;
  const std::string& prefix = sealed.prefix;
  const std::string original = testing::read_file(path);

  struct Case {
    const char* name;
    std::string plaintext;
    std::string detail;
  } cases[] = {
      {"invalid lead byte", std::string("ab\xff"), ": invalid utf-8 sequence of 1 bytes from index 2"},
      {"broken continuation", std::string("\xe2\x82x"), ": invalid utf-8 sequence of 2 bytes from index 0"},
      {"cut short", std::string("ok\xe2\x82"), ": incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    testing::write_file(path, seal_raw(home, "twelve bytes", c.plaintext));
    auto opened = read_local_secret(home, LocalSecret::kAgentKey, ref);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().message(), prefix + c.detail) << c.name;
  }

  testing::write_file(path, original);
  fs::remove(keys_directory(home) / "local-config-secret");
  auto lost = read_local_secret(home, LocalSecret::kAgentKey, ref);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), prefix + ": aes-256-gcm operation failed");
  EXPECT_EQ(testing::read_file(keys_directory(home) / "local-config-secret").size(), 43u) << "a new key is made";

  fs::remove(path);
  auto missing = read_local_secret(home, LocalSecret::kAgentKey, ref);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), prefix + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelk::home
