// The record dataset and the record that triggers and record errors hand to
// their handlers.
#include "engine/components/record_dataset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_events.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/exceptions.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/unicode_text.h"

namespace record_dataset_test {

using namespace morvat;
using components::TMORVATRecord;

// Kunder: Nummer (unique index), Navn, and a memo Notes; a hidden field
// Skjult between them.
class RecordDataSetTest : public mtest::DataSetTest {
 protected:
  static TMORVATEngineEvents& Events() { return Instance().Events(); }

  void TearDown() override {
    Events().SetBeforeInsertTrigger(nullptr);
    Events().SetAfterInsertTrigger(nullptr);
    Events().SetBeforeUpdateTrigger(nullptr);
    Events().SetAfterUpdateTrigger(nullptr);
    Events().SetBeforeDeleteTrigger(nullptr);
    Events().SetAfterDeleteTrigger(nullptr);
    Events().SetOnInsertError(nullptr);
    Events().SetOnUpdateError(nullptr);
    Events().SetOnDeleteError(nullptr);
    mtest::DataSetTest::TearDown();
  }

  void MakeMembers(std::int32_t Count) {
    std::vector<TMORVATFieldDefinition> fields = {
        mtest::FieldOf("Nummer", dtInteger), mtest::FieldOf("Skjult", dtInteger),
        mtest::FieldOf("Navn", dtString, 20), mtest::FieldOf("Notes", dtBlob, 0, sbMemo)};
    fields[1].Hidden = 1;
    MakeTable("Kunder", fields, {mtest::IndexOf("Nummer", {1}, /*Unique=*/true)}, Count,
              [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                const std::int32_t nummer = N * 10;
                const std::string navn = "Medlem " + std::to_string(N);
                Cursor.PutField(1, Record, &nummer);
                Cursor.PutField(3, Record, navn.c_str());
              });
  }

  // A trigger handler that writes down its name, the record's number and
  // whether the record is being edited.
  TTriggerEvent Logging(std::string Name, const std::function<void(TMORVATRecord&)>& Also = {}) {
    return [this, Name, Also](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                              const std::u16string& Table, TMORVATRecord* Record) {
      EXPECT_EQ(Table, u"Kunder");
      FLog.push_back(Name + " " + std::to_string(Record->RecNo()) +
                     (Record->IsRecordEditing() ? " edit" : ""));
      if (Also) Also(*Record);
    };
  }

  std::vector<std::string> FLog;
};

// ---------------------------------------------------------------------------
// The dataset itself

// One record: First then Next reaches the end, RecordCount 1, RecNo the
// engine's; the physical fields without the hidden one. A bind to another
// buffer after the first was freed reads the new one (the sanitizers watch
// that the old one is never read), and a write outside an edit is ignored.
TEST_F(RecordDataSetTest, ShowsOneEngineBufferThroughFields) {
  MakeMembers(2);
  TMORVATCursor cursor(*Db().Handle());
  cursor.SetTableName("Kunder");
  cursor.OpenCursor();
  const auto size = static_cast<std::size_t>(cursor.RecordSize());
  auto first = std::make_unique<std::uint8_t[]>(size);
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(first.get()), 0);

  TMORVATRecord record;
  record.BindRecord(&cursor, 7, first.get(), nullptr, /*PhysicalFields=*/true);
  TMORVATRecordDataSet& data = record.RecordDataSet();
  EXPECT_EQ(record.FieldCount(), 3);
  EXPECT_EQ(record.FindField(u"Skjult"), nullptr);
  EXPECT_EQ(record.RecNo(), 7);
  EXPECT_EQ(data.RecordCount(), 1);
  EXPECT_EQ(record.RecordSize(), cursor.RecordSize());
  EXPECT_EQ(record.RecordID(), cursor.GetRecordID(first.get()));
  EXPECT_EQ(record.RecordHash().size(), 32u);
  data.First();
  data.Next();
  EXPECT_TRUE(data.Eof());
  EXPECT_EQ(record.FieldByName(u"Navn")->AsString(), u"Medlem 1");

  // Browse state: the write is ignored, without a notice.
  int notices = 0;
  record.FieldByName(u"Navn")->OnChange = [&](dataset::TField*) { ++notices; };
  record.FieldByName(u"Navn")->SetAsString(u"Ignoreret");
  EXPECT_EQ(record.FieldByName(u"Navn")->AsString(), u"Medlem 1");
  EXPECT_EQ(notices, 0);

