// Searches, ranges, filters and table operations of a remote session's
// tables and cursors against the database server in the process, side by
// side with the same work of a local session on the same folder: the same
// records, misses, scroll events, definitions and streams.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/base/text_helpers.h"
#include "engine/components/remote_table_fixture.h"
#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/session_manager.h"

namespace morvat::remote_table_test {
namespace {

using dataset::TDataSet;
using remote_test::RaisedCode;
using dataset::Variant;

// Runs the same work twice, once through a local session and once through a remote session whose
// server works on the same folder, and expects equal results. Fixture set-up writes the shared
// table through the local session; a test then opens components or cursors on both sides and
// compares what they show, or reads the remote side's outcome back through the local session.
// Cursors here are exclusive unless a test says otherwise, so one has to be closed before the
// other session opens the same table. The record numbers, 1 to 500, determine the other values,
// which makes expected hits computable by hand.
constexpr std::int32_t KontiRecords = 500;

// The letter follows the last digit of N: 1 gives B, 9 gives J and 10 gives A. Each letter
// therefore covers 50 of the 500 records, and a key such as C with 52 exists while C with 53 does
// not.
std::u16string KontoOf(std::int32_t N) {
  return std::u16string(1, static_cast<char16_t>(u'A' + N % 10));
}

// Adds the table Konti to the base fixture, together with helpers that apply one step to a local
// and a remote table and record what can be observed afterwards.
class RemoteSearchTest : public RemoteTableTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it starts the server and sets FLocal, which MakeKonti
    // uses for its cursor.
    RemoteTableTest::SetUp();
    MakeKonti();
  }

  // Konti: Konto (a letter A to J) and Nr, unique together (KontoNr), an
  // amount and a name without an index, and a memo.
  void MakeKonti() {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 10},
        {.FieldNum = 2, .FieldName = TFieldName("Nr"), .DataType = dtInteger},
        {.FieldNum = 3, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger},
        {.FieldNum = 4, .FieldName = TFieldName("Notat"), .DataType = dtBlob, .SubType = sbMemo},
        {.FieldNum = 5, .FieldName = TFieldName("Navn"), .DataType = dtString, .Length = 20}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATIndexDefinition kontoNr{};
    // KeyFields holds field numbers, here 1 and 2 for Konto and Nr. The definition goes into slot
    // 1, since secondary indexes are counted from 1 and slot 0 is not part of NumberOfIndexes.
    kontoNr.IndexName = TIndexName("KontoNr");
    kontoNr.KeyUnique = true;
    kontoNr.KeyFields[0] = 1;
    kontoNr.KeyFields[1] = 2;
    table.IndexDefinitions[1] = kontoNr;
    table.NumberOfIndexes = 1;
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName("Konti");
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    // CreateTable left the table open exclusively, so it is closed here before the table component
    // below opens it again.
    cursor.CloseCursor(false);

