#pragma once

// A test fixture for one file of a table: the engine, a temporary folder, the
// table that owns the file, and the file's bytes on disk.
//
//   class IndexFileTest : public mtest::TableFileTest<morvat::TMORVATIndexFile> {
//     std::unique_ptr<morvat::TMORVATIndexFile> NewFile() override { ... }
//   };

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"

#include "engine/storage/test_engine.h"
#include "testing/engine/fake_table.h"
#include "testing/file_bytes.h"

namespace mtest {

template <class TFile>
class TableFileTest : public EngineTest {
 protected:
  // A file object named Name(), not yet opened or created.
  virtual std::unique_ptr<TFile> NewFile() = 0;
  // The name of the file in the test's folder.
  virtual std::string Name() const = 0;

  std::unique_ptr<TFile> Opened() {
    auto file = NewFile();
    file->OpenFile();
    return file;
  }

  TBytes Read() const { return ReadBytes(Name()); }
  void Write(const TBytes& Bytes) const { WriteBytes(Name(), Bytes); }
  void Patch(std::size_t Offset, const TBytes& Part) const { PatchBytes(Name(), Offset, Part); }

  // A damage done to the file's bytes and the error an open then raises.
  struct TOpenCase {
    const char* Name;
    std::size_t Offset;
    TBytes Bytes;
    morvat::TMORVATErrorCode Code;
  };
  // The header damages that every table file refuses on open: versions
  // (offset 8) and signature (offset 9).
  static std::vector<TOpenCase> VersionAndSignatureCases() {
    return {
        {"an older version", 8, {5}, morvat::ErrTableVersion},
        {"the oldest version", 8, {0}, morvat::ErrTableVersion},
        {"a newer version", 8, {7}, morvat::ErrInvalidTableFile},
        {"another signature", 9, TBytes(16, 0), morvat::ErrInvalidTableFile},
    };
  }

  // Does each damage to a copy of the file as it is now and expects an open
  // to raise its error, naming the table, and to leave the file closed. The
  // file is sound again afterwards.
  void ExpectOpenRefuses(const std::vector<TOpenCase>& Cases) {
    const TBytes sound = Read();
    for (const TOpenCase& c : Cases) {
      SCOPED_TRACE(c.Name);
      Write(sound);
      Patch(c.Offset, c.Bytes);
      auto file = NewFile();
      EXPECT_THAT([&] { file->OpenFile(); },
                  testing::Throws<morvat::EMORVATEngineError>(testing::AllOf(
                      testing::Property(&morvat::EMORVATEngineError::ErrorCode, c.Code),
                      testing::Property(&morvat::EMORVATEngineError::ErrorTableName,
                                        table_.ProperTableName()))));
      EXPECT_FALSE(file->IsOpen());
    }
    Write(sound);
  }

  TFakeTable table_;
};

}  // namespace mtest