  // The same cursor's next record keeps the fields.
  const dataset::TField* kept = record.FieldByName(u"Navn");
  first.reset();
  auto second = std::make_unique<std::uint8_t[]>(size);
  ASSERT_EQ(cursor.GetNextRecord(second.get()), 0);
  record.BindRecord(&cursor, -1, second.get(), nullptr, /*PhysicalFields=*/true);
  EXPECT_EQ(record.RecNo(), -1);
  EXPECT_EQ(record.FieldByName(u"Navn"), kept);
  EXPECT_EQ(record.FieldByName(u"Nummer")->AsInteger(), 20);
  record.EditRecord();
  record.FieldByName(u"Navn")->SetAsString(u"Skrevet");
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(record.Modified());
  record.EndRecordEdit();
  EXPECT_FALSE(record.IsRecordEditing());
  char navn[21] = {};
  bool blank = true;
  cursor.GetField(3, second.get(), navn, blank);
  EXPECT_STREQ(navn, "Skrevet");

  // The same buffer bound again (the usual trigger): the new number and old
  // values are shown, and the fields kept.
  auto old = std::make_unique<std::uint8_t[]>(size);
  std::memcpy(old.get(), second.get(), size);
  record.BindRecord(&cursor, 9, second.get(), old.get(), /*PhysicalFields=*/true);
  EXPECT_EQ(record.RecNo(), 9);
  EXPECT_EQ(data.OldRecordBuffer(), old.get());
  EXPECT_EQ(record.FieldByName(u"Navn"), kept);
  EXPECT_EQ(record.FieldByName(u"Navn")->OldValue().AsText(), u"Skrevet");
  cursor.CloseCursor(false);
}

// A field renamed in the table while the record stays bound to the same
// cursor: the next bind makes the fields anew, and names find the field by
// its new name, never through the one found before under the old name.
TEST_F(RecordDataSetTest, RenamedFieldIsFoundByItsNewNameAfterTheNextBind) {
  MakeMembers(1);
  TMORVATCursor cursor(*Db().Handle());
  cursor.SetTableName("Kunder");
  cursor.OpenCursor();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(cursor.RecordSize()));
  cursor.SetToBegin();
  ASSERT_EQ(cursor.GetNextRecord(buffer.data()), 0);
  TMORVATRecord record;
  const auto bind = [&] {
    record.BindRecord(&cursor, 1, buffer.data(), nullptr, /*PhysicalFields=*/true);
  };
  const auto rename = [&](const char* Name) {
    TMORVATFieldDefinition definition = cursor.GetPhysicalFieldDefinitionByPos(3);
    definition.FieldName = TFieldName(Name);
    cursor.UpdatePhysicalFieldDefinitionByPos(3, definition);
  };
  bind();
  EXPECT_EQ(record.FieldByName(u"Navn")->AsString(), u"Medlem 1");

  rename("Titel");
  bind();
  EXPECT_EQ(record.FindField(u"Navn"), nullptr);
  EXPECT_THROW(record.FieldByName(u"Navn"), rtl::EDatabaseError);
  ASSERT_NE(record.FindField(u"titel"), nullptr);
  EXPECT_EQ(record.FieldByName(u"Titel")->AsString(), u"Medlem 1");

  rename("Navn");
  bind();
  EXPECT_EQ(record.FindField(u"Titel"), nullptr);
  EXPECT_EQ(record.FieldByName(u"Navn")->AsString(), u"Medlem 1");
  cursor.CloseCursor(false);
}

