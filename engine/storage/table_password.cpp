/*
 * Turns a password's text into an MD5 digest and a cipher context keyed with it, then makes or
 * checks a table's stored proof through the engine manager. Initialize and Copy both drop the
 * previous context before taking another. FHasContext, not FData, decides whether ciphering may
 * proceed, since a prepared context can have a null pointer.
 */
#include "engine/storage/table_password.h"

#include <stdexcept>

namespace morvat {

TMORVATPassword::TMORVATPassword(TMORVATSessionManager* Owner) : FSessionManager(Owner) {}

TMORVATPassword::~TMORVATPassword() = default;

void TMORVATPassword::FreeData() {
  // Empty in a copy, so the shared context stays with its owner.
  FOwnedData.reset();
  FData = nullptr;
  FDataSize = 0;
  FHasContext = false;
}

void TMORVATPassword::Initialize(std::string_view Password) {
  FreeData();
  FPassword = Password;
  FDigest = MD5DigestString(FPassword);
  TMORVATMemoryPtr data;
  std::int32_t size = 0;
  GetEngineManager().CryptoInit(FDigest.Bytes.data(),
                                static_cast<std::int32_t>(FDigest.Bytes.size()), data, size);
  FOwnedData = std::move(data);
  FData = FOwnedData.get();
  FDataSize = FData != nullptr ? size : 0;
  FHasContext = true;
}

bool TMORVATPassword::CompareDigest(const TMD5Digest& Value) const {
  if (!FHasContext) return false;
  TMD5Digest copy = Value;
  GetEngineManager().Decrypt(FData, copy.Bytes.data(),
                             static_cast<std::int32_t>(copy.Bytes.size()));
  return MD5DigestsEqual(copy, FDigest);
}

bool TMORVATPassword::ComparePassword(std::string_view Value) const {
  return Value == FPassword;
}

TMD5Digest TMORVATPassword::EncryptDigest() const {
  if (!FHasContext) throw std::logic_error("a password without a cipher context has no proof");
  TMD5Digest proof = FDigest;
  GetEngineManager().Encrypt(FData, proof.Bytes.data(),
                             static_cast<std::int32_t>(proof.Bytes.size()));
  return proof;
}

void TMORVATPassword::Copy(const TMORVATPassword& Value) {
  // Otherwise FreeData would clear the very context and flag about to be copied.
  if (&Value == this) return;
  FreeData();
  FPassword = Value.FPassword;
  FDigest = Value.FDigest;
  // Only the pointer is taken: FOwnedData stays empty and FDataSize 0.
  FData = Value.FData;
  FHasContext = Value.FHasContext;
}

}  // namespace morvat
