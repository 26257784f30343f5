/*
 * Gives file tests an owner that enciphers through the engine manager. SetPassword builds the
 * cipher from the password's MD5 digest, and Encrypt and Decrypt fetch it through Cipher, which
 * raises ErrPasswordRequired until then.
 */
#include "testing/engine/fake_table.h"

#include <utility>

#include "engine/base/md5.h"

namespace mtest {

TFakeTable::TFakeTable(std::string TableName, std::string DatabaseName)
    : FTableName(std::move(TableName)), FDatabaseName(std::move(DatabaseName)) {}

void TFakeTable::SetPassword(std::string_view Password) {
  const morvat::TMD5Digest digest = morvat::MD5DigestString(Password);
  morvat::GetEngineManager().CryptoInit(
      digest.Bytes.data(), static_cast<std::int32_t>(digest.Bytes.size()), FCipher, FCipherSize);
}

void* TFakeTable::Cipher() {
  if (FCipher == nullptr)
    morvat::GetEngineManager().RaiseError(morvat::ErrPasswordRequired, {}, {}, FDatabaseName,
                                          FTableName);
  return FCipher.get();
}

void TFakeTable::Encrypt(void* Buffer, std::int32_t Size) {
  morvat::GetEngineManager().Encrypt(Cipher(), Buffer, Size);
}

void TFakeTable::Decrypt(void* Buffer, std::int32_t Size) {
  morvat::GetEngineManager().Decrypt(Cipher(), Buffer, Size);
}

// Compares nothing: the digest is ignored, and the call serves only to raise the error when no
// password is set.
void TFakeTable::VerifyDigest(const morvat::TMD5Digest&) {
  Cipher();
}

}  // namespace mtest