// The same cursor closed, its table altered through it and opened again
// between two inserts: the next before-insert handler sees the fields as
// they are now (the record object is the cursor's and stays). The retype
// keeps the name, the offset and the record size: only the type tells.
TEST_F(RecordDataSetTest, AlterOfTheSameCursorShowsTheNewFieldsToTheNextTrigger) {
  using TSeen = std::vector<std::pair<std::u16string, dataset::TFieldType>>;
  struct TCase {
    const char* Name;
    std::function<void(std::vector<TMORVATFieldDefinition>&)> Change;
    TSeen Expected;
  };
  const std::vector<TCase> cases = {
      {"added",
       [](std::vector<TMORVATFieldDefinition>& F) {
         F.push_back(mtest::FieldOf("Titel", dtString, 30));
         F.back().FieldNum = 3;
       },
       {{u"Nummer", dataset::ftInteger},
        {u"Kode", dataset::ftString},
        {u"Titel", dataset::ftString}}},
      {"removed",
       [](std::vector<TMORVATFieldDefinition>& F) { F.erase(F.begin() + 1); },
       {{u"Nummer", dataset::ftInteger}}},
      {"retyped",
       [](std::vector<TMORVATFieldDefinition>& F) {
         F[1].DataType = dtInteger;
         F[1].Length = 0;
       },
       {{u"Nummer", dataset::ftInteger}, {u"Kode", dataset::ftInteger}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MakeTable("Kunder", {mtest::FieldOf("Nummer", dtInteger), mtest::FieldOf("Kode", dtString, 3)});
    TMORVATCursor cursor(*Db().Handle());
    cursor.SetTableName("Kunder");
    cursor.SetExclusive(true);
    TSeen seen;
    Events().SetBeforeInsertTrigger([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                        const std::u16string&, TMORVATRecord* Record) {
      seen.clear();
      for (dataset::TField* field : Record->Fields())
        seen.emplace_back(field->FieldName(), field->DataType());
    });
    const auto insert = [&] {
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.InitRecord(record.data());
      cursor.AppendRecord(record.data(), false, true, false, false, false);
    };
    cursor.OpenCursor();
    insert();
    EXPECT_EQ(seen, (TSeen{{u"Nummer", dataset::ftInteger}, {u"Kode", dataset::ftString}}));
    const std::int32_t size = cursor.RecordSize();
    std::vector<TMORVATFieldDefinition> fields;
    for (std::int32_t i = 1; i <= cursor.PhysicalFieldCount(); ++i)
      fields.push_back(cursor.GetPhysicalFieldDefinitionByPos(i));
    cursor.CloseCursor(false);

    c.Change(fields);
    TMORVATAlterTable alter;
    alter.FieldDefinitions = fields;
    cursor.AlterTable(alter);
    cursor.OpenCursor();
    if (std::string_view(c.Name) == "retyped") {
      EXPECT_EQ(cursor.RecordSize(), size);
    }
    insert();
    EXPECT_EQ(seen, c.Expected);
    EXPECT_EQ(cursor.TotalRecordCount(), 2);
    cursor.CloseCursor(false);
    Events().SetBeforeInsertTrigger(nullptr);
    cursor.DeleteTable();
  }
}

// ---------------------------------------------------------------------------
// Triggers

// The six triggers in their order, before-triggers editing; a before-insert
// write through FieldByName is stored, an after-trigger's write is ignored.
TEST_F(RecordDataSetTest, TriggersRunInOrderAndBeforeInsertChangesTheRecord) {
  MakeMembers(1);
  mtest::TTableDataSet& table = Table();
  table.Open();
  int afterNotices = 0;
  Events().SetBeforeInsertTrigger(
      Logging("BI", [](TMORVATRecord& R) { R.FieldByName(u"Navn")->SetAsString(u"Fra trigger"); }));
  Events().SetAfterInsertTrigger(Logging("AI", [&](TMORVATRecord& R) {
    dataset::TField* navn = R.FieldByName(u"Navn");
    navn->OnChange = [&](dataset::TField*) { ++afterNotices; };
    navn->SetAsString(u"Efter");
    navn->OnChange = nullptr;
    EXPECT_EQ(navn->AsString(), u"Fra trigger");
  }));
  Events().SetBeforeUpdateTrigger(Logging("BU"));
  Events().SetAfterUpdateTrigger(Logging("AU"));
  Events().SetBeforeDeleteTrigger(Logging("BD"));
  Events().SetAfterDeleteTrigger(Logging("AD"));

  table.Append();
  table.FieldByName(u"Nummer")->SetAsInteger(99);
  table.FieldByName(u"Navn")->SetAsString(u"Skrevet");
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Fra trigger");
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Igen");
  table.Post();
  table.Delete();
  ASSERT_EQ(FLog.size(), 6u);
  EXPECT_EQ(FLog[0], "BI -1 edit");
  EXPECT_EQ(FLog[1], "AI 2");
  EXPECT_EQ(FLog[2], "BU 2 edit");
  EXPECT_EQ(FLog[3], "AU 2");
  EXPECT_EQ(FLog[4], "BD 2 edit");
  EXPECT_EQ(FLog[5], "AD 2");
  EXPECT_EQ(afterNotices, 0);
  table.Close();
  table.Open();
  EXPECT_EQ(table.RecordCount(), 1);
}

// Each set of assigned handlers: exactly those run, as handlers come and go
// between posts, and a before-trigger's value lands also when no
// after-trigger handler ends its edit; the handlers see the table's name,
// a new one after the table was renamed under the same cursor.
TEST_F(RecordDataSetTest, HandlersRunExactlyWhileAssignedAndSeeTheTablesName) {
  MakeMembers(1);
  struct TCase {
    const char* Name;
    std::vector<int> Kinds;  // 0 before insert ... 5 after delete
    std::vector<std::string> Log;
  };
  const std::vector<TCase> cases = {
      {"none", {}, {}},
      {"before insert alone", {0}, {"0 Kunder"}},
      {"after insert alone", {1}, {"1 Kunder"}},
      {"updates", {2, 3}, {"2 Kunder", "3 Kunder"}},
      {"after delete alone", {5}, {"5 Kunder"}},
      {"all",
       {0, 1, 2, 3, 4, 5},
       {"0 Kunder", "1 Kunder", "2 Kunder", "3 Kunder", "4 Kunder", "5 Kunder"}},
  };
  using TSetter = void (TMORVATEngineEvents::*)(TTriggerEvent);
  const TSetter setters[] = {
      &TMORVATEngineEvents::SetBeforeInsertTrigger, &TMORVATEngineEvents::SetAfterInsertTrigger,
      &TMORVATEngineEvents::SetBeforeUpdateTrigger, &TMORVATEngineEvents::SetAfterUpdateTrigger,
      &TMORVATEngineEvents::SetBeforeDeleteTrigger, &TMORVATEngineEvents::SetAfterDeleteTrigger};
  const auto handler = [this](int Kind) -> TTriggerEvent {
    return [this, Kind](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                        const std::u16string& Table, TMORVATRecord* Record) {
      FLog.push_back(std::to_string(Kind) + " " + rtl::WideToAnsi(Table));
      if (Kind == 0) Record->FieldByName(u"Navn")->SetAsString(u"Fra trigger");
    };
  };
  mtest::TTableDataSet& table = Table();
  table.Open();
  std::int32_t number = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    for (int kind = 0; kind < 6; ++kind)
      (Events().*setters[kind])(nullptr);
    for (const int kind : c.Kinds)
      (Events().*setters[kind])(handler(kind));
    FLog.clear();
    table.Append();
    table.FieldByName(u"Nummer")->SetAsInteger(++number);
    table.FieldByName(u"Navn")->SetAsString(u"Skrevet");
    table.Post();
    const bool before = !c.Kinds.empty() && c.Kinds.front() == 0;
    EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), before ? u"Fra trigger" : u"Skrevet");
    table.Edit();
    table.FieldByName(u"Navn")->SetAsString(u"Igen");
    table.Post();
    EXPECT_EQ(table.FieldByName(u"Navn")->AsString(), u"Igen");
    table.Delete();
    EXPECT_EQ(FLog, c.Log);
  }
  // Renamed under the same cursor, closed and opened again by its new name.
  table.Close();
  for (int kind = 0; kind < 6; ++kind)
    (Events().*setters[kind])(nullptr);
  Events().SetAfterInsertTrigger(handler(1));
  FLog.clear();
  TMORVATCursor own(*Db().Handle());
  own.SetTableName("Kunder");
  own.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(own.RecordSize()));
  const auto insert = [&](std::int32_t Nummer) {
    own.InitRecord(record.data());
    own.PutField(1, record.data(), &Nummer);
    own.AppendRecord(record.data(), false, true, false, false, false);
  };
  insert(501);
  own.CloseCursor(false);
  own.RenameTable("Medlemmer");
  own.SetTableName("Medlemmer");
  own.OpenCursor();
  insert(502);
  own.CloseCursor(false);
  EXPECT_EQ(FLog, (std::vector<std::string>{"1 Kunder", "1 Medlemmer"}));
}

