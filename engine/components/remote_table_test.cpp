// Table components of a remote session against the database server that an
// engine of type server runs in the process, over TCP on 127.0.0.1, side by
// side with a local session on the same folder: what the remote table shows
// and stores must be what the local one shows and stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/components/remote_table_fixture.h"

namespace morvat::remote_table_test {
namespace {

// ---------------------------------------------------------------------------
// Reading

TEST_F(RemoteTableTest, ScansPositionsAndBookmarksAgreeWithALocalSession) {
  for (const std::int32_t readSize : {1, 10, 100}) {
    SCOPED_TRACE("RemoteReadSize " + std::to_string(readSize));
    for (const char* index : {"", "TekstIdx"}) {
      SCOPED_TRACE(std::string("index '") + index + "'");
      TMORVATTable& local = NewTable(false, "Poster", index);
      TMORVATTable& remote = NewTable(true, "Poster", index);
      remote.SetRemoteReadSize(readSize);
      local.Open();
      remote.Open();
      EXPECT_EQ(remote.RecordCount(), TableRecords);
      EXPECT_EQ(remote.RecordCount(), local.RecordCount());

      std::vector<TRow> forward[2];
      std::vector<TRow> back[2];
      TMORVATTable* tables[2] = {&local, &remote};
      for (int i = 0; i < 2; ++i) {
        TMORVATTable& t = *tables[i];
        for (t.First(); !t.Eof(); t.Next())
          forward[i].push_back(RowOf(t));
        for (t.Last(); !t.Bof(); t.Prior())
          back[i].push_back(RowOf(t));
      }
      ASSERT_EQ(forward[1].size(), static_cast<std::size_t>(TableRecords));
      EXPECT_TRUE(forward[0] == forward[1]);
      EXPECT_TRUE(back[0] == back[1]);

      // First and Last, and a bookmark taken in the middle and gone back to
      // from either end.
      for (TMORVATTable* t : tables) {
        t->First();
        t->MoveBy(999);
      }
      const TRow middle = RowOf(remote);
      EXPECT_TRUE(RowOf(local) == middle);
      const dataset::TBookmark mark = remote.GetBookmark();
      remote.Last();
      local.Last();
      EXPECT_TRUE(RowOf(local) == RowOf(remote));
      remote.GotoBookmark(mark);
      EXPECT_TRUE(RowOf(remote) == middle);
      remote.First();
      local.First();
      EXPECT_TRUE(RowOf(local) == RowOf(remote));
      EXPECT_TRUE(remote.BookmarkValid(mark));
      remote.GotoBookmark(mark);
      EXPECT_TRUE(RowOf(remote) == middle);
      // RecNo set directly.
      remote.SetRecNo(1500);
      local.SetRecNo(1500);
      EXPECT_TRUE(RowOf(local) == RowOf(remote));
      remote.Close();
      local.Close();
    }
  }
}

TEST_F(RemoteTableTest, ReadAheadIsOneRequestUntilAnotherRequestComesBetween) {
  ThroughProxy();
  auto [l, r] = OpenCursors(/*ReadSize=*/10);
  struct TStep {
    const char* Name;
    std::function<std::vector<std::int32_t>(TMORVATCursor&)> Run;
    std::vector<std::uint16_t> Codes;  // on the wire, for the remote cursor
  };
  const TStep steps[] = {
      {"ten records forward", [](TMORVATCursor& C) { return Read(C, 10); }, {250}},
      {"ten more, a semaphore lock between",
       [](TMORVATCursor& C) {
         std::vector<std::int32_t> read = Read(C, 4);
         EXPECT_TRUE(C.LockSemaphore(3));
         EXPECT_TRUE(C.UnlockSemaphore(3));
         for (const std::int32_t n : Read(C, 6))
           read.push_back(n);
         return read;
       },
       {250, 420, 430}},
      {"three forward, one back, three forward",
       [](TMORVATCursor& C) {
         std::vector<std::int32_t> read = Read(C, 3);
         for (const std::int32_t n : Read(C, 1, /*Forward=*/false))
           read.push_back(n);
         for (const std::int32_t n : Read(C, 3))
           read.push_back(n);
         return read;
       },
       {250, 260, 250}},
  };
  l.SetToBegin();
  r.SetToBegin();
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    FProxy->ClearCodes();
    const std::vector<std::int32_t> read = step.Run(r);
    EXPECT_EQ(FProxy->Codes(), step.Codes);
    EXPECT_EQ(read, step.Run(l));
    EXPECT_EQ(r.RecordNumber(), l.RecordNumber());
  }
}

TEST_F(RemoteTableTest, AnIndexSwitchAfterReadAheadKeepsTheClientsRecord) {
  auto [l, r] = OpenCursors(/*ReadSize=*/10);
  const auto current = [](TMORVATCursor& C) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    EXPECT_EQ(C.GetCurrentRecord(record.data(), false), 0);
    return record;
  };
  for (TMORVATCursor* c : {&l, &r}) {
    c->SetToBegin();
    Read(*c, 4);
  }
  // The server cursor read ten records ahead; each switch starts from the
  // fourth record, where the client stands.
  for (const std::uint8_t position : {2, 1, 0}) {
    SCOPED_TRACE("index position " + std::to_string(position));
    l.SetIndexPos(position);
    r.SetIndexPos(position);
    EXPECT_EQ(r.IndexPos(), position);
    EXPECT_EQ(r.BookmarkSize(), l.BookmarkSize());
    EXPECT_TRUE(current(r) == current(l));
    EXPECT_EQ(Read(r, 12), Read(l, 12));
    EXPECT_EQ(Read(r, 3, false), Read(l, 3, false));
  }
  EXPECT_EQ(mtest::EngineErrorOf([&] { r.SetIndexPos(7); }), ErrInvalidIndexName);
}

