#include "zelk/receipt/signing_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelk::receipt {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, test 1 (empty message).
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";

TEST(Ed25519, MatchesPublishedTestVector) {
  auto pair = Ed25519KeyPair::from_seed(unhex(kSeedHex));
  ASSERT_TRUE(pair);
  std::string pub(pair->public_key().begin(), pair->public_key().end());
  EXPECT_EQ(pub, unhex(kPublic));
  EXPECT_EQ(pair->sign(""), unhex(kSignature));
  EXPECT_TRUE(ed25519_verify(pub, "", unhex(kSignature)));
}

TEST(Ed25519, RefusesWrongSizesAndAlteredInput) {
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::string(31, 'x')));
  EXPECT_FALSE(Ed25519KeyPair::from_seed(std::string(33, 'x')));
  auto pair = Ed25519KeyPair::from_seed(unhex(kSeedHex));
  ASSERT_TRUE(pair);
  std::string pub(pair->public_key().begin(), pair->public_key().end());
  std::string sig = pair->sign("sha256:abc");
  EXPECT_TRUE(ed25519_verify(pub, "sha256:abc", sig));
  EXPECT_FALSE(ed25519_verify(pub, "sha256:abd", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, "sha256:abc", flipped));
  EXPECT_FALSE(ed25519_verify(pub, "sha256:abc", sig.substr(0, 63)));
  EXPECT_FALSE(ed25519_verify(pub.substr(0, 31), "sha256:abc", sig));
}

// A store check shares one prepared key and one key pair between threads;
// each call must work on its own copy of the prepared context.
TEST(Ed25519, PreparedKeysServeManyThreadsAndManyCalls) {
  auto pair = Ed25519KeyPair::from_seed(unhex(kSeedHex));
  auto key = Ed25519VerifyKey::from_bytes(unhex(kPublic));
  ASSERT_TRUE(pair && key);
  EXPECT_FALSE(Ed25519VerifyKey::from_bytes(unhex(kPublic).substr(1)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string message = "sha256:" + std::to_string(t * 100 + i);
        std::string sig = pair->sign(message);
        if (!key->verify(message, sig) || key->verify(message + "x", sig) || pair->sign("") != unhex(kSignature))
          ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Ed25519, WipeZeroesTheSecretsBytesAndEmptiesIt) {
  std::string secret = unhex(kSeedHex);
  ASSERT_EQ(secret.size(), 32u);  // past the short-string buffer: the bytes live on the heap
  // Emptying keeps the allocation, so the old bytes can still be looked at
  // through it; clear() alone would rewrite only the first.
  const char* storage = secret.data();
  const size_t size = secret.size();
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), storage);
  ASSERT_GE(secret.capacity(), size);
  EXPECT_EQ(std::string_view(storage, size), std::string(size, '\0'));
}

}  // namespace
}  // namespace zelk::receipt
