/*
 * Checks that hashing in pieces, or from a copied state, gives the same digest as hashing the
 * joined text at once.
 */
#include "zelk/base/digest.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(Sha256Hasher, PiecesAndCopiesHashLikeTheWholeText) {
  const std::string text(200, 'z');
  Sha256Hasher whole;
  // 63 bytes stop one short of SHA-256's 64-byte block, so the last piece has to complete a
  // buffered one.
  whole.update(text.substr(0, 63));
  whole.update("");
  whole.update(text.substr(63));
  EXPECT_EQ(whole.finish(), sha256(text));

  Sha256Hasher shared;
  shared.update("common start|");
  Sha256Hasher copy(shared);
  shared.update("one");
  copy.update("other");
  EXPECT_EQ(sha256_prefixed_hex(shared.finish()), sha256_prefixed_hex("common start|one"));
  EXPECT_EQ(sha256_prefixed_hex(copy.finish()), sha256_prefixed_hex("common start|other"));
  EXPECT_EQ(sha256_prefixed_hex(Sha256Hasher().finish()),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zelk::base