    TMORVATTable& local = NewTable(false, "Konti");
    local.Open();
    for (std::int32_t n = 1; n <= KontiRecords; ++n) {
      local.Append();
      local.FieldByName(u"Konto")->SetAsString(KontoOf(n));
      local.FieldByName(u"Nr")->SetAsInteger(n);
      // 37 and 1000 share no factor, so the 500 amounts are all different and lie between 1 and
      // 999. Record 9 alone has 333, and no record can have 1001.
      local.FieldByName(u"Beloeb")->SetAsInteger(n * 37 % 1000);
      // Every seventh record is marked, 7 to 497, which makes 71 of them.
      local.FieldByName(u"Notat")->SetAsString(n % 7 == 0 ? u"vigtig" : u"almindelig");
      const std::string navn = "Kunde " + std::to_string(n);
      // The name is plain ASCII, so widening it character by character gives correct UTF-16.
      local.FieldByName(u"Navn")->SetAsString(std::u16string(navn.begin(), navn.end()));
      local.Post();
    }
    // Later cursors open Konti exclusively, which an open table component would stand in the way
    // of.
    local.Close();
  }

  // What a table shows of its current record, and its scroll events.
  struct TSeen {
    // The defaulted comparison covers all members, so a differing number of scroll events fails a
    // case even when both tables stand on the same record.
    bool Result = false;
    std::int32_t Nr = 0;
    std::int32_t RecNo = 0;
    int BeforeScrolls = 0;
    int AfterScrolls = 0;
    bool operator==(const TSeen&) const = default;
  };
  static std::string Text(const TSeen& S) {
    return std::to_string(S.Result) + " Nr " + std::to_string(S.Nr) + " RecNo " +
           std::to_string(S.RecNo) + " scrolls " + std::to_string(S.BeforeScrolls) + "/" +
           std::to_string(S.AfterScrolls);
  }

  // Runs Step on an open local and an open remote table and gives what
  // each showed after it.
  std::array<TSeen, 2> Both(TMORVATTable& Local, TMORVATTable& Remote,
                            const std::function<bool(TMORVATTable&)>& Step) {
    // The first element belongs to the local table and the second to the remote one. Both are
    // expected to stand on the same record beforehand; the caller sees to that.
    std::array<TSeen, 2> seen{};
    TMORVATTable* tables[2] = {&Local, &Remote};
    for (int i = 0; i < 2; ++i) {
      TMORVATTable& t = *tables[i];
      TSeen& s = seen[static_cast<std::size_t>(i)];
      // The handlers are attached just before the step, so moves the caller made to position the
      // tables are not counted.
      t.BeforeScroll = [&s](TDataSet*) { ++s.BeforeScrolls; };
      t.AfterScroll = [&s](TDataSet*) { ++s.AfterScrolls; };
      s.Result = Step(t);
      // The handlers hold a reference into the local array and must be gone before it goes out of
      // scope. Detaching them here also keeps the reads below from adding to the counts.
      t.BeforeScroll = nullptr;
      t.AfterScroll = nullptr;
      // An empty table has no current record to read from, so 0 stands for none; real numbers
      // start at 1.
      s.Nr = t.IsEmpty() ? 0 : t.FieldByName(u"Nr")->AsInteger();
      s.RecNo = t.RecNo();
    }
    return seen;
  }

  // Collects Nr in the order the table shows its records, so comparing two results checks order as
  // well as content. It moves the table and leaves it at the end; an empty table gives an empty
  // list.
  static std::vector<std::int32_t> Numbers(TMORVATTable& Table) {
    std::vector<std::int32_t> numbers;
    for (Table.First(); !Table.Eof(); Table.Next())
      numbers.push_back(Table.FieldByName(u"Nr")->AsInteger());
    return numbers;
  }
};

// ---------------------------------------------------------------------------
// Keys, ranges, locate and lookup

TEST_F(RemoteSearchTest, KeySearchesLocateAndLookupAgreeWithALocalSession) {
  struct TCase {
    const char* Name;
    std::function<bool(TMORVATTable&)> Step;
  };
  // Hits and misses are both covered. C with 52 exists because 52 ends in 2; C with 53 does not,
  // as 53 belongs to D; Z lies after the last letter, J.
  const std::vector<TCase> cases = {
      {"FindKey whole key", [](TMORVATTable& T) { return T.FindKey({u"C", 52}); }},
      {"FindKey missing", [](TMORVATTable& T) { return T.FindKey({u"C", 53}); }},
      {"FindKey past the last", [](TMORVATTable& T) { return T.FindKey({u"Z"}); }},
      {"FindNearest between",
       [](TMORVATTable& T) {
         // The D records are 3, 13, 23, 33, 43 and so on, so the nearest key at or after D with 40
         // is D with 43. The fixed true only satisfies the signature; the position is what gets
         // compared.
         T.FindNearest({u"D", 40});
         return true;
       }},
      {"FindNearest past the last",
       [](TMORVATTable& T) {
         T.FindNearest({u"ZZ"});
         return true;
       }},
      {"GotoKey partial key",
       [](TMORVATTable& T) {
         // With the key field count at 1 only Konto takes part in the search, and Nr can stay
         // unset. The first F record in index order is number 5.
         T.SetKey();
         T.FieldByName(u"Konto")->SetAsString(u"F");
         T.SetKeyFieldCount(1);
         return T.GotoKey();
       }},
      {"GotoKey partial key missing",
       [](TMORVATTable& T) {
         // No record has the letter Q, so this covers the partial key's miss and where the table
         // is left after it.
         T.SetKey();
         T.FieldByName(u"Konto")->SetAsString(u"Q");
         T.SetKeyFieldCount(1);
         return T.GotoKey();
       }},
      {"Locate through the index, any case",
       [](TMORVATTable& T) { return T.Locate(u"Konto", Variant(u"h"), dataset::loCaseInsensitive); }},
      {"Locate through the filter",
       [](TMORVATTable& T) { return T.Locate(u"Beloeb", Variant(333), 0); }},
      {"Locate missing", [](TMORVATTable& T) { return T.Locate(u"Beloeb", Variant(1001), 0); }},
      {"Locate through the filter, partial and any case",
       [](TMORVATTable& T) {
         // The pattern fits Kunde 12 and Kunde 120 to 129. In KontoNr order 120 comes first of
         // these, since it ends in 0 and so belongs to A.
         return T.Locate(u"Navn", Variant(u"kUNDE 12"),
                         dataset::loCaseInsensitive | dataset::loPartialKey);
       }},
      {"Locate two fields",
       [](TMORVATTable& T) {
         // The field names are separated by a semicolon and the values follow in the same order.
         // Number 71 ends in 1 and so does belong to B.
         return T.Locate(u"Konto;Nr", Variant::ArrayOf({Variant(u"B"), Variant(71)}), 0);
       }},
  };
  TMORVATTable& local = NewTable(false, "Konti", "KontoNr");
  TMORVATTable& remote = NewTable(true, "Konti", "KontoNr");
  local.Open();
  remote.Open();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // From the same record each time.
    local.First();
    // The A records come first, 10, 20, 30 and so on, so 17 steps on from the first lead to number
    // 180. A miss can then be told from a jump to the start of the table.
    local.MoveBy(17);
    remote.First();
    remote.MoveBy(17);
    // The steps run on both tables before anything is compared, so a failure message can show both
    // sides in full.
    const std::array<TSeen, 2> seen = Both(local, remote, c.Step);
    EXPECT_TRUE(seen[0] == seen[1]) << "local " << Text(seen[0]) << ", remote " << Text(seen[1]);
    // The remote table goes on from where it stands.
    local.Next();
    remote.Next();
    EXPECT_EQ(remote.FieldByName(u"Nr")->AsInteger(), local.FieldByName(u"Nr")->AsInteger());
  }

  // A lookup moves nothing and gives the other field's value.
  for (TMORVATTable* t : {&local, &remote}) {
    t->First();
    // 123 * 37 is 4551, so the amount is 551. Neither table is ordered by Nr alone.
    EXPECT_EQ(t->Lookup(u"Nr", Variant(123), u"Beloeb").AsInteger(), 123 * 37 % 1000);
    EXPECT_TRUE(t->Lookup(u"Nr", Variant(99999), u"Beloeb").IsEmpty());
    // Number 10 is the first record in KontoNr order, because 10 ends in 0 and is the smallest
    // such number. Still standing there shows that neither lookup, hit or miss, moved the table.
    EXPECT_EQ(t->FieldByName(u"Nr")->AsInteger(), 10);
  }
}

