// Editing through the dataset over the cursor: record locks against another
// process under both lock protocols, the old record, new records and their
// copies, and an edit whose read fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/components/dataset.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::EngineErrorOf;
using mtest::FieldOf;
using mtest::TTableDataSet;

class DataSetEditingTest : public mtest::DataSetTest {
 protected:
  // The customers in physical order (record n in slot n), open.
  TTableDataSet& PhysicalCustomers() {
    TTableDataSet& table = Table();
    table.PhysicalOrder = true;
    table.Open();
    return table;
  }
  TTableDataSet& Customers(std::int32_t Count) {
    MakeCustomers(Count);
    return PhysicalCustomers();
  }

  std::u16string Name(TDataSet& DataSet) { return DataSet.FieldByName(u"Navn")->AsString(); }
};

// ---------------------------------------------------------------------------
// Record locks against another process

// Another process that locks and releases the customers' record 2 as the
// test tells it: each step waits for the test's signal, does its work and
// signals back. It is started before the test opens the table, so that its
// files (and their locks) are its own. Trying fails the child (exit code) when the outcome is not
// the expected one.
class TOtherProcess {
 public:
  enum TStep { Hold, Release, TryLocked, TryFree };

  TOtherProcess(std::string Directory, std::vector<TStep> Steps)
      : FChild([Directory, Steps](mtest::ChildProcess& Self) {
          TMORVATSessionManager session(GetEngineManager());
          session.SetLockRetries(0);
          TMORVATDatabaseManager* database = session.OpenDatabase("Data", Directory, false, false);
          TMORVATTableManager* table = database->OpenTable("Kunder", "", {});
          int exitCode = 0;
          for (std::size_t i = 0; i < Steps.size(); ++i) {
            if (!Self.WaitForParent()) return 100;
            switch (Steps[i]) {
              case Hold:
                table->LockRecord(2);
                table->ReadUnlockTable();
                break;
              case Release:
                table->UnlockRecord(2);
                break;
              case TryLocked:
              case TryFree: {
                bool locked = false;
                try {
                  table->LockRecord(2);
                  locked = true;
                  table->ReadUnlockTable();
                  table->UnlockRecord(2);
                } catch (const EMORVATEngineError&) {
                }
                if (locked != (Steps[i] == TryFree) && exitCode == 0)
                  exitCode = static_cast<int>(i) + 1;
                break;
              }
            }
            Self.SignalParent();
          }
          return exitCode;
        }) {}

  // Lets the child do its next step and waits until it is done.
  void Step() {
    FChild.SignalChild();
    ASSERT_TRUE(FChild.WaitForChild());
  }
  // 0 when every try went as expected, else the step (from 1) that did not.
  int Join() { return FChild.Join(); }

 private:
  mtest::ChildProcess FChild;
};

// Under a pessimistic session the lock is taken as the edit begins: a record
// another process holds cannot be edited, and the dataset goes on showing it
// as it was. Our lock ends with Post and with Cancel.
TEST_F(DataSetEditingTest, APessimisticEditLocksTheRecordUntilPostOrCancel) {
  DefaultSession().SetLockRetryCount(3);
  DefaultSession().SetLockWaitTime(40);
  MakeCustomers(3);
  using enum TOtherProcess::TStep;
  TOtherProcess other(Dir(), {Hold, Release, TryLocked, TryFree, TryLocked, TryFree});
  TTableDataSet& table = PhysicalCustomers();
  table.Next();
  const std::u16string name = Name(table);
  other.Step();

  const mtest::TWaited refused = mtest::Waited(*Clock, [&] { table.Edit(); });
  EXPECT_EQ(refused.Error, ErrRecordLock);
  EXPECT_EQ(refused.Sleeps, 3u);
  EXPECT_EQ(refused.Milliseconds, 120u);
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(Name(table), name);
  EXPECT_EQ(table.FieldByName(u"Nummer")->AsInteger(), CustomerNumber(2));

  other.Step();  // released
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Ny kunde");
  other.Step();  // ours while we edit
  table.Post();
  other.Step();  // free after the post
  table.Edit();
  other.Step();  // ours again
  table.Cancel();
  other.Step();  // free after the cancel
  EXPECT_EQ(other.Join(), 0);
  EXPECT_EQ(Name(table), u"Ny kunde");
}

// Under an optimistic session the edit takes no lock: the conflict comes at
// Post, which leaves the record in edit.
TEST_F(DataSetEditingTest, AnOptimisticEditMeetsTheLockAtPost) {
  DefaultSession().SetLockProtocol(lpOptimistic);
  DefaultSession().SetLockRetryCount(2);
  MakeCustomers(3);
  using enum TOtherProcess::TStep;
  TOtherProcess other(Dir(), {Hold, Release});
  TTableDataSet& table = PhysicalCustomers();
  table.Next();
  other.Step();
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Ny kunde");
  EXPECT_EQ(EngineErrorOf([&] { table.Post(); }), ErrRecordLock);
  EXPECT_EQ(table.State(), dsEdit);
  EXPECT_EQ(Name(table), u"Ny kunde");
  // Once the other process let go, the edit made again posts.
  other.Step();
  table.Cancel();
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Ny kunde");
  table.Post();
  EXPECT_EQ(other.Join(), 0);
  table.Refresh();
  EXPECT_EQ(Name(table), u"Ny kunde");
}