// A before-update handler reads the memo through a BLOB stream and as the
// old value (by the table's field numbers: a hidden field stands before
// it); the copies made for it are given back after the post.
TEST_F(RecordDataSetTest, BeforeUpdateReadsTheMemo) {
  MakeMembers(1);
  mtest::TTableDataSet& table = Table();
  table.Open();
  table.Edit();
  table.FieldByName(u"Notes")->SetAsString(u"Gammel note");
  table.Post();
  std::string read;
  Events().SetBeforeUpdateTrigger(Logging("BU", [&](TMORVATRecord& R) {
    {
      const std::unique_ptr<rtl::TStream> stream =
          R.CreateBlobStream(R.FieldByName(u"Notes"), dataset::bmRead);
      read.resize(static_cast<std::size_t>(stream->Size()));
      stream->Read(read.data(), stream->Size());
    }
    EXPECT_EQ(R.FieldByName(u"Notes")->OldValue().AsText(), u"Gammel note");
  }));
  table.Edit();

  table.FieldByName(u"Navn")->SetAsString(u"Ny");
  table.Post();
  EXPECT_EQ(read, "Gammel note");
  EXPECT_EQ(table.FieldByName(u"Notes")->AsString(), u"Gammel note");
}

// A handler's foreign exception aborts the insert with 11314 carrying its
// message and the table; the record's edit has ended.
TEST_F(RecordDataSetTest, FailingBeforeTriggerEndsTheEdit) {
  MakeMembers(1);
  mtest::TTableDataSet& table = Table();
  table.Open();
  TMORVATRecord* seen = nullptr;
  Events().SetBeforeInsertTrigger(Logging("BI", [&](TMORVATRecord& R) {
    seen = &R;
    R.FieldByName(u"Navn")->SetAsString(u"Halvt");
    throw rtl::Exception("ikke tilladt");
  }));
  table.Append();
  table.FieldByName(u"Nummer")->SetAsInteger(5);
  try {
    table.Post();
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrTrigger);
    EXPECT_EQ(E.ErrorTableName(), "Kunder");
    EXPECT_EQ(E.ErrorMessage(), "ikke tilladt");
  }
  ASSERT_NE(seen, nullptr);
  EXPECT_FALSE(seen->IsRecordEditing());
  table.Cancel();
  EXPECT_EQ(table.RecordCount(), 1);
}