// Applies each range to both tables and compares the records shown, their order and the record
// count. The range is cancelled before the next case, and the full count of 500 has to come back.
TEST_F(RemoteSearchTest, RangesWithAnOpenEndShowTheLocalRecords) {
  TMORVATTable& local = NewTable(false, "Konti", "KontoNr");
  TMORVATTable& remote = NewTable(true, "Konti", "KontoNr");
  local.Open();
  remote.Open();
  struct TCase {
    const char* Name;
    std::function<void(TMORVATTable&)> Apply;
  };
  const std::vector<TCase> cases = {
      {"from a key on",
       [](TMORVATTable& T) {
         T.SetRangeStart();
         T.FieldByName(u"Konto")->SetAsString(u"H");
         T.SetKeyFieldCount(1);
         T.SetRangeEnd();
         T.ApplyRange();
       }},
      {"up to a key",
       [](TMORVATTable& T) {
         // The start is left without a value and only the end is filled in, which gives the
         // records of A and B, 100 in all.
         T.SetRangeStart();
         T.SetRangeEnd();
         T.FieldByName(u"Konto")->SetAsString(u"B");
         T.SetKeyFieldCount(1);
         T.ApplyRange();
       }},
      {"between two whole keys", [](TMORVATTable& T) { T.SetRange({u"C", 100}, {u"C", 300}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Apply(local);
    c.Apply(remote);
    EXPECT_TRUE(remote.Ranged());
    const std::vector<std::int32_t> shown = Numbers(local);
    // Two empty lists would compare equal and prove nothing, so a range that shows no record ends
    // the test here.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(Numbers(remote), shown);
    EXPECT_EQ(remote.RecordCount(), local.RecordCount());
    local.CancelRange();
    remote.CancelRange();
    EXPECT_FALSE(remote.Ranged());
    EXPECT_EQ(remote.RecordCount(), KontiRecords);
  }
}

// ---------------------------------------------------------------------------
// Filters

TEST_F(RemoteSearchTest, AnExpressionFilterShowsTheLocalRecords) {
  TMORVATTable& local = NewTable(false, "Konti", "KontoNr");
  TMORVATTable& remote = NewTable(true, "Konti", "KontoNr");
  local.Open();
  remote.Open();
  // The three filters cover a field that leads the index, a combination of two fields that do not
  // lead it, and a letter no record has, where both sides must show nothing.
  for (const char16_t* filter : {u"Konto = 'A'", u"Beloeb > 900 and Nr < 300", u"Konto = 'Q'"}) {
    SCOPED_TRACE(std::string(filter, filter + std::char_traits<char16_t>::length(filter)));
    for (TMORVATTable* t : {&local, &remote}) {
      t->SetFilter(filter);
      t->SetFiltered(true);
    }
    EXPECT_EQ(Numbers(remote), Numbers(local));
    EXPECT_EQ(remote.RecordCount(), local.RecordCount());
    // Beyond the same records, both sides must report the same degree of optimization for the
    // filter.
    EXPECT_EQ(remote.Handle()->FilterOptimizeLevel(), local.Handle()->FilterOptimizeLevel());
    for (TMORVATTable* t : {&local, &remote})
      t->SetFiltered(false);
    // Switching the filter off must bring back all 500 records, which also gives the next filter
    // an unfiltered start.
    EXPECT_EQ(remote.RecordCount(), KontiRecords);
  }
}

TEST_F(RemoteSearchTest, AFilterHandlerJudgesEveryRecordAndMayReadItsMemo) {
  TMORVATTable& local = NewTable(false, "Konti");
  TMORVATTable& remote = NewTable(true, "Konti");
  local.Open();
  remote.Open();
  int asked[2] = {0, 0};
  TMORVATTable* tables[2] = {&local, &remote};
  for (int i = 0; i < 2; ++i) {
    // The handler reads the memo of the record being judged, so on the remote side a memo has to
    // be readable while a filter question is being answered.
    tables[i]->SetOnFilterRecord([&asked, i](TDataSet* DataSet, bool& Accept) {
      ++asked[i];
      Accept = DataSet->FieldByName(u"Notat")->AsString() == u"vigtig";
    });
    tables[i]->SetFiltered(true);
  }
  const std::vector<std::int32_t> shown = Numbers(local);
  // 500 / 7 is 71 in whole numbers, the count of marked records.
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(KontiRecords / 7));
  EXPECT_EQ(Numbers(remote), shown);
  // One question per record, on the server's side as locally.
  EXPECT_GE(asked[1], KontiRecords);
  // The counters cover switching the filter on as well as the pass through the records, so
  // equality also rules out extra questions on either side.
  EXPECT_EQ(asked[1], asked[0]);
}

// ---------------------------------------------------------------------------
// Tables and indexes through cursors of the remote database

class RemoteTableOperationsTest : public RemoteSearchTest {
 protected:
  TMORVATDatabaseManager& RemoteDatabase() {
    // Called for its effect: the first call creates and opens the remote session and
    // FRemoteDatabase, which is null until then. Later calls return the existing session.
    Remote();
    return *FRemoteDatabase->Handle();
  }
  // A cursor of the remote (or local) database on the table, exclusive.
  std::unique_ptr<TMORVATCursor> CursorOn(bool IsRemote, std::string_view Table) {
    // The cursor is returned closed. Callers that delete, rename or alter a table use it that way,
    // and those that share the table turn exclusive off before opening.
    auto cursor =
        std::make_unique<TMORVATCursor>(IsRemote ? RemoteDatabase() : *FLocal->Handle());
    cursor->SetTableName(Table);
    cursor->SetExclusive(true);
    return cursor;
  }

  // Two fields and one secondary index, with the full-text rules given.
  void CreateTwoFields(TMORVATCursor& Cursor, const TMORVATLocaleStringList* StopWords) {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 12},
        {.FieldNum = 2, .FieldName = TFieldName("Tekst"), .DataType = dtString, .Length = 40}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    table.NewDescription = "To felter";
    TMORVATIndexDefinition konto{};
    konto.IndexName = TIndexName("KontoIdx");
    konto.KeyFields[0] = 1;
    table.IndexDefinitions[1] = konto;
    table.NumberOfIndexes = 1;
    const TMORVATCharSet space = StrToCharSet(" .,;");
    const TMORVATCharSet include = StrToCharSet("-_");
    Cursor.CreateTable(table, {.TextIndexStopWords = StopWords,
                               .TextIndexSpaceChars = space,
                               .TextIndexIncludeChars = include});
  }
};

// Creates one table through each session with the same arguments, then compares header, field
// definitions, index definitions and full-text rules. A null stop word list and an empty one are
// separate cases, so the difference between them has to survive the way to the server.
TEST_F(RemoteTableOperationsTest, ACreatedTableEqualsALocalCreation) {
  TMORVATLocaleStringList none;
  TMORVATLocaleStringList words;
  words.Add("og");
  words.Add("eller");
  struct TCase {
    const char* Name;
    const TMORVATLocaleStringList* StopWords;
  };
  for (const TCase& c : {TCase{"defaults", nullptr}, TCase{"empty list", &none},
                         TCase{"two words", &words}}) {
    SCOPED_TRACE(c.Name);
    CreateTwoFields(*CursorOn(true, "Fjern"), c.StopWords);
    CreateTwoFields(*CursorOn(false, "Lokal"), c.StopWords);
    // Despite its name this is a local cursor, on the table that was created remotely. Reading
    // both tables through the local session compares what was stored, not how a remote cursor
    // presents it.
    auto remote = CursorOn(false, "Fjern");
    auto local = CursorOn(false, "Lokal");
    remote->OpenCursor();
    local->OpenCursor();
    TMORVATDataHeader remoteHeader;
    TMORVATDataHeader localHeader;
    std::string password;
    remote->GetDataHeader(remoteHeader, password);
    local->GetDataHeader(localHeader, password);
    EXPECT_EQ(remoteHeader.FieldCount, localHeader.FieldCount);
    EXPECT_EQ(remoteHeader.RecordLength, localHeader.RecordLength);
    EXPECT_EQ(remoteHeader.IndexPageSize, localHeader.IndexPageSize);
    EXPECT_TRUE(remoteHeader.Description == localHeader.Description);
    for (std::int32_t i = 1; i <= local->FieldCount(); ++i) {
      // Both images start zeroed, so bytes that Store leaves alone cannot make them differ.
      std::array<std::uint8_t, FieldDefinitionSize> a{};
      std::array<std::uint8_t, FieldDefinitionSize> b{};
      remote->GetFieldDefinition(i).Store(a, TFieldDefinitionImage::StoredMembers);
      local->GetFieldDefinition(i).Store(b, TFieldDefinitionImage::StoredMembers);
      EXPECT_TRUE(a == b) << "field " << i;
    }
    // The loop below uses the local count for both cursors, so unequal counts must stop the test
    // first.
    ASSERT_EQ(remote->IndexCount(), local->IndexCount());
    // Starts at 0 and includes the count itself: position 0 is not counted, and the secondary
    // index sits at 1.
    for (std::int32_t pos = 0; pos <= local->IndexCount(); ++pos) {
      const TMORVATIndexDefinition& a = remote->GetIndexDefinition(pos);
      const TMORVATIndexDefinition& b = local->GetIndexDefinition(pos);
      EXPECT_EQ(a.IndexName.View(), b.IndexName.View()) << "index " << pos;
      EXPECT_EQ(a.KeySize, b.KeySize) << "index " << pos;
      EXPECT_TRUE(a.KeyFields == b.KeyFields) << "index " << pos;
    }
    // The full-text rules as 710 brings them are the local table's.
    auto remoteOpen = CursorOn(true, "Fjern");
    remoteOpen->SetExclusive(false);
    // This cursor holds Fjern exclusively and has to let go before the remote cursor can open it.
    // The one on Lokal stays open, as its rules are still needed for the comparison.
    remote->CloseCursor(false);
    remoteOpen->OpenCursor();
    EXPECT_TRUE(SameLocaleStringLists(0, &remoteOpen->TextStopWords(), &local->TextStopWords()));
    EXPECT_TRUE(remoteOpen->TextSpaceChars() == local->TextSpaceChars());
    EXPECT_TRUE(remoteOpen->TextIncludeChars() == local->TextIncludeChars());
    remoteOpen->CloseCursor(false);
    local->CloseCursor(false);
    // Both tables go after each case, so the next one can create them under the same names.
    CursorOn(true, "Fjern")->DeleteTable();
    CursorOn(false, "Lokal")->DeleteTable();
  }
}

TEST_F(RemoteTableOperationsTest, IndexesAddedAndDroppedShowInTheDefinitionsAtOnce) {
  auto remote = CursorOn(true, "Konti");
  remote->OpenCursor();
  std::vector<std::uint8_t> seen;
  remote->OnProgress = [&seen](std::uint8_t Percent) { seen.push_back(Percent); };
  TMORVATIndexDefinition beloeb{};
  beloeb.IndexName = TIndexName("BeloebIdx");
  beloeb.KeyFields[0] = 3;
  remote->AddSecondaryIndex(beloeb);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  ASSERT_EQ(remote->IndexCount(), 2);
  EXPECT_EQ(remote->GetIndexDefinition(2).IndexName.View(), "BeloebIdx");
  // The definition was passed in with a KeySize of 0, so this expects the caller's copy and the
  // cursor's to carry the same size after the call.
  EXPECT_EQ(remote->GetIndexDefinition(2).KeySize, beloeb.KeySize);
  // The new index orders the records at once.
  remote->SetIndexName("BeloebIdx");
  std::vector<std::uint8_t> record(static_cast<std::size_t>(remote->RecordSize()));
  remote->SetToBegin();
  // Below every amount in the table, so the first record always passes the order check.
  std::int32_t last = -1;
  std::int32_t count = 0;
  while (remote->GetNextRecord(record.data()) == 0) {
    std::int32_t beloebValue = 0;
    bool blank = false;
    remote->GetField(3, record.data(), &beloebValue, blank);
    EXPECT_GE(beloebValue, last);
    last = beloebValue;
    ++count;
  }
  EXPECT_EQ(count, KontiRecords);

  // A primary index over duplicate keys, with nobody asked: 9729.
  TMORVATIndexDefinition konto{};
  konto.IndexName = TIndexName("Dobbelt");
  konto.KeyFields[0] = 1;
  remote->OnProgress = nullptr;
  // Ten letters over 500 records cannot form a unique key, so building the index must fail, and
  // the check after it expects every record still there.
  EXPECT_EQ(RaisedCode([&] { remote->AddPrimaryIndex(konto); }), ErrDuplicateKey);
  EXPECT_EQ(remote->TotalRecordCount(), KontiRecords);

  remote->DeleteIndex("BeloebIdx");
  EXPECT_EQ(remote->IndexCount(), 1);
  EXPECT_FALSE(remote->IndexExists("BeloebIdx"));
  remote->DeleteAllIndexes();
  EXPECT_EQ(remote->IndexCount(), 0);
  remote->CloseCursor(false);
  // The remote cursor is closed by now, so a separate local cursor can confirm that the indexes
  // are gone from the stored table too.
  auto local = CursorOn(false, "Konti");
  local->OpenCursor();
  EXPECT_EQ(local->IndexCount(), 0);
}

TEST_F(RemoteTableOperationsTest, AnAlterThatLosesDataAsksAndNoLeavesTheTable) {
  const std::vector<std::vector<std::uint8_t>> before = StoredRecords("Konti");
  auto remote = CursorOn(true, "Konti");
  // Beloeb, Notat and Navn are left out, so their data would be lost. KontoNr can be defined again
  // because both of its fields remain.
  std::vector<TMORVATFieldDefinition> fields = {
      {.FieldNum = 1, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 10},
      {.FieldNum = 2, .FieldName = TFieldName("Nr"), .DataType = dtInteger}};
  TMORVATAlterTable alteration;
  alteration.FieldDefinitions = fields;
  TMORVATIndexDefinition kontoNr{};
  kontoNr.IndexName = TIndexName("KontoNr");
  kontoNr.KeyUnique = true;
  kontoNr.KeyFields[0] = 1;
  kontoNr.KeyFields[1] = 2;
  alteration.IndexDefinitions[1] = kontoNr;
  alteration.NumberOfIndexes = 1;
  std::vector<std::pair<TDataLossCause, std::string>> asked;
  remote->OnDataLost = [&asked](TDataLossCause Cause, const std::string& Context, bool& Continue,
                                bool&) {
    asked.emplace_back(Cause, Context);
    // Declining the first question must end the operation: three fields would go, yet exactly one
    // question is expected.
    Continue = false;
  };
  remote->AlterTable(alteration);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, dlFieldDeletion);
  EXPECT_TRUE(StoredRecords("Konti") == before);
}