// ---------------------------------------------------------------------------
// The old record

TEST_F(DataSetEditingTest, OldValuesShowTheRecordAsItWasBeforeEditOrDelete) {
  TTableDataSet& table = Customers(5);
  table.Next();
  const std::u16string second = Name(table);
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Ændret");
  EXPECT_EQ(table.FieldByName(u"Navn")->OldValue().AsText(), second);
  EXPECT_EQ(table.FieldByName(u"Navn")->Value().AsText(), u"Ændret");
  table.Post();
  // The old record stays until the next edit or delete.
  EXPECT_EQ(table.FieldByName(u"Navn")->OldValue().AsText(), second);

  table.Next();
  const std::u16string third = Name(table);
  std::u16string seenBeforeDelete;
  table.BeforeDelete = [&](TDataSet* DataSet) {
    seenBeforeDelete = DataSet->FieldByName(u"Navn")->OldValue().AsText();
  };
  table.Delete();
  EXPECT_EQ(seenBeforeDelete, third);
  EXPECT_EQ(table.FieldByName(u"Navn")->OldValue().AsText(), third);
}

// ---------------------------------------------------------------------------
// New records

TEST_F(DataSetEditingTest, ANewRecordStartsFromTheDefaultsAsAnInsertedRecord) {
  TMORVATFieldDefinition name = FieldOf("Navn", dtString, 20);
  name.Default = TFieldText("Ukendt");
  TMORVATFieldDefinition amount = FieldOf("Beloeb", dtInteger);
  amount.Default = TFieldText("100");
  TMORVATFieldDefinition day = FieldOf("Dato", dtDate);
  day.Default = TFieldText("CURRENT_DATE");
  MakeTable("Kunder", {FieldOf("Id", dtInteger, 0, sbAutoInc), name, amount, day,
                       FieldOf("Note", dtString, 10)});
  Clock->SetNow(rtl::EncodeDate(2024, 5, 17) + 0.5);
  TTableDataSet& table = Table();
  table.Open();
  std::u16string seenByHandler;
  table.OnNewRecord = [&](TDataSet* DataSet) {
    seenByHandler = DataSet->FieldByName(u"Navn")->AsString();
  };
  table.Insert();
  EXPECT_EQ(seenByHandler, u"Ukendt");
  EXPECT_EQ(table.FieldByName(u"Beloeb")->AsInteger(), 100);
  EXPECT_EQ(table.FieldByName(u"Dato")->AsDateTime(), rtl::EncodeDate(2024, 5, 17));
  EXPECT_TRUE(table.FieldByName(u"Note")->IsNull());
  EXPECT_TRUE(table.FieldByName(u"Id")->IsNull());
  const std::uint8_t* buffer = table.ActiveBuffer();
  const auto info = static_cast<std::size_t>(table.RecInfoOfs());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer + info, buffer + info + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(table.RecNo(), 0);
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Id")->AsInteger(), 1);
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Ukendt");
}

class CopyOnAppendTest : public DataSetEditingTest {
 protected:
  // Kunder with a memo: record n named "Kunde n" with the note "Notat n".
  void MakeNotedCustomers(std::int32_t Count) {
    MakeTable("Kunder",
              {FieldOf("Id", dtInteger, 0, sbAutoInc), FieldOf("Navn", dtString, 20),
               FieldOf("Notat", dtBlob, 0, sbMemo)},
              {}, 0);
    TTableDataSet& table = Table();
    table.Open();
    for (std::int32_t n = 1; n <= Count; ++n) {
      table.Append();
      table.FieldByName(u"Navn")->SetAsString(u"Kunde " + mtest::U(std::to_string(n)));
      const std::string note = "Notat " + std::to_string(n);
      TMORVATCursor& cursor = *table.Handle();
      cursor.OpenBlob(3, table.ActiveBuffer(), BlobOpenWrite);
      cursor.PutBlob(3, table.ActiveBuffer(), 0, note.data(),
                     static_cast<std::int32_t>(note.size()));
      table.Post();
    }
    table.Close();
  }

  // The note of the active record.
  static std::string Note(TMORVATDataSet& Table) {
    std::vector<std::uint8_t> bytes;
    const std::int64_t size = Table.GetBlobFieldData(3, bytes);
    return std::string(bytes.begin(), bytes.begin() + size);
  }