// While the records read ahead are read, the remote cursor's current record
// is the record where it lies in the reply: the next reply, an edit, a
// reconnect and a step back each leave it the record the local cursor
// stands on, byte for byte.
TEST_F(RemoteTableTest, TheCurrentRecordIsTheLocalOneWhileTheReplyItLiesInChanges) {
  TMORVATTable& local = NewTable(false);
  TMORVATTable& remote = NewTable(true);
  remote.SetRemoteReadSize(10);
  local.Open();
  remote.Open();
  Remote().OnRemoteReconnect = [](dataset::TObject*, bool& Continue, bool&) { Continue = true; };
  const auto both = [&](const std::function<void(TMORVATTable&)>& Step) {
    Step(local);
    Step(remote);
  };
  const auto next = [](int Count) {
    return [Count](TMORVATTable& T) {
      for (int i = 0; i < Count; ++i)
        T.Next();
    };
  };
  struct TStep {
    const char* Name;
    std::function<void()> Run;
  };
  const TStep steps[] = {
      {"the last record of the first reply",
       [&] {
         both([](TMORVATTable& T) { T.First(); });
         both(next(9));
       }},
      {"the first of the next reply", [&] { both(next(1)); }},
      {"an edit begun", [&] { remote.Edit(); }},
      {"the edit cancelled, two more",
       [&] {
         remote.Cancel();
         both(next(2));
       }},
      {"a reconnect, then three more",
       [&] {
         Remote().RemoteClient()->ChaosDisconnect();
         both(next(3));
       }},
      {"two back",
       [&] {
         both([](TMORVATTable& T) {
           T.Prior();
           T.Prior();
         });
       }},
  };
  const auto current = [](TMORVATTable& T) {
    const std::uint8_t* record = T.Handle()->CurrentRecordBuffer();
    return std::vector<std::uint8_t>(record, record + T.Handle()->RecordSize());
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Run();
    EXPECT_TRUE(RowOf(remote) == RowOf(local));
    EXPECT_EQ(current(remote), current(local));
  }
  Remote().OnRemoteReconnect = nullptr;
}

// A connection lost between two reads (closed by the client while idle, the
// read then not sent) and one lost on the reply's way back (the server read
// ahead, the client never heard of it): the read goes again with the
// client's position and the scan goes on without a record skipped or read
// twice.
TEST_F(RemoteTableTest, AScanGoesOnAfterALostConnection) {
  ThroughProxy();
  TMORVATTable& local = NewTable(false);
  local.Open();
  std::vector<TRow> expected;
  for (local.First(); !local.Eof(); local.Next())
    expected.push_back(RowOf(local));
  for (const std::int32_t readSize : {1, 10}) {
    SCOPED_TRACE("RemoteReadSize " + std::to_string(readSize));
    TMORVATTable& remote = NewTable(true);
    remote.SetRemoteReadSize(readSize);
    remote.Open();
    int reconnects = 0;
    Remote().OnRemoteReconnect = [&](dataset::TObject*, bool& Continue, bool&) {
      ++reconnects;
      Continue = true;
    };
    std::vector<TRow> rows;
    for (remote.First(); !remote.Eof(); remote.Next()) {
      rows.push_back(RowOf(remote));
      if (rows.size() == 25) Remote().RemoteClient()->ChaosDisconnect();
      if (rows.size() == 55) FProxy->DropAfter(REQUEST_GETNEXTRECORD);
    }
    EXPECT_TRUE(FProxy->Dropped());
    EXPECT_EQ(reconnects, 2);
    ASSERT_EQ(rows.size(), expected.size());
    EXPECT_TRUE(rows == expected);
    remote.Close();
    Remote().OnRemoteReconnect = nullptr;
  }
}

