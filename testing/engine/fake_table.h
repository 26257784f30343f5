#pragma once

// A table for tests of the table files, standing in for the table manager
// that owns them:
//
//   mtest::TFakeTable table;
//   table.SetPassword("hemmelig");  // an encrypted table
//   morvat::TMORVATIndexFile file(&table);
//
// It names the table in errors, keeps the written-to flag, answers the
// session's settings as the test sets them, and enciphers with Blowfish
// under the password's digest, as the engine does by default. A cache miss
// asks OnReadLockForMiss, when set, whether another process changed the
// table (the test then changes the files and drops the caches itself).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/storage/buffered_file.h"
#include "engine/storage/engine_manager.h"

namespace mtest {

class TFakeTable final : public morvat::TMORVATBufferedFileOwner {
 public:
  explicit TFakeTable(std::string TableName = "Kunder", std::string DatabaseName = "Data");

  // Enciphers under this password from now on.
  void SetPassword(std::string_view Password);

  std::string ProperTableName() const override { return FTableName; }
  std::string ProperDatabaseName() const override { return FDatabaseName; }
  bool ReadLockForMiss(morvat::TMORVATCursorServices*) override {
    return OnReadLockForMiss ? OnReadLockForMiss() : false;
  }
  void MarkWrittenTo() override { WrittenToFlag = true; }
  bool WrittenTo() const override { return WrittenToFlag; }
  bool InTransaction() const override { return Transaction; }
  bool ForceBufferFlush() const override { return ForceFlush; }
  // 10498 without a password.
  void Encrypt(void* Buffer, std::int32_t Size) override;
  void Decrypt(void* Buffer, std::int32_t Size) override;
  void VerifyDigest(const morvat::TMD5Digest& Digest) override;
  std::int32_t ReadAheadCount(morvat::TMORVATCursorServices*, std::uint8_t) override { return 1; }

  std::function<bool()> OnReadLockForMiss;
  bool WrittenToFlag = false;
  bool Transaction = false;
  bool ForceFlush = false;

 private:
  void* Cipher();

  std::string FTableName;
  std::string FDatabaseName;
  morvat::TMORVATMemoryPtr FCipher;
  std::int32_t FCipherSize = 0;
};

}  // namespace mtest