// A post that fails after its before-trigger with no error handler ends the
// trigger's edit; the next post's handler sees its own record, also after
// the failed post's buffers went with the dataset.
TEST_F(RecordDataSetTest, FailedPostLeavesNoStaleEdit) {
  MakeMembers(2);
  std::vector<std::u16string> names;
  TMORVATRecord* seen = nullptr;
  Events().SetBeforeUpdateTrigger(Logging("BU", [&](TMORVATRecord& R) {
    seen = &R;
    names.push_back(R.FieldByName(u"Navn")->AsString());
  }));
  {
    mtest::TTableDataSet& table = Table();
    table.Open();
    table.First();
    table.Edit();
    table.FieldByName(u"Nummer")->SetAsInteger(20);  // the second record's key
    EXPECT_EQ(mtest::EngineErrorOf([&] { table.Post(); }), ErrDuplicateKey);
    ASSERT_NE(seen, nullptr);
    EXPECT_FALSE(seen->IsRecordEditing());
    table.Cancel();
    table.Close();
  }
  mtest::TTableDataSet& other = Table();
  other.Open();
  other.Last();
  other.Edit();
  other.FieldByName(u"Navn")->SetAsString(u"Anden");
  other.Post();
  ASSERT_EQ(FLog.size(), 2u);
  EXPECT_EQ(FLog[1], "BU 2 edit");
  EXPECT_EQ(names.back(), u"Anden");
}

// ---------------------------------------------------------------------------
// Record errors

// A key violation on update: daRetry after the handler changed the key
// repeats the update with the record still being edited; daAbort ends it
// silently; daFail raises 9729.
TEST_F(RecordDataSetTest, UpdateErrorActions) {
  MakeMembers(2);
  mtest::TTableDataSet& table = Table();
  table.Open();
  std::vector<bool> editing;
  dataset::TDataAction answer = dataset::daRetry;
  Events().SetOnUpdateError([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                const std::u16string& Table, TMORVATRecord* Record,
                                const std::exception& E, dataset::TDataAction& Action) {
    EXPECT_EQ(Table, u"Kunder");
    EXPECT_EQ(Action, dataset::daFail);
    EXPECT_NE(dynamic_cast<const EMORVATEngineError*>(&E), nullptr);
    editing.push_back(Record->IsRecordEditing());
    if (answer == dataset::daRetry) Record->FieldByName(u"Nummer")->SetAsInteger(30);
    Action = answer;
  });
  bool retriedEditing = false;
  Events().SetBeforeUpdateTrigger(
      [&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*, const std::u16string&,
          TMORVATRecord* Record) { retriedEditing = Record->IsRecordEditing(); });

  table.First();
  table.Edit();
  table.FieldByName(u"Nummer")->SetAsInteger(20);
  table.Post();
  EXPECT_EQ(table.FieldByName(u"Nummer")->AsInteger(), 30);
  EXPECT_TRUE(retriedEditing);
  ASSERT_EQ(editing.size(), 1u);
  EXPECT_TRUE(editing[0]);

  answer = dataset::daAbort;
  table.Edit();
  table.FieldByName(u"Nummer")->SetAsInteger(20);
  EXPECT_THROW(table.Post(), rtl::EAbort);
  table.Cancel();

  answer = dataset::daFail;
  table.Edit();
  table.FieldByName(u"Nummer")->SetAsInteger(20);
  EXPECT_EQ(mtest::EngineErrorOf([&] { table.Post(); }), ErrDuplicateKey);
  table.Cancel();
  EXPECT_EQ(editing.size(), 3u);
}

}  // namespace record_dataset_test