// After a connection lost on a reply's way back, a request goes again only
// when it changes nothing (the moves carry the client's position, which the
// server cursor takes again); one that changes something raises 11276.
TEST_F(RemoteTableTest, ARequestWhoseReplyIsLostGoesAgainOnlyWhenItChangesNothing) {
  ThroughProxy();
  auto [l, r] = OpenCursors(/*ReadSize=*/10);
  // The record that a move to another cursor goes to: the sixth.
  auto [lSource, rSource] = OpenCursors(/*ReadSize=*/10);
  for (TMORVATCursor* c : {&lSource, &rSource}) {
    c->SetToBegin();
    Read(*c, 6);
  }
  std::vector<std::uint8_t> record(static_cast<std::size_t>(r.RecordSize()));
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    bool GoesAgain;
    std::function<void()> Call;
  };
  const TCase cases[] = {
      {"next records", REQUEST_GETNEXTRECORD, true, [&] { Read(r, 3); }},
      {"index switch", REQUEST_SETINDEXNAME, true, [&] { r.SetIndexName("TekstIdx"); }},
      {"refresh", REQUEST_REFRESH, true, [&] { r.Refresh(); }},
      {"to another cursor", REQUEST_SETTOCURSOR, true, [&] { r.SetToCursor(rSource); }},
      {"current record", REQUEST_GETCURRECORD, true,
       [&] { EXPECT_EQ(r.GetCurrentRecord(record.data(), false), 0); }},
      {"current record locked", REQUEST_GETCURRECORD, false,
       [&] { r.GetCurrentRecord(record.data(), true); }},
      {"clone", REQUEST_CLONECURRECORD, false, [&] { r.CloneCurrentRecord(record.data()); }},
      {"semaphore", REQUEST_LOCKSEMAPHORE, false, [&] { r.LockSemaphore(5); }},
      {"table lock", REQUEST_LOCKTABLE, false, [&] { r.LockTable(); }},
      {"new cursor", REQUEST_CREATECURSOR, false, [&] { NewTable(true).Open(); }},
  };
  r.SetToBegin();
  Read(r, 1);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ASSERT_EQ(r.GetCurrentRecord(record.data(), false), 0);
    FProxy->ClearCodes();
    FProxy->DropAfter(test.Code);
    EXPECT_EQ(mtest::EngineErrorOf(test.Call), test.GoesAgain ? 0 : ErrConnectionLost);
    EXPECT_TRUE(FProxy->Dropped());
    EXPECT_EQ(FProxy->CountOf(test.Code), test.GoesAgain ? 2 : 1);
  }
  // The position survived every loss: the cursor reads on from where its
  // client stands, as a local one does.
  l.SetIndexName("TekstIdx");
  l.SetToCursor(lSource);
  EXPECT_EQ(Read(r, 20), Read(l, 20));
}

// A post whose reply is lost went out whole and changes the table: it is
// not sent again, the caller hears of the lost connection, and the table
// holds the change once.
TEST_F(RemoteTableTest, APostLostOnItsWayBackIsStoredOnceAndReported) {
  ThroughProxy();
  TMORVATTable& remote = NewTable(true);
  remote.Open();
  FProxy->DropAfter(REQUEST_APPENDRECORD);
  remote.Append();
  remote.FieldByName(u"Nummer")->SetAsInteger(30001);
  remote.FieldByName(u"Tekst")->SetAsString(u"Tabt svar");
  EXPECT_EQ(mtest::EngineErrorOf([&] { remote.Post(); }), ErrConnectionLost);
  EXPECT_TRUE(FProxy->Dropped());
  remote.Cancel();

  remote.SetRecNo(7);
  const std::int32_t nummer = remote.FieldByName(u"Nummer")->AsInteger();
  FProxy->DropAfter(REQUEST_MODIFYRECORD);
  remote.Edit();
  remote.FieldByName(u"Beloeb")->SetAsInteger(-77);
  EXPECT_EQ(mtest::EngineErrorOf([&] { remote.Post(); }), ErrConnectionLost);
  remote.Cancel();
  EXPECT_EQ(FProxy->CountOf(REQUEST_APPENDRECORD), 1);
  EXPECT_EQ(FProxy->CountOf(REQUEST_MODIFYRECORD), 1);

  TMORVATTable& local = NewTable(false, "Poster", "NummerIdx");
  local.Open();
  EXPECT_EQ(local.RecordCount(), TableRecords + 1);
  int added = 0;
  for (local.First(); !local.Eof(); local.Next()) {
    const std::int32_t n = local.FieldByName(u"Nummer")->AsInteger();
    if (n == 30001) ++added;
    if (n == nummer) {
      EXPECT_EQ(local.FieldByName(u"Beloeb")->AsInteger(), -77);
    }
  }
  EXPECT_EQ(added, 1);
  // The connection is back for what follows.
  remote.Refresh();
  EXPECT_EQ(remote.RecordCount(), TableRecords + 1);
}

TEST_F(RemoteTableTest, AUserWhoMayOnlyReadGetsATableItCannotModify) {
  GetEngineManager().AddServerUser("Laeser", "Laes1234", "", /*IsAdministrator=*/false, 10);
  GetEngineManager().ModifyServerDatabaseUser("Kunder", "*", ConfigRightRead);
  FUser = "Laeser";
  FPassword = "Laes1234";
  TMORVATTable& remote = NewTable(true);
  remote.Open();
  EXPECT_FALSE(remote.CanModify());
  EXPECT_EQ(remote.RecordCount(), TableRecords);
  // The table itself is writable: a user with the rights may change it.
  TMORVATTable& local = NewTable(false);
  local.Open();
  EXPECT_TRUE(local.CanModify());
}

// ---------------------------------------------------------------------------
// Posts and locks

// Appends two records, edits the tenth, deletes the twentieth and cancels an
// edit, through the dataset.
void EditThrough(TMORVATTable& Table) {
  Table.Open();
  for (const std::int32_t n : {20001, 20002}) {
    Table.Append();
    Table.FieldByName(u"Nummer")->SetAsInteger(n);
    Table.FieldByName(u"Tekst")->SetAsString(U("Ny " + std::to_string(n)));
    Table.FieldByName(u"Beloeb")->SetAsInteger(n % 100);
    Table.Post();
  }
  Table.SetRecNo(10);
  Table.Edit();
  Table.FieldByName(u"Tekst")->SetAsString(u"Rettet");
  Table.FieldByName(u"Beloeb")->SetAsInteger(-5);
  Table.Post();
  Table.SetRecNo(20);
  Table.Delete();
  Table.SetRecNo(5);
  Table.Edit();
  Table.FieldByName(u"Beloeb")->SetAsInteger(77);
  Table.Cancel();
  Table.Close();
}

