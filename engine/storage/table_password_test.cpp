#include "engine/storage/table_password.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using TablePasswordTest = mtest::EngineTest;

// The proof a table stores for a password, made here from the base cipher
// alone: MD5 of the text, enciphered under Blowfish keyed with that digest,
// two blocks in one chain from a zero vector.
TMD5Digest ProofOf(const std::string& Text) {
  TMD5Digest digest = MD5DigestString(Text);
  TBlowfishState state{};
  BlowfishInit(state, digest.Bytes.data(), digest.Bytes.size(), nullptr);
  BlowfishEncryptCBC(state, digest.Bytes.data());
  BlowfishEncryptCBC(state, digest.Bytes.data() + 8);
  return digest;
}

TEST_F(TablePasswordTest, ProofIsTheDigestEncipheredUnderItself) {
  TMORVATPassword password;
  password.Initialize("Hemmelig");
  EXPECT_TRUE(MD5DigestsEqual(password.Digest(), MD5DigestString("Hemmelig")));
  const TMD5Digest proof = ProofOf("Hemmelig");
  EXPECT_TRUE(MD5DigestsEqual(password.EncryptDigest(), proof));
  EXPECT_TRUE(password.CompareDigest(proof));
  // Every call starts a fresh chain: the proof does not drift.
  EXPECT_TRUE(MD5DigestsEqual(password.EncryptDigest(), proof));
  EXPECT_TRUE(password.CompareDigest(proof));
}

TEST_F(TablePasswordTest, OnlyTheSameTextOpensTheTable) {
  TMORVATPassword first;
  TMORVATPassword second;
  TMORVATPassword other_case;
  first.Initialize("Secret");
  second.Initialize("Secret");
  other_case.Initialize("secret");
  const TMD5Digest stored = first.EncryptDigest();
  EXPECT_TRUE(MD5DigestsEqual(second.EncryptDigest(), stored));
  EXPECT_TRUE(second.CompareDigest(stored));
  EXPECT_FALSE(other_case.CompareDigest(stored));
  EXPECT_TRUE(first.ComparePassword("Secret"));
  EXPECT_FALSE(first.ComparePassword("secret"));
  EXPECT_FALSE(first.ComparePassword("Secret "));
  // The plain digest is no proof.
  EXPECT_FALSE(first.CompareDigest(first.Digest()));
}

TEST_F(TablePasswordTest, CompareDigestLeavesTheStoredProofAlone) {
  TMORVATPassword password;
  password.Initialize("x");
  const TMD5Digest stored = password.EncryptDigest();
  const TMD5Digest before = stored;
  EXPECT_TRUE(password.CompareDigest(stored));
  EXPECT_TRUE(MD5DigestsEqual(stored, before));
}

TEST_F(TablePasswordTest, EmptyTextHasADigestAndAContext) {
  TMORVATPassword password;
  EXPECT_FALSE(password.HasContext());
  EXPECT_FALSE(password.CompareDigest(ProofOf("")));
  EXPECT_THROW(password.EncryptDigest(), std::logic_error);
  password.Initialize("");
  EXPECT_EQ(MD5DigestToHex(password.Digest()), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_NE(password.Data(), nullptr);
  EXPECT_EQ(password.DataSize(), static_cast<std::int32_t>(sizeof(TBlowfishState)));
  EXPECT_TRUE(password.CompareDigest(ProofOf("")));
}

TEST_F(TablePasswordTest, CopySharesTheContextWithoutOwningIt) {
  TMORVATPassword original;
  original.Initialize("abc");
  const TMD5Digest stored = original.EncryptDigest();
  {
    TMORVATPassword copy;
    copy.Copy(original);
    EXPECT_EQ(copy.Password(), "abc");
    EXPECT_EQ(copy.Data(), original.Data());
    EXPECT_EQ(copy.DataSize(), 0);
    EXPECT_TRUE(copy.CompareDigest(stored));
  }
  // The copy is gone; the original's context still works (a freed context
  // would be caught by the address sanitizer here).
  EXPECT_TRUE(original.CompareDigest(stored));
  // Initializing again replaces the owned context.
  original.Initialize("abd");
  EXPECT_FALSE(original.CompareDigest(stored));
}

TEST_F(TablePasswordTest, TheHostsCipherEventsMakeTheProof) {
  // A toy cipher: each byte xored with the first key byte.
  Engine().OnCryptoInit = [](const void* Key, std::int32_t, TMORVATMemoryPtr& Out,
                             std::int32_t& Bytes) {
    Out.reset(std::malloc(1));
    std::memcpy(Out.get(), Key, 1);
    Bytes = 1;
  };
  const auto xor_block = [](void* Data, void* Block) {
    auto* b = static_cast<std::uint8_t*>(Block);
    for (int i = 0; i < 8; ++i)
      b[i] ^= *static_cast<std::uint8_t*>(Data);
  };
  Engine().OnEncryptBlock = xor_block;
  Engine().OnDecryptBlock = xor_block;
  Engine().OnCryptoReset = [](void*) {};

  TMORVATPassword password;
  password.Initialize("abc");
  EXPECT_EQ(password.DataSize(), 1);
  TMD5Digest expected = MD5DigestString("abc");
  const std::uint8_t key = expected.Bytes[0];
  for (auto& b : expected.Bytes)
    b ^= key;
  EXPECT_TRUE(MD5DigestsEqual(password.EncryptDigest(), expected));
  EXPECT_TRUE(password.CompareDigest(expected));
}

}  // namespace
}  // namespace morvat