TEST_F(RemoteTableOperationsTest, RepairReportsStepsAndLinesInTheLocalOrder) {
  std::vector<std::string> heard[2];
  bool results[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    auto cursor = CursorOn(i == 1, "Konti");
    // Steps and log lines go into the same list, so the comparison also covers how the two kinds
    // of report interleave.
    cursor->OnSteppedProgress = [&heard, i](const std::string& Step, std::uint8_t Percent) {
      heard[i].push_back(Step + " " + std::to_string(Percent));
    };
    // The lines name the times they were written at, which may fall in
    // different seconds for the two runs.
    cursor->OnLog = [&heard, i](const std::string& Line) {
      // Times such as 9:05 or 14:07:59 become T and dates become D; the rest of the line is still
      // compared word for word.
      static const std::regex time(R"(\d{1,2}:\d{2}(:\d{2})?)");
      static const std::regex date(R"(\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4})");
      heard[i].push_back(std::regex_replace(std::regex_replace(Line, time, "T"), date, "D"));
    };
    // The run only verifies, so the local pass leaves the table as it was for the remote pass that
    // follows.
    results[i] = cursor->RepairTable(/*VerifyOnly=*/true, false, false, false, false);
  }
  EXPECT_TRUE(results[0]);
  EXPECT_EQ(results[1], results[0]);
  ASSERT_FALSE(heard[0].empty());
  EXPECT_EQ(heard[1], heard[0]);
}