TEST_F(RemoteTableTest, PostsStoreTheRecordsALocalSessionStores) {
  for (const TLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    const std::string suffix = std::to_string(protocol);
    MakeTable("Lokal" + suffix, 50);
    MakeTable("Fjern" + suffix, 50);
    DefaultSession().SetLockProtocol(protocol);
    Remote().SetLockProtocol(protocol);
    EditThrough(NewTable(false, "Lokal" + suffix));
    EditThrough(NewTable(true, "Fjern" + suffix));
    const auto local = StoredRecords("Lokal" + suffix);
    ASSERT_EQ(local.size(), 51u);
    EXPECT_TRUE(StoredRecords("Fjern" + suffix) == local);
  }
}

TEST_F(RemoteTableTest, AnotherSessionCannotEditARecordTheRemoteEditLocked) {
  Remote().SetLockProtocol(lpPessimistic);
  DefaultSession().SetLockRetryCount(0);
  TMORVATTable& remote = NewTable(true);
  TMORVATTable& local = NewTable(false);
  remote.Open();
  local.Open();
  remote.SetRecNo(3);
  local.SetRecNo(3);
  remote.Edit();
  EXPECT_TRUE(remote.RecordIsLocked());
  EXPECT_EQ(mtest::EngineErrorOf([&] { local.Edit(); }), ErrRecordLock);
  remote.Cancel();
  EXPECT_FALSE(remote.RecordIsLocked());
  // The lock is gone with the cancel.
  local.Edit();
  local.Cancel();
  // A post lets go of it too, on the server and in the client's account.
  remote.Edit();
  EXPECT_TRUE(remote.RecordIsLocked());
  EXPECT_EQ(mtest::EngineErrorOf([&] { local.Edit(); }), ErrRecordLock);
  remote.FieldByName(u"Beloeb")->SetAsInteger(-3);
  remote.Post();
  EXPECT_FALSE(remote.RecordIsLocked());
  local.Refresh();
  local.Edit();
  EXPECT_EQ(local.FieldByName(u"Beloeb")->AsInteger(), -3);
  local.Cancel();
}

TEST_F(RemoteTableTest, AKeyViolationArrivesNamingTheIndex) {
  // The server's error lines.
  std::mutex lock;
  std::vector<std::string> errors;  // guarded by lock
  GetEngineManager().SetHook(GetEngineManager().ServerHooks().OnServerLogEvent,
                             TMORVATServerLogEventEvent([&](const TMORVATLogRecord& Record) {
                               if (Record.Category != lcError) return;
                               std::lock_guard<std::mutex> guard(lock);
                               errors.push_back(Record.Text.Str());
                             }));
  TMORVATTable& remote = NewTable(true);
  remote.Open();
  remote.First();
  const std::int32_t taken = remote.FieldByName(u"Nummer")->AsInteger();
  remote.Append();
  remote.FieldByName(u"Nummer")->SetAsInteger(taken);
  try {
    remote.Post();
    ADD_FAILURE() << "no key violation";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrDuplicateKey);
    EXPECT_EQ(E.ErrorIndexName(), "NummerIdx");
  }
  remote.Cancel();
  EXPECT_EQ(remote.RecordCount(), TableRecords);
  // The client's own business is not logged; a table that is not there is.
  EXPECT_NE(mtest::EngineErrorOf([&] { NewTable(true, "Mangler").Open(); }), 0);
  GetEngineManager().SetHook(GetEngineManager().ServerHooks().OnServerLogEvent,
                             TMORVATServerLogEventEvent());
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("9729"), std::string::npos);
}

TEST_F(RemoteTableTest, TableLocksSemaphoresAndSizeAreTheServersTables) {
  TMORVATTable& remote = NewTable(true);
  TMORVATTable& local = NewTable(false);
  remote.Open();
  local.Open();
  DefaultSession().SetLockRetryCount(0);
  remote.LockTable();
  EXPECT_EQ(mtest::EngineErrorOf([&] { local.LockTable(); }), ErrTableLock);
  // The other session cannot let go of it.
  EXPECT_EQ(mtest::EngineErrorOf([&] { local.UnlockTable(); }), ErrTableUnlock);
  EXPECT_EQ(mtest::EngineErrorOf([&] { local.LockTable(); }), ErrTableLock);
  remote.UnlockTable();
  local.LockTable();
  local.UnlockTable();

  EXPECT_TRUE(remote.LockSemaphore(7));
  EXPECT_FALSE(local.LockSemaphore(7));
  // Nor can the other session let go of it.
  EXPECT_FALSE(local.UnlockSemaphore(7));
  EXPECT_FALSE(local.LockSemaphore(7));
  EXPECT_TRUE(remote.UnlockSemaphore(7));
  EXPECT_TRUE(local.LockSemaphore(7));
  EXPECT_TRUE(local.UnlockSemaphore(7));

  EXPECT_GT(remote.TableSize(), 0);
  EXPECT_EQ(remote.TableSize(), local.TableSize());

  // Whether a table exists (450) and the data header of a table not open
  // (440), as the local session has them.
  for (const char* name : {"Poster", "poster", "Mangler"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NewTable(true, name).Exists(), NewTable(false, name).Exists());
  }
  TMORVATCursor remoteCursor(*FRemoteDatabase->Handle());
  TMORVATCursor localCursor(*FLocal->Handle());
  std::array<std::uint8_t, DataHeaderSize> bytes[2]{};
  int i = 0;
  for (TMORVATCursor* cursor : {&remoteCursor, &localCursor}) {
    cursor->SetTableName("Poster");
    TMORVATDataHeader header;
    std::string password = "?";
    cursor->GetDataHeader(header, password);
    EXPECT_EQ(password, "");
    header.Store(bytes[i++]);
  }
  EXPECT_TRUE(bytes[0] == bytes[1]);
}

