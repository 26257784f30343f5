// An INSERT ... SELECT with a commit interval whose commit fails part-way:
// the intervals committed before stay, and the files hold exactly what they
// held after the last of those commits.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/sql/source_table_fixture.h"
#include "engine/storage/engine_manager.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace mtest {
namespace {

using namespace morvat;

class FailedIntervalCommitTest : public SourceTableTest {
 protected:
  static constexpr std::int32_t SourceRows = 2000;
  // The source's and the targets' fields, the first one their unique key.
  const std::vector<TMORVATFieldDefinition> Fields = {FieldDef("Nummer", dtInteger),
                                                      FieldDef("Beloeb", dtInteger)};

  std::string CountOf(std::string_view Table) {
    return Select("SELECT COUNT(*) FROM " + std::string(Table)).at(0);
  }

  // The bytes of the target's data and index files.
  std::vector<TBytes> Files(const std::string& Name) {
    const TMORVATEngineManager& engine = GetEngineManager();
    return {ReadBytes(Dir() + "/" + Name + engine.DataExtension()),
            ReadBytes(Dir() + "/" + Name + engine.IndexExtension())};
  }

  // Faults planned from now on for the writes of the table's data file, or
  // its index file.
  std::shared_ptr<TFileFaults> FaultsOf(const std::string& Name, bool IndexFile) {
    auto faults = std::make_shared<TFileFaults>();
    const std::string failing =
        "/" + Name +
        (IndexFile ? GetEngineManager().IndexExtension() : GetEngineManager().DataExtension());
    faults->SetFilter([failing](std::string_view FileName) { return FileName.ends_with(failing); });
    Engine().SetFileFactory(FaultyFileFactory(faults));
    return faults;
  }

  // Runs the statement, of 2000 rows with a commit interval of 500, whose
  // commit after the second interval fails with the fault in the next write
  // of the files the faults are planned for. Past 60 percent the commits of
  // the first two intervals are done and the next is to come: the table's
  // files are as it will find them. The statement fails with the write's
  // error, counting the 1000 rows committed, and leaves the files byte for
  // byte as after their commit.
  void ExpectTheThirdCommitToFail(const std::string& Name, TFileFaults& Faults, TFileFault Fault,
                                  const std::string& Sql) {
    std::vector<TBytes> committed;
    Statement->OnAbortProgress = [&](std::uint8_t Percent, bool&) {
      if (Percent < 60 || !committed.empty()) return;
      committed = Files(Name);
      Faults.FailCall(TFileCall::Write, Faults.Count(TFileCall::Write) + 1, Fault);
    };
    const TSqlError error = SqlErrorOf([&] { Execute(Sql); });
    Statement->OnAbortProgress = nullptr;
    EXPECT_EQ(error.Code, ErrWritingFile) << error;
    EXPECT_EQ(Faults.Injected(), 1);
    EXPECT_EQ(Statement->RowsAffected(), 1000);
    EXPECT_FALSE(Database->InTransaction());
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(Files(Name) == committed) << "the files changed";
  }

  // The records another process counts in the table, in hundreds (an exit
  // code holds no more than 255).
  std::int32_t CountInChild(const std::string& Name) {
    const std::string directory = Dir();
    return RunInChild([&] {
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
      TMORVATCursor cursor(*database);
      cursor.SetTableName(Name);
      cursor.OpenCursor();
      const std::int32_t count = cursor.RecordCount();
      cursor.CloseCursor(false);
      return count / 100;
    });
  }
};

// The commit after the second interval of 500 rows fails in the target's
// data file (rows appended past its end) or its index file (pages
// rewritten), half written or short: the statement fails with the write's
// error, the first 1000 rows stay committed, here and for another process,
// the files are byte for byte as after their commit, and the rest is
// inserted by the next statement.
TEST_F(FailedIntervalCommitTest, TheEarlierIntervalsStay) {
  struct TCase {
    const char* Name;
    bool IndexFile;
    TFileFault Fault;
  } cases[] = {
      {"data, half written", false, TFileFault::DiskFull},
      {"data, short", false, TFileFault::Short},
      {"index, half written", true, TFileFault::DiskFull},
      {"index, nothing written", true, TFileFault::IOError},
  };
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= SourceRows; ++n)
    rows.push_back({n, 7 * n});
  MakeTable("src", Fields, Index("", {1}, /*Unique=*/true), rows);
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = "dst" + std::to_string(++number);
    MakeTable(target, Fields, Index("", {1}, /*Unique=*/true), {});
    const std::shared_ptr<TFileFaults> faults = FaultsOf(target, c.IndexFile);
    ExpectTheThirdCommitToFail(target, *faults, c.Fault,
                               "INSERT INTO " + target + " SELECT * FROM src COMMIT INTERVAL 500");
    EXPECT_EQ(CountOf(target), "1000");
    EXPECT_EQ(Select("SELECT MAX(Nummer) FROM " + target).at(0), "1000");
    EXPECT_EQ(CountInChild(target), 10);