TEST_F(RemoteTableOperationsTest, StreamsOfEveryModeEqualLocalOnes) {
  for (const std::uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    std::vector<std::uint8_t> streams[2];
    for (int i = 0; i < 2; ++i) {
      auto cursor = CursorOn(i == 1, "Konti");
      cursor->SetExclusive(false);
      cursor->OpenCursor();
      cursor->SaveToStream(streams[i], mode, false);
      cursor->CloseCursor(false);
    }
    ASSERT_FALSE(streams[0].empty());
    EXPECT_TRUE(streams[1] == streams[0]);
  }
  // A stream saved remotely loads remotely into an empty copy of the table.
  std::vector<std::uint8_t> stream;
  {
    auto source = CursorOn(true, "Konti");
    source->OpenCursor();
    source->SaveToStream(stream, 0, false);
    // Copies fields and indexes without records, which gives the load below an empty table of the
    // same structure.
    source->CopyTable("", "Kopi", /*CopyIndexes=*/true, false, /*CopyData=*/false);
    source->CloseCursor(false);
  }
  auto copy = CursorOn(true, "Kopi");
  copy->OpenCursor();
  EXPECT_EQ(copy->RecordCount(), 0);
  copy->LoadFromStream(stream, 0, false, false);
  EXPECT_EQ(copy->RecordCount(), KontiRecords);
  copy->CloseCursor(false);
  EXPECT_EQ(StoredRecords("Kopi").size(), static_cast<std::size_t>(KontiRecords));
}