TEST_F(RemoteTableTest, ClosingWithTheServerGoneRaisesNothing) {
  TMORVATTable& remote = NewTable(true);
  remote.Open();
  remote.Next();
  GetDefaultEngine()->SetActive(false);
  EXPECT_NO_THROW(remote.Close());
  EXPECT_FALSE(remote.Active());
  EXPECT_NO_THROW(FTables.clear());
}

// The server describes a table only with the session's first open cursor on
// it, and the client asks for the description when it has no cursor of its
// own on the table. A close or free that never reached the server would leave
// a cursor there that the client no longer has, and every later open of the
// table would come back without the description the client needs: both go
// again after the reconnect, as often as they are lost.
TEST_F(RemoteTableTest, ACloseLostOnTheWayToTheServerGoesAgainAndTheTableOpensAgain) {
  ThroughProxy();
  for (const std::vector<std::uint16_t>& lost :
       {std::vector<std::uint16_t>{REQUEST_CLOSECURSOR},
        std::vector<std::uint16_t>{REQUEST_FREECURSOR},
        std::vector<std::uint16_t>{REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}}) {
    SCOPED_TRACE(std::to_string(lost.size()) + " lost, the first " + std::to_string(lost[0]));
    TMORVATTable& first = NewTable(true);
    first.Open();
    FProxy->ClearCodes();
    for (const std::uint16_t code : lost)
      FProxy->LoseNext(code);
    EXPECT_NO_THROW(first.Close());
    FTables.clear();
    for (const std::uint16_t code : lost)
      EXPECT_EQ(FProxy->CountOf(code), 2);

    TMORVATTable& again = NewTable(true);
    ASSERT_NO_THROW(again.Open());
    ExpectRowAsLocal(again, 7);
    FTables.clear();
  }
}

// A close or free whose connection is lost and whose reconnect fails as
// well is kept by the session and goes after the next reconnect, before
// the request that made it: the server lets go of the cursor, and the table
// opens again with its description.
TEST_F(RemoteTableTest, ACloseWhoseReconnectFailsGoesAfterTheNextReconnect) {
  ThroughProxy();
  struct TCase {
    const char* Name;
    std::vector<std::uint16_t> Lost;
    // The codes that pass the proxy from the close to the next open.
    std::vector<std::uint16_t> Codes;
  };
  const std::vector<TCase> cases = {
      {"the close and its reconnect",
       {REQUEST_CLOSECURSOR, REQUEST_RECONNECT},
       {REQUEST_CLOSECURSOR, REQUEST_RECONNECT, REQUEST_RECONNECT, REQUEST_CLOSECURSOR,
        REQUEST_FREECURSOR}},
      {"the close and the reconnects of the close and of the free",
       {REQUEST_CLOSECURSOR, REQUEST_RECONNECT, REQUEST_RECONNECT},
       {REQUEST_CLOSECURSOR, REQUEST_RECONNECT, REQUEST_RECONNECT, REQUEST_RECONNECT,
        REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}},
      {"the free and its reconnect",
       {REQUEST_FREECURSOR, REQUEST_RECONNECT},
       {REQUEST_CLOSECURSOR, REQUEST_FREECURSOR, REQUEST_RECONNECT, REQUEST_RECONNECT,
        REQUEST_FREECURSOR}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATTable& first = NewTable(true);
    first.Open();
    FProxy->ClearCodes();
    for (const std::uint16_t code : c.Lost)
      FProxy->LoseNext(code);
    EXPECT_NO_THROW(first.Close());
    FTables.clear();

    TMORVATTable& again = NewTable(true);
    ASSERT_NO_THROW(again.Open());
    std::vector<std::uint16_t> codes = FProxy->Codes();
    codes.erase(std::find(codes.begin(), codes.end(), REQUEST_CREATECURSOR), codes.end());
    EXPECT_EQ(codes, c.Codes);
    ExpectRowAsLocal(again, 7);
    FTables.clear();
  }
}

// ---------------------------------------------------------------------------
// BLOBs

TEST_F(RemoteTableTest, MemosWrittenThroughTheBlobStreamReadBackEqual) {
  {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Id"), .DataType = dtInteger},
        {.FieldNum = 2, .FieldName = TFieldName("Notat"), .DataType = dtBlob, .SubType = sbMemo}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName("Noter");
    cursor.SetExclusive(true);
    cursor.CreateTable(table);
  }
  std::string big(1024 * 1024, ' ');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i * 7 % 26);
  const std::vector<std::string> notes = {"0123456789", big, ""};

  TMORVATTable& remote = NewTable(true, "Noter");
  remote.Open();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    remote.Append();
    remote.FieldByName(u"Id")->SetAsInteger(static_cast<int>(i + 1));
    {
      std::unique_ptr<rtl::TStream> stream =
          remote.CreateBlobStream(remote.FieldByName(u"Notat"), dataset::bmWrite);
      if (!notes[i].empty()) {
        ASSERT_EQ(stream->Write(notes[i].data(), static_cast<std::int64_t>(notes[i].size())),
                  static_cast<std::int64_t>(notes[i].size()));
      }
    }
    remote.Post();
  }
  // A changed memo replaces the stored one; the other records keep theirs.
  remote.First();
  remote.Edit();
  {
    std::unique_ptr<rtl::TStream> stream =
        remote.CreateBlobStream(remote.FieldByName(u"Notat"), dataset::bmWrite);
    stream->Write("9876543210", 10);
  }
  remote.Post();
  const std::vector<std::string> stored = {"9876543210", big, ""};

  TMORVATTable& local = NewTable(false, "Noter");
  local.Open();
  for (TMORVATTable* t : {&remote, &local}) {
    SCOPED_TRACE(t == &remote ? "remote" : "local");
    std::size_t i = 0;
    for (t->First(); !t->Eof(); t->Next(), ++i) {
      ASSERT_LT(i, stored.size());
      auto* memo = static_cast<dataset::TBlobField*>(t->FieldByName(u"Notat"));
      EXPECT_TRUE(memo->AsBytes() == stored[i]) << "record " << i;
      // A value of size 0 leaves the field blank.
      EXPECT_EQ(memo->IsNull(), stored[i].empty()) << "record " << i;
    }
    EXPECT_EQ(i, stored.size());
  }
}