    Execute("INSERT INTO " + target + " SELECT * FROM src WHERE Nummer > 1000 COMMIT INTERVAL 500");
    EXPECT_EQ(CountOf(target), std::to_string(SourceRows));
    EXPECT_EQ(CountInChild(target), SourceRows / 100);
  }
}

// An UPDATE whose commit after the second interval of 500 rows fails in the
// table's data file (records rewritten) or its index file (keys moved), half
// written, short or not at all: the statement fails with the write's error,
// the rows of the first two intervals stay changed, the files are byte for
// byte as after their commit, and the next statement changes the rest. Rows
// posted in one frame, or with a trigger handler set through the whole post.
TEST_F(FailedIntervalCommitTest, AnUpdateKeepsTheEarlierIntervals) {
  struct TCase {
    const char* Name;
    const char* Set;
    bool IndexFile;
    TFileFault Fault;
    bool WholePost;
    // The rows changed, counted by a condition.
    const char* Changed;
  } cases[] = {
      {"data, half written", "Beloeb = Beloeb + 1", false, TFileFault::DiskFull, false,
       "MOD(Beloeb, 7) = 1"},
      {"data, short", "Beloeb = Beloeb + 1", false, TFileFault::Short, false, "MOD(Beloeb, 7) = 1"},
      {"data, whole post", "Beloeb = Beloeb + 1", false, TFileFault::IOError, true,
       "MOD(Beloeb, 7) = 1"},
      {"index, half written", "Nummer = Nummer + 5000", true, TFileFault::DiskFull, false,
       "Nummer > 5000"},
      {"index, nothing written", "Nummer = Nummer + 5000", true, TFileFault::IOError, false,
       "Nummer > 5000"},
  };
  std::vector<std::vector<TSqlValue>> rows;
  for (std::int32_t n = 1; n <= SourceRows; ++n)
    rows.push_back({n, 7 * n});
  std::int32_t number = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string target = "upd" + std::to_string(++number);
    MakeTable(target, Fields, Index("", {1}, /*Unique=*/true), rows);
    const std::shared_ptr<TFileFaults> faults = FaultsOf(target, c.IndexFile);
    if (c.WholePost)
      Engine().OnTrigger = [](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                              TMORVATCursor*, std::int32_t, void*, void*) {};
    ExpectTheThirdCommitToFail(target, *faults, c.Fault,
                               "UPDATE " + target + " SET " + c.Set + " COMMIT INTERVAL 500");
    Engine().OnTrigger = nullptr;
    const std::string changed =
        "SELECT COUNT(*), MIN(Nummer), MAX(Nummer) FROM " + target + " WHERE " + c.Changed;
    EXPECT_EQ(Select(changed).at(0), c.IndexFile ? "1000 | 5001 | 6000" : "1000 | 1 | 1000");
    EXPECT_EQ(CountOf(target), std::to_string(SourceRows));

    Execute("UPDATE " + target + " SET " + c.Set + " WHERE NOT (" + c.Changed +
            ") COMMIT INTERVAL 500");
    EXPECT_EQ(Statement->RowsAffected(), SourceRows - 1000);
    EXPECT_EQ(Select(changed).at(0), c.IndexFile ? "2000 | 5001 | 7000" : "2000 | 1 | 2000");
  }
}

}  // namespace
}  // namespace mtest