// A mode-2 load whose changes fail asks the cursor's handler about each,
// remotely with the server's failure: its names as the local failure's,
// under the callback's code, for the server does not send its own.
TEST_F(RemoteTableOperationsTest, AMode2LoadAsksTheHandlerWithTheServersFailure) {
  // One locally saved stream is loaded into two empty copies, TomL locally and TomR remotely, so
  // both loads meet the same changes and the same starting point.
  std::vector<std::uint8_t> stream;
  {
    auto source = CursorOn(false, "Konti");
    source->OpenCursor();
    source->SaveToStream(stream, 1, false);
    source->CopyTable("", "TomL", /*CopyIndexes=*/true, false, /*CopyData=*/false);
    source->CopyTable("", "TomR", /*CopyIndexes=*/true, false, /*CopyData=*/false);
    source->CloseCursor(false);
  }
  struct TAsked {
    std::int32_t RecordNumber;
    int Operation;
    std::string TableName;
    std::string Message;
    bool operator==(const TAsked&) const = default;
  };
  std::vector<TAsked> asked[2];
  TMORVATErrorCode codes[2] = {0, 0};
  // The flag doubles as the array index: false is slot 0 for the local run, true is slot 1 for the
  // remote one.
  for (const bool isRemote : {false, true}) {
    auto cursor = CursorOn(isRemote, isRemote ? "TomR" : "TomL");
    cursor->OpenCursor();
    cursor->OnCacheError = [&](TMORVATCursor&, std::int32_t RecordNumber, std::uint16_t,
                               std::uint8_t*, std::uint8_t*, const std::exception& E,
                               std::uint8_t Operation, bool, std::uint8_t& Response) {
      const auto* failure = dynamic_cast<const EMORVATEngineError*>(&E);
      // A fatal assertion leaves only this handler, not the test. Nothing is recorded for that
      // call then, and the checks after the loop have to notice it.
      ASSERT_NE(failure, nullptr);
      // Each call overwrites the code, so what remains is that of the last failure.
      codes[isRemote] = failure->ErrorCode();
      asked[isRemote].push_back({RecordNumber, Operation, failure->ErrorTableName(),
                                 failure->ErrorMessage()});
      Response = 3;  // pass the change over
    };
    cursor->LoadFromStream(stream, 2, false, true);
    // Every change was passed over, so the table must still be empty.
    EXPECT_EQ(cursor->RecordCount(), 0);
    cursor->CloseCursor(false);
  }
  ASSERT_FALSE(asked[false].empty());
  ASSERT_EQ(asked[true].size(), asked[false].size());
  for (std::size_t i = 0; i < asked[false].size(); ++i) {
    EXPECT_EQ(asked[true][i].RecordNumber, asked[false][i].RecordNumber);
    EXPECT_EQ(asked[true][i].Operation, asked[false][i].Operation);
    EXPECT_EQ(asked[true][i].Message, asked[false][i].Message);
    // The local failure names TomL, so the table name is checked against a literal and not against
    // the other run.
    EXPECT_EQ(asked[true][i].TableName, "TomR");
  }
  EXPECT_NE(codes[false], 0);
  EXPECT_EQ(codes[true], ResultCallback);
}