// A clone of a record brings its BLOB values: the copy reads them before
// it is stored, an append of it stores them, and a value written to the
// copy first replaces its own; as a local cursor's clone does.
TEST_F(RemoteTableTest, AClonedRecordBringsItsBlobValues) {
  std::string big(300 * 1000, ' ');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('A' + i * 11 % 26);
  using TValues = std::vector<std::pair<std::string, std::string>>;
  const TValues values = {{"Foerste notat", big}, {"Kun notat", ""}, {"", "bilag"}};
  for (const char* name : {"KopierL", "KopierR"}) {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Id"), .DataType = dtInteger},
        {.FieldNum = 2, .FieldName = TFieldName("Notat"), .DataType = dtBlob, .SubType = sbMemo},
        {.FieldNum = 3, .FieldName = TFieldName("Bilag"), .DataType = dtBlob}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName(name);
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    std::int32_t id = 0;
    for (const auto& [notat, bilag] : values) {
      cursor.InitRecord(record.data());
      ++id;
      cursor.PutField(1, record.data(), &id);
      for (const auto& [field, value] : {std::pair{2, &notat}, std::pair{3, &bilag}}) {
        if (value->empty()) continue;
        cursor.OpenBlob(field, record.data(), BlobOpenWrite);
        cursor.PutBlob(field, record.data(), 0, value->data(), static_cast<int>(value->size()));
      }
      cursor.AppendRecord(record.data(), true, true, false, false, false);
      cursor.FreeAllBlobs(true);
    }
    cursor.CloseCursor(false);
  }
  // A BLOB field of a record buffer as the cursor reads it.
  const auto blob = [](TMORVATCursor& C, std::uint8_t* Record, std::int32_t Field) {
    bool blank = true;
    C.GetField(Field, Record, nullptr, blank);
    if (blank) return std::string();
    std::string value(static_cast<std::size_t>(C.OpenBlob(Field, Record, BlobOpenRead)), ' ');
    EXPECT_EQ(C.GetBlob(Field, Record, 0, value.data(), static_cast<int>(value.size())),
              static_cast<int>(value.size()));
    C.FreeBlob(Field, Record);
    return value;
  };
  // Every record's values, read by a local cursor.
  const auto stored = [&](const char* Name) {
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    TValues all;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0)
      all.emplace_back(blob(cursor, record.data(), 2), blob(cursor, record.data(), 3));
    cursor.CloseCursor(false);
    return all;
  };

  for (const bool isRemote : {false, true}) {
    SCOPED_TRACE(isRemote ? "remote" : "local");
    const char* name = isRemote ? "KopierR" : "KopierL";
    TMORVATTable& table = NewTable(isRemote, name);
    table.Open();
    TMORVATCursor& c = *table.Handle();
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(c.RecordSize()));
    std::int32_t id = 100;
    std::int32_t source = 0;
    for (const auto& [notat, bilag] : values) {
      c.SetToRecordNumber(++source);
      ASSERT_EQ(c.CloneCurrentRecord(copy.data()), 0);
      EXPECT_EQ(blob(c, copy.data(), 2), notat);
      EXPECT_TRUE(blob(c, copy.data(), 3) == bilag);
      ++id;
      c.PutField(1, copy.data(), &id);
      c.AppendRecord(copy.data(), true, true, false, false, false);
      c.FreeAllBlobs(true);
    }
    c.SetToRecordNumber(1);
    ASSERT_EQ(c.CloneCurrentRecord(copy.data()), 0);
    const std::string changed = "Rettet kopi";
    c.OpenBlob(2, copy.data(), BlobOpenWrite);
    c.TruncateBlob(2, copy.data(), 0);
    c.PutBlob(2, copy.data(), 0, changed.data(), static_cast<int>(changed.size()));
    ++id;
    c.PutField(1, copy.data(), &id);
    c.AppendRecord(copy.data(), true, true, false, false, false);
    c.FreeAllBlobs(true);
    table.Close();

    TValues expected = values;
    expected.insert(expected.end(), values.begin(), values.end());
    expected.emplace_back(changed, big);
    EXPECT_TRUE(stored(name) == expected);
  }
}