  // What OnNewRecord sees of the new record: the name, the note and the
  // old name.
  struct TSeen {
    std::u16string Name;
    std::string Note;
    std::u16string OldName;
  };
  void Watch(TMORVATDataSet& Table) {
    Table.OnNewRecord = [this, &Table](TDataSet*) {
      FSeen.Name = Table.FieldByName(u"Navn")->AsString();
      FSeen.Note = Note(Table);
      const Variant old = Table.FieldByName(u"Navn")->OldValue();
      FSeen.OldName = old.IsClear() ? u"" : old.AsText();
    };
  }
  TSeen FSeen;
};

TEST_F(CopyOnAppendTest, ANewRecordCopiesTheCurrentRecordAndItsBlobsBeforeOnNewRecord) {
  MakeNotedCustomers(3);
  TTableDataSet& table = Table();
  table.SetCopyOnAppend(true);
  table.Open();
  Watch(table);
  // Appending after the last record copies it.
  table.Last();
  table.Append();
  EXPECT_EQ(FSeen.Name, u"Kunde 3");
  EXPECT_EQ(FSeen.Note, "Notat 3");
  table.Cancel();

  table.First();
  table.Next();
  table.Insert();
  EXPECT_EQ(FSeen.Name, u"Kunde 2");
  EXPECT_EQ(FSeen.Note, "Notat 2");
  EXPECT_EQ(FSeen.OldName, u"Kunde 2");
  // The copy's auto-increment field is drawn anew.
  EXPECT_TRUE(table.FieldByName(u"Id")->IsNull());
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Id")->AsInteger(), 4);
  EXPECT_EQ(Note(table), "Notat 2");
  // The copied BLOB was the copy's own: the original is untouched.
  table.First();
  table.Next();
  EXPECT_EQ(table.FieldByName(u"Id")->AsInteger(), 2);
  EXPECT_EQ(Note(table), "Notat 2");
}

TEST_F(CopyOnAppendTest, WithoutCopyOrOnAnEmptyDatasetANewRecordIsBlank) {
  MakeNotedCustomers(0);
  TTableDataSet& table = Table();
  table.SetCopyOnAppend(true);
  table.Open();
  Watch(table);
  table.Insert();
  EXPECT_EQ(FSeen.Name, u"");
  EXPECT_EQ(FSeen.Note, "");
  EXPECT_EQ(FSeen.OldName, u"");
  table.FieldByName(u"Navn")->SetAsString(u"Første");
  table.Post();

  table.SetCopyOnAppend(false);
  table.Edit();
  table.Cancel();
  table.Append();
  EXPECT_EQ(FSeen.Name, u"");
  // The old record was cleared for the new one.
  EXPECT_EQ(FSeen.OldName, u"");
  table.Cancel();
}

// ---------------------------------------------------------------------------
// An edit whose read fails

// The record shown stays as it was when the edit cannot read it again: here
// another cursor deleted the table's only record.
TEST_F(DataSetEditingTest, AFailedEditLeavesTheRecordShownIntact) {
  TTableDataSet& table = Customers(1);
  const std::u16string name = Name(table);
  const std::vector<std::uint8_t> before(table.ActiveBuffer(),
                                         table.ActiveBuffer() + table.RecordSizeOfBuffers());
  {
    TMORVATCursor other(*Db().Handle());
    other.SetTableName("Kunder");
    other.OpenCursor();
    other.SetToBegin();
    std::vector<std::uint8_t> record(static_cast<std::size_t>(other.RecordSize()));
    ASSERT_EQ(other.GetNextRecord(record.data()), 0);
    other.DeleteRecord(record.data(), true);
  }
  const TMORVATErrorCode error = EngineErrorOf([&] { table.Edit(); });
  EXPECT_TRUE(error == ErrNoCurrentRecord || error == ErrRecordChanged) << error;
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_EQ(Name(table), name);
  EXPECT_EQ(std::vector<std::uint8_t>(table.ActiveBuffer(),
                                      table.ActiveBuffer() + table.RecordSizeOfBuffers()),
            before);
}

// ---------------------------------------------------------------------------
// The record's identity

TEST_F(DataSetEditingTest, RecordIDAndHashAreTheActiveRecords) {
  TTableDataSet& table = Customers(4);
  EXPECT_EQ(mtest::DatabaseErrorOf([&] { Table().RecordID(); }),
            "Cannot perform this operation on a closed dataset");
  table.MoveBy(2);
  EXPECT_EQ(table.RecordID(), 3);
  const std::u16string hash = table.RecordHash();
  EXPECT_EQ(hash.size(), 32u);
  EXPECT_EQ(hash.find_first_not_of(u"0123456789ABCDEF"), std::u16string::npos);
  table.Next();
  EXPECT_EQ(table.RecordID(), 4);
  EXPECT_NE(table.RecordHash(), hash);
}

}  // namespace
}  // namespace morvat