TEST_F(RemoteTableOperationsTest, MaintenanceOperationsDoWhatTheyDoLocally) {
  auto remote = CursorOn(true, "Konti");
  remote->OpenCursor();
  remote->CopyTable("", "Kopi", true, false, /*CopyData=*/true);
  remote->CloseCursor(false);
  // StoredRecords opens its own local cursor, hence the close before it. The comparison is of raw
  // bytes in physical order, so the copy must also keep the sequence of the records.
  EXPECT_TRUE(StoredRecords("Kopi") == StoredRecords("Konti"));

  auto copy = CursorOn(true, "Kopi");
  copy->OptimizeTable("KontoNr", /*SuppressBackups=*/true, false);
  // Only the number is compared, since optimizing by KontoNr may put the records in another
  // physical order: number 1 was stored first, but 10 comes first in that index.
  EXPECT_EQ(StoredRecords("Kopi").size(), static_cast<std::size_t>(KontiRecords));
  copy->RenameTable("Omdoebt");
  EXPECT_TRUE(FLocal->Handle()->TableExists("Omdoebt", false, false));
  EXPECT_FALSE(FLocal->Handle()->TableExists("Kopi", false, false));
  // No new table name is set, so this relies on the cursor having taken over the name it renamed
  // the table to.
  copy->OpenCursor();
  copy->EmptyTable();
  EXPECT_EQ(copy->RecordCount(), 0);
  copy->CloseCursor(false);
  EXPECT_TRUE(StoredRecords("Omdoebt").empty());
  copy->DeleteTable();
  EXPECT_FALSE(FLocal->Handle()->TableExists("Omdoebt", false, false));
}