TEST_F(RemoteTableTest, AnEncryptedTableOpensOnceThePasswordEventGivesItsPassword) {
  {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Id"), .DataType = dtInteger}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    table.NewEncrypted = true;
    table.NewPassword = "Hemmelig";
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName("Skjult");
    cursor.SetExclusive(true);
    cursor.CreateTable(table);
  }
  // The local session made the table and knows its password; the remote one
  // does not.
  TMORVATTable& first = NewTable(true, "Skjult");
  EXPECT_EQ(mtest::EngineErrorOf([&] { first.Open(); }), ErrPasswordRequired);
  EXPECT_FALSE(first.Active());

  int asked = 0;
  Remote().OnPassword = [&](dataset::TObject*, bool& Continue) {
    ++asked;
    Remote().AddPassword(u"Hemmelig");
    Continue = true;
  };
  TMORVATTable& second = NewTable(true, "Skjult");
  second.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(second.Active());
  EXPECT_TRUE(second.Encrypted());
  EXPECT_EQ(second.RecordCount(), 0);
}

// ---------------------------------------------------------------------------
// Record blocks

TEST_F(RemoteTableTest, RecordBlocksReadTheRecordsOfALocalRead) {
  MakeTable("Blok", 30);
  TMORVATTable& remote = NewTable(true, "Blok", "TekstIdx");
  TMORVATTable& local = NewTable(false, "Blok", "TekstIdx");
  remote.SetRemoteReadSize(10);
  remote.Open();
  local.Open();
  TMORVATCursor& r = *remote.Handle();
  TMORVATCursor& l = *local.Handle();
  ASSERT_EQ(r.RecordSize(), l.RecordSize());
  ASSERT_EQ(r.BookmarkSize(), l.BookmarkSize());
  const auto recordSize = static_cast<std::size_t>(r.RecordSize());
  const std::size_t bookmarkSize = r.BookmarkSize();

  struct TBlock {
    TMORVATErrorCode Result = 0;
    std::int32_t Count = 0;
    std::vector<std::uint8_t> Records;
    std::vector<std::uint8_t> Bookmarks;
    bool operator==(const TBlock&) const = default;
  };
  const auto read = [&](TMORVATCursor& C, bool First, std::int32_t N) {
    TBlock block;
    block.Count = N;
    block.Records.assign(static_cast<std::size_t>(N) * recordSize, 0);
    block.Bookmarks.assign(static_cast<std::size_t>(N) * bookmarkSize, 0);
    block.Result =
        First ? C.ReadFirstRecordBlock(block.Count, block.Records.data(), block.Bookmarks.data())
              : C.ReadNextRecordBlock(block.Count, block.Records.data(), block.Bookmarks.data());
    return block;
  };

  // More asked for than there are: every record once.
  const TBlock all = read(r, true, 100);
  EXPECT_EQ(all.Count, 30);
  EXPECT_TRUE(all == read(l, true, 100));

  // After records read ahead the next block starts after the record the
  // client stands on, not where the server's read-ahead left its cursor.
  for (TMORVATTable* t : {&remote, &local}) {
    t->First();
    for (int i = 0; i < 4; ++i)
      t->Next();
  }
  EXPECT_EQ(remote.FieldByName(u"Nummer")->AsInteger(), local.FieldByName(u"Nummer")->AsInteger());
  const TBlock next = read(r, false, 5);
  EXPECT_EQ(next.Count, 5);
  EXPECT_TRUE(next == read(l, false, 5));
}

// ---------------------------------------------------------------------------
// Sessions seen by administrators

// A remote session of the components on the server's port of the kind, logged
// in as the user.
std::unique_ptr<TMORVATSession> OpenRemoteSession(std::string_view Name, std::int32_t Port,
                                                  bool Admin, std::string_view User,
                                                  std::string_view Password) {
  auto session = std::make_unique<TMORVATSession>(nullptr);
  session->SetSessionName(U(Name));
  session->SetSessionType(stRemote);
  session->SetRemoteAddress(U("127.0.0.1"));
  session->SetRemotePort(Port);
  session->SetRemoteEncryption(Admin);
  session->SetRemoteUser(U(User));
  session->SetRemotePassword(U(Password));
  session->SetRemotePing(false);
  session->SetActive(true);
  return session;
}

// Three database clients and two administrators: the administrators count
// the three; one dropped by an administrator reconnects at its next request
// with its cursors as they were; one removed gets 11280.
TEST_F(RemoteTableTest, AdministratorsDropAndRemoveADatabaseClientsSession) {
  auto& server = static_cast<TMORVATServerManager&>(*GetEngineManager().Server());
  GetEngineManager().AddServerUser("clerk", "pw", "", false, 10);
  TMORVATTable& local = NewTable(false);
  TMORVATTable& remote = NewTable(true);
  remote.SetRemoteReadSize(1);
  local.Open();
  remote.Open();
  local.First();
  remote.First();
  ASSERT_TRUE(RowOf(remote) == RowOf(local));
  const auto second = OpenRemoteSession("Anden", FPort, false, "clerk", "pw");
  const auto third = OpenRemoteSession("Tredje", FPort, false, "clerk", "pw");
  const std::int32_t adminPort = server.AdminServer().LocalPort();
  const auto admin = OpenRemoteSession("Admin1", adminPort, true, "Admin", "KeqWorp");
  const auto other = OpenRemoteSession("Admin2", adminPort, true, "Admin", "KeqWorp");
  ASSERT_EQ(admin->GetRemoteSessionCount(), 3);
  EXPECT_EQ(other->GetRemoteConnectedSessionCount(), 3);
  // The remote table's session is the one of the administrator "Admin".
  std::int32_t id = 0;
  for (std::int32_t n = 1; n <= 3; ++n) {
    std::int32_t sessionID = 0;
    rtl::TDateTime created = 0, connected = 0;
    std::u16string user, address, last;
    bool encrypted = true;
    ASSERT_TRUE(admin->GetRemoteSessionInfo(n, sessionID, created, connected, user, address,
                                            encrypted, last));
    EXPECT_EQ(address, u"127.0.0.1");
    EXPECT_FALSE(encrypted);
    if (user == u"Admin") id = sessionID;
  }
  ASSERT_NE(id, 0);

  EXPECT_TRUE(admin->DisconnectRemoteSession(id));
  EXPECT_EQ(other->GetRemoteSessionCount(), 3);
  EXPECT_EQ(other->GetRemoteConnectedSessionCount(), 2);
  for (int i = 0; i < 3; ++i) {
    local.Next();
    remote.Next();
    EXPECT_TRUE(RowOf(remote) == RowOf(local));
  }
  EXPECT_EQ(other->GetRemoteConnectedSessionCount(), 3);

  EXPECT_TRUE(other->RemoveRemoteSession(id));
  EXPECT_EQ(admin->GetRemoteSessionCount(), 2);
  EXPECT_EQ(mtest::EngineErrorOf([&] { remote.Next(); }), ErrConnectFailed);
}

// ---------------------------------------------------------------------------
// Rights

// The user's rights follow the server's configuration while he works: a
// right taken away (by an administrator's request or by the host) holds from
// his next request; on a database he may no longer read only closing is
// left; once he is deleted his next request is refused and his session goes.
TEST_F(RemoteTableTest, RightsFollowTheConfigurationWhileTheUserWorks) {
  TMORVATEngineManager& engine = GetEngineManager();
  auto& server = static_cast<TMORVATServerManager&>(*engine.Server());
  engine.AddServerUser("clerk", "pw", "", /*IsAdministrator=*/false, 10);
  engine.DeleteServerDatabaseUser("Kunder", "*");
  engine.AddServerDatabaseUser("Kunder", "clerk", ConfigRightRead | (1u << drInsert));
  MakeTable("Kasse", 3);
  FUser = "clerk";
  FPassword = "pw";
  TMORVATTable& table = NewTable(true, "Kasse");
  table.Open();
  const auto append = [&](std::int32_t Nummer) {
    table.Append();
    table.FieldByName(u"Nummer")->SetAsInteger(Nummer);
    try {
      table.Post();
    } catch (...) {
      table.Cancel();
      throw;
    }
  };
  append(100);

  // The insert right taken away by an administrator over the administration
  // server.
  TMORVATSession admin(nullptr);
  admin.SetSessionName(U("Admin"));
  admin.SetSessionType(stRemote);
  admin.SetRemoteAddress(U("127.0.0.1"));
  admin.SetRemotePort(server.AdminServer().LocalPort());
  admin.SetRemoteEncryption(true);
  admin.SetRemoteUser(U("Admin"));
  admin.SetRemotePassword(U("KeqWorp"));
  admin.SetRemotePing(false);
  admin.SetActive(true);
  admin.ModifyRemoteDatabaseUser(u"Kunder", u"clerk", RightOf(drRead));
  EXPECT_EQ(mtest::EngineErrorOf([&] { append(101); }), ErrNotAuthorized);
  table.First();
  EXPECT_EQ(table.FieldByName(u"Nummer")->AsInteger(), 7919 % 10007);
  // Given back by the host.
  engine.ModifyServerDatabaseUser("Kunder", "clerk", ConfigRightRead | (1u << drInsert));
  append(102);
  EXPECT_EQ(StoredRecords("Kasse").size(), 5u);

  // No right left on the database: reading is refused, closing is not.
  engine.DeleteServerDatabaseUser("Kunder", "clerk");
  EXPECT_EQ(mtest::EngineErrorOf([&] { table.First(); }), ErrNotAuthorized);
  table.Close();
  EXPECT_EQ(mtest::EngineErrorOf([&] { table.Open(); }), ErrNotAuthorized);

  // Deleted: his next request gets 11291 and the server lets his session go.
  ASSERT_EQ(server.GetServerSessionCount(), 1);
  engine.DeleteServerUser("clerk");
  EXPECT_EQ(mtest::EngineErrorOf([&] { table.Open(); }), ErrUserNotFound);
  for (int i = 0; i < 2000 && server.GetServerSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server.GetServerSessionCount(), 0);
  admin.SetActive(false);
}

}  // namespace
}  // namespace morvat::remote_table_test