TEST_F(RemoteTableOperationsTest, ExportAndImportUseFilesOfTheDatabasesFolderOnly) {
  // Picks Konto, Nr and Beloeb and leaves the memo out. The pointers refer to the cursor's own
  // definitions, so the list is built afresh from the cursor that will use it.
  const auto columns = [](TMORVATCursor& Cursor) {
    std::vector<const TMORVATFieldDefinition*> fields;
    for (std::int32_t i = 1; i <= 3; ++i)
      fields.push_back(&Cursor.GetFieldDefinition(i));
    return fields;
  };
  // A file that cannot be opened reads as an empty string, which is why the local export is
  // checked for content before the two are compared.
  const auto read = [](const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto local = CursorOn(false, "Konti");
  local->OpenCursor();
  local->ExportTable(Dir() + "/lokal.txt", ';', columns(*local), "", "", ',', true, false);
  local->CloseCursor(false);
  auto remote = CursorOn(true, "Konti");
  remote->OpenCursor();
  // The remote side gets a bare file name, and the file is then expected in the folder the local
  // export addressed by its full path.
  remote->ExportTable("fjern.txt", ';', columns(*remote), "", "", ',', true, false);
  const std::string exported = read(Dir() + "/lokal.txt");
  ASSERT_FALSE(exported.empty());
  EXPECT_EQ(read(Dir() + "/fjern.txt"), exported);

  // Outside the folder nothing is read or written.
  for (const char* outside : {"../ude.txt", "/tmp/ude.txt"}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(RaisedCode([&] {
                remote->ExportTable(outside, ';', columns(*remote), "", "", ',', true, false);
              }),
              ErrNotAuthorized);
    EXPECT_EQ(RaisedCode([&] {
                remote->ImportTable(outside, ';', columns(*remote), "", "", ',', true, false);
              }),
              ErrNotAuthorized);
  }
  EXPECT_FALSE(std::filesystem::exists(Dir() + "/../ude.txt"));

  // The exported file imported again doubles the records.
  remote->DeleteIndex("KontoNr");
  remote->ImportTable("fjern.txt", ';', columns(*remote), "", "", ',', true, false);
  EXPECT_EQ(remote->RecordCount(), 2 * KontiRecords);
  remote->CloseCursor(false);
}

}  // namespace
}  // namespace morvat::remote_table_test
