// The server's cursor and record requests through the database server's own
// dispatch: frames made by hand over loopback to a real server, the replies
// taken apart parameter by parameter and compared with bytes written from
// the layouts and with the same work on a local session over the same folder.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_session.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/error_messages.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"

namespace morvat::cursor_dispatch_test {
namespace {

namespace fs = std::filesystem;
using mtest::Boolean;
using mtest::Concat;
using mtest::Param;
using mtest::ParamByte;
using mtest::ParamInteger;
using mtest::ParamString;
using mtest::ParamWord;
using mtest::TBytes;
using mtest::TClient;
using mtest::TRemoteCursor;
using mtest::TReply;

constexpr int RecordCount = 30;
// The memo's not-null byte in a record of Kunder: after the record header
// (25), Navn (1 + 21) and Belob (1 + 4).
constexpr std::size_t NoteOffset = 52;
// Read and insert, update, delete: the rights bits of a database user.
constexpr std::uint32_t WriteRights = (1u << 1) | (1u << 2) | (1u << 3);

TBytes Bytes(const TBytes& Value) {
  return Param(Value.data(), Value.size());
}
// The bookmark of a record in the automatic primary index: the key of its
// record ID, a not-null byte and the ID big-endian with its top bit flipped.
TBytes Bookmark(std::int32_t RecordID) {
  const auto id = static_cast<std::uint32_t>(RecordID) ^ 0x80000000u;
  return {1, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}
std::vector<std::size_t> Widths(const TReply& Reply) {
  std::vector<std::size_t> widths;
  for (const TBytes& param : Reply.Params)
    widths.push_back(param.size());
  return widths;
}

// A logged-in client with the test database open.
struct TSession {
  std::unique_ptr<TClient> Client;
  std::int32_t Database = 0;
};

// Kunder: Navn (a string of 20 with a description and a default), Belob (an
// integer) and Note (a memo), the automatic primary index; record n is
// "Kunde n" with n x 10 and, for every third, the memo "memo n".
class CursorDispatchTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    FFolder = File("db");
    fs::create_directories(FFolder);
    Config().AddUser("alice", "pw", 100, false, "");
    Config().AddUser("reader", "pw", 100, false, "");
    bool directoryError = false;
    ASSERT_TRUE(Config().AddDatabase("testdb", "", directoryError, FFolder));
    ASSERT_TRUE(Config().AddDatabaseUser("testdb", "alice", AllDatabaseRights));
    ASSERT_TRUE(Config().AddDatabaseUser("testdb", "reader", ConfigRightRead));
    fs::create_directories(File("annen"));
    ASSERT_TRUE(Config().AddDatabase("annen", "", directoryError, File("annen")));
    ASSERT_TRUE(Config().AddDatabaseUser("annen", "alice", AllDatabaseRights));
    Manager().ServeRequests();
    Manager().DispatchOthers();
    Manager().StartMainServer();
    FLocal = std::make_unique<TMORVATSessionManager>(Engine());
    FDatabase = FLocal->OpenDatabase("Data", FFolder, false, false);
    MakeKunder("Kunder");
  }
  void TearDown() override {
    // The server lets go of the sessions before the engine goes.
    for (TSession& session : FSessions) {
      session.Client->Send(REQUEST_LOGOUT);
      EXPECT_TRUE(session.Client->Raw().WaitClosed(10000));
    }
    FSessions.clear();
    FLocalCursors.clear();
    FLocal.reset();
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  // Makes a table of the fields in the database with Records records,
  // record n filled by Fill.
  static void MakeTable(
      TMORVATDatabaseManager& Database, std::string_view Name,
      std::vector<TMORVATFieldDefinition> Fields, std::int32_t Records,
      const std::function<void(TMORVATCursor&, std::uint8_t*, std::int32_t)>& Fill = {}) {
    mtest::MakeFilledTable(Database, Name, std::move(Fields), Records, Fill);
  }
  void MakeKunder(std::string_view Name) {
    std::vector<TMORVATFieldDefinition> fields = {mtest::FieldDef("Navn", dtString, 20),
                                                  mtest::FieldDef("Belob", dtInteger),
                                                  mtest::FieldDef("Note", dtBlob, 0, sbMemo)};
    fields[0].Description = TFieldText("Kundens navn");
    fields[0].Default = TFieldText("Ukendt");
    MakeTable(*FDatabase, Name, fields, RecordCount,
              [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                const std::string navn = "Kunde " + std::to_string(N);
                const std::int32_t belob = N * 10;
                Cursor.PutField(1, Record, navn.c_str());
                Cursor.PutField(2, Record, &belob);
                if (N % 3 != 0) return;
                const std::string memo = "memo " + std::to_string(N);
                Cursor.OpenBlob(3, Record, BlobOpenWrite);
                Cursor.PutBlob(3, Record, 0, memo.data(), static_cast<std::int32_t>(memo.size()));
              });
  }

  // A cursor of the local session on the table.
  TMORVATCursor& Local(std::string_view Table) {
    auto& cursor = *FLocalCursors.emplace_back(std::make_unique<TMORVATCursor>(*FDatabase));
    cursor.SetTableName(Table);
    cursor.OpenCursor();
    return cursor;
  }

  // The records of Kunder, counted by a cursor of its own.
  std::int32_t StoredCount() {
    TMORVATCursor local(*FDatabase);
    local.SetTableName("Kunder");
    local.OpenCursor();
    return local.RecordCount();
  }

  TSession& LoggedIn(std::string_view User = "alice", std::int64_t Version = 45100) {
    TSession& session = FSessions.emplace_back();
    session.Client = std::make_unique<TClient>(Manager().MainServer().LocalPort());
    EXPECT_EQ(session.Client->Connect(Version).Code, 0);
    EXPECT_EQ(session.Client->Login(User, "pw").Code, 0);
    const TReply opened = session.Client->Request(REQUEST_OPENDATADIR,
                                                  Concat({ParamString("testdb"), Boolean(false)}));
    EXPECT_EQ(opened.Code, 0);
    session.Database = opened.Params.empty() ? 0 : opened.Int(0);
    return session;
  }
  static TReply OpenReply(TSession& Session, std::int32_t Handle, std::string_view Table,
                          bool Exclusive = false) {
    return Session.Client->Request(
        REQUEST_OPENCURSOR,
        Concat({ParamInteger(Handle), ParamString(Table), Boolean(Exclusive), Boolean(false)}));
  }
  static std::int32_t Create(TSession& Session) {
    const TReply created =
        Session.Client->Request(REQUEST_CREATECURSOR, ParamInteger(Session.Database));
    EXPECT_EQ(created.Code, 0);
    return created.Params.empty() ? 0 : created.Int(0);
  }
  // A server cursor of the session opened on the table.
  static TRemoteCursor Open(TSession& Session, std::string_view Table = "Kunder") {
    TRemoteCursor cursor;
    cursor.Handle = Create(Session);
    const TReply opened = OpenReply(Session, cursor.Handle, Table);
    EXPECT_EQ(opened.Code, 0);
    // The state block, then the index position.
    if (opened.Params.size() >= 11) cursor.TakeState(opened, opened.Params.size() - 11);
    return cursor;
  }
  // A request on the cursor with the position after the handle; the reply's
  // state block (the first group's after a read ahead) becomes the client's
  // position.
  static TReply At(TSession& Session, TRemoteCursor& Cursor, std::uint16_t Code,
                   const TBytes& Params = {}) {
    TReply reply = Session.Client->Request(
        Code, Concat({ParamInteger(Cursor.Handle), Cursor.Position(), Params}));
    if (reply.Code != 0 || reply.Params.size() < 10) return reply;
    switch (Code) {
      case REQUEST_GETCURRECORD:
      case REQUEST_GETNEXTRECORD:
      case REQUEST_GETPRIORRECORD:
        Cursor.TakeState(reply, 1);
        break;
      default:
        Cursor.TakeLastState(reply);
        break;
    }
    return reply;
  }
  static TReply ToRecord(TSession& Session, TRemoteCursor& Cursor, std::int32_t Number) {
    TReply reply = Session.Client->Request(
        REQUEST_SETTORECNO, Concat({ParamInteger(Cursor.Handle), ParamInteger(Number)}));
    EXPECT_EQ(reply.Code, 0);
    if (reply.Code == 0) Cursor.TakeLastState(reply);
    return reply;
  }
  // The record the server cursor stands on, as a client reads it (230); with
  // Lock, read again with that copy and locked, as an edit begins.
  TBytes Current(TSession& Session, TRemoteCursor& Cursor, bool Lock = false) {
    const TBytes none(static_cast<std::size_t>(ServerCursor(Session, Cursor.Handle).RecordSize()),
                      0);
    TReply reply = At(Session, Cursor, REQUEST_GETCURRECORD, Concat({Bytes(none), Boolean(false)}));
    EXPECT_EQ(reply.Code, 0);
    if (reply.Code != 0) return none;
    if (!Lock) return reply.Params.back();
    reply = At(Session, Cursor, REQUEST_GETCURRECORD,
               Concat({Bytes(reply.Params.back()), Boolean(true)}));
    EXPECT_EQ(reply.Code, 0);
    return reply.Code == 0 ? reply.Params.back() : none;
  }
  // The server cursor behind a handle of the session.
  TMORVATCursor& ServerCursor(const TSession& Session, std::int32_t Handle) {
    TMORVATServerSession* server =
        Manager().AcquireServerSession(Session.Client->Handle, /*Lock=*/false);
    EXPECT_NE(server, nullptr);
    auto* cursor = dynamic_cast<TMORVATCursor*>(server->FindCursor(Handle));
    EXPECT_NE(cursor, nullptr);
    return *cursor;
  }
  // A new client logs in, reads the whole table in one block and logs out.
  void ExpectAGoodClientServed(const std::string& Row) {
    TSession& good = LoggedIn();
    TRemoteCursor cursor = Open(good);
    const TReply block = good.Client->Request(
        REQUEST_READFIRSTRECORDBLOCK, Concat({ParamInteger(cursor.Handle), ParamInteger(100)}));
    EXPECT_EQ(block.Code, 0) << Row;
    EXPECT_EQ(block.Params.size(), 14u) << Row;
    if (block.Params.size() == 14u) {
      EXPECT_EQ(block.Int(11), RecordCount) << Row;
    }
    good.Client->Send(REQUEST_LOGOUT);
    EXPECT_TRUE(good.Client->Raw().WaitClosed(10000)) << Row;
    FSessions.pop_back();
  }

  std::string FFolder;
  std::unique_ptr<TMORVATSessionManager> FLocal;
  TMORVATDatabaseManager* FDatabase = nullptr;
  std::vector<std::unique_ptr<TMORVATCursor>> FLocalCursors;
  std::deque<TSession> FSessions;
};

// ---------------------------------------------------------------------------
// Read-ahead and the client's position

TEST_F(CursorDispatchTest, NextRecordsAtTheSecondLastRecordAnswerTwoGroups) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  ToRecord(session, cursor, 29);
  const TReply reply = At(session, cursor, REQUEST_GETNEXTRECORD, ParamInteger(5));
  ASSERT_EQ(reply.Code, 0);
  // Result, state block and record, twice: the last record, then the end.
  ASSERT_EQ(reply.Params.size(), 24u);
  EXPECT_EQ(reply.Params[0].size(), 2u);
  EXPECT_EQ(reply.Word(0), 0);
  EXPECT_EQ(reply.Int(1), 30);
  EXPECT_EQ(reply.Params[8], Bookmark(30));
  TMORVATCursor& local = Local("Kunder");
  local.SetToRecordNumber(30);
  EXPECT_EQ(reply.Params[11],
            TBytes(local.CurrentRecordBuffer(), local.CurrentRecordBuffer() + local.RecordSize()));
  EXPECT_EQ(reply.Word(12), ErrEndOfTable);
  EXPECT_EQ(reply.Params[22].at(0), 1);  // EOF
  EXPECT_EQ(Manager().Served(REQUEST_GETNEXTRECORD), 1);
}

// The groups of a read-ahead, each state block as the cursor's own values
// give it at its record: walked beside a local cursor that reads the same
// way, record by record, while another session deletes, changes and adds
// records between the requests; the groups at the ends carry BOF or EOF.
TEST_F(CursorDispatchTest, ReadAheadGroupsEqualTheCursorsStateRecordByRecord) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  TMORVATCursor& walker = Local("Kunder");
  TMORVATSessionManager otherSession(Engine());
  TMORVATDatabaseManager& otherDatabase =
      *otherSession.OpenDatabase("Andet", FFolder, false, false);
  TMORVATCursor other(otherDatabase);
  other.SetTableName("Kunder");
  other.OpenCursor();
  std::vector<std::uint8_t> record(static_cast<std::size_t>(other.RecordSize()));

  // The parameters of one group of the walker's read: the result, the ten
  // of the state block and the record (zeros when none was read).
  const auto group = [&walker](TMORVATErrorCode Result) {
    const auto integer = [](std::int32_t Value) {
      TBytes bytes(4);
      StoreLE<std::int32_t>(bytes.data(), Value);
      return bytes;
    };
    TBytes word(2), updated(8), bookmark(walker.BookmarkSize());
    StoreLE<std::uint16_t>(word.data(), static_cast<std::uint16_t>(Result));
    StoreLE<double>(updated.data(), walker.LastUpdated());
    walker.GetBookmark(bookmark.data());
    TBytes stored(walker.CurrentRecordBuffer(), walker.CurrentRecordBuffer() + walker.RecordSize());
    if (Result != 0) std::fill(stored.begin(), stored.end(), 0);
    return std::vector<TBytes>{word,
                               integer(walker.RecordNumber()),
                               integer(walker.PhysicalRecordNumber()),
                               integer(walker.RecordCount()),
                               integer(walker.PhysicalRecordsUsed()),
                               integer(walker.LastAutoIncID()),
                               updated,
                               integer(walker.TotalRecordCount()),
                               bookmark,
                               TBytes{static_cast<std::uint8_t>(walker.IsBOF() ? 1 : 0)},
                               TBytes{static_cast<std::uint8_t>(walker.IsEOF() ? 1 : 0)},
                               stored};
  };
  // Read-aheads of Count on both sides, group by group, until the end (the
  // result of the last group): the groups seen.
  const auto readAhead = [&](bool Next, std::int32_t Count, TMORVATErrorCode End,
                             const std::string& Row) {
    std::vector<TMORVATErrorCode> results;
    for (int request = 0; request < 10; ++request) {
      const TReply reply =
          At(session, cursor, Next ? REQUEST_GETNEXTRECORD : REQUEST_GETPRIORRECORD,
             ParamInteger(Count));
      EXPECT_EQ(reply.Code, 0) << Row;
      const std::size_t groups = reply.Params.size() / 12;
      EXPECT_EQ(reply.Params.size(), 12 * groups) << Row;
      if (reply.Code != 0 || groups == 0) break;
      for (std::size_t g = 0; g < groups; ++g) {
        const TMORVATErrorCode result =
            Next ? walker.GetNextRecord(nullptr) : walker.GetPriorRecord(nullptr);
        results.push_back(result);
        const auto first = reply.Params.begin() + static_cast<std::ptrdiff_t>(12 * g);
        EXPECT_EQ(std::vector<TBytes>(first, first + 12), group(result))
            << Row << ", request " << request << ", group " << g;
      }
      // The last group's position is the client's from here on, as a
      // client that read the whole group stands there (the walker too).
      cursor.TakeState(reply, 12 * (groups - 1) + 1);
      if (results.back() == End) break;
    }
    return results;
  };

  ToRecord(session, cursor, 3);
  walker.SetToRecordNumber(3);
  EXPECT_EQ(readAhead(/*Next=*/true, 5, 0, "records 4 to 8"), std::vector<TMORVATErrorCode>(5, 0));

  // Another session adds a record at the end, changes a later one and
  // deletes the record the next group begins with.
  other.InitRecord(record.data());
  other.PutField(1, record.data(), "Ny kunde");
  other.AppendRecord(record.data(), true, true, false, false, false);
  other.SetToRecordNumber(11);
  ASSERT_EQ(other.GetCurrentRecord(record.data(), false), 0);
  ASSERT_EQ(other.GetCurrentRecord(record.data(), true), 0);
  const std::int32_t belob = -1;
  other.PutField(2, record.data(), &belob);
  other.ModifyRecord(record.data(), /*UnlockIt=*/true, false, false);
  other.SetToRecordNumber(9);
  ASSERT_EQ(other.GetCurrentRecord(record.data(), false), 0);
  other.DeleteRecord(record.data(), false);

  // To the end: the 22 records left, then the end with EOF.
  std::vector<TMORVATErrorCode> expected(22, 0);
  expected.push_back(ErrEndOfTable);
  EXPECT_EQ(readAhead(/*Next=*/true, 100, ErrEndOfTable, "records 10 to the end"), expected);
  // Back to the beginning: the 30 records, then the beginning with BOF.
  expected.assign(30, 0);
  expected.push_back(ErrBeginningOfTable);
  EXPECT_EQ(readAhead(/*Next=*/false, 100, ErrBeginningOfTable, "back to the beginning"), expected);
  other.CloseCursor(false);
}

// After a read ahead, a request with a position takes the server cursor
// back to the client's record; in step, the server's own position stands.
TEST_F(CursorDispatchTest, APositionAfterAReadAheadTakesTheServerBackToTheClient) {
  TSession& session = LoggedIn();
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    TBytes Params;
    // The state block's first parameter in the reply.
    std::size_t State;
  };
  TRemoteCursor probe = Open(session);
  const std::int32_t recordSize = ServerCursor(session, probe.Handle).RecordSize();
  const TCase cases[] = {
      {"index name", REQUEST_SETINDEXNAME, ParamString(""), 0},
      {"current record", REQUEST_GETCURRECORD,
       Concat({Param(TBytes(static_cast<std::size_t>(recordSize), 0).data(),
                     static_cast<std::size_t>(recordSize)),
               Boolean(false)}),
       1},
      {"refresh", REQUEST_REFRESH, {}, 0},
  };
  for (const TCase& test : cases) {
    TRemoteCursor cursor = Open(session);
    TMORVATCursor& server = ServerCursor(session, cursor.Handle);
    ToRecord(session, cursor, 3);
    const TReply ahead = At(session, cursor, REQUEST_GETNEXTRECORD, ParamInteger(10));
    ASSERT_EQ(ahead.Params.size(), 120u) << test.Name;
    EXPECT_EQ(server.RecordNumber(), 13) << test.Name;
    EXPECT_FALSE(server.ServerSynched()) << test.Name;
    // The client took the first record read: it stands on record 4.
    cursor.TakeState(ahead, 1);
    const TReply reply = At(session, cursor, test.Code, test.Params);
    ASSERT_EQ(reply.Code, 0) << test.Name;
    EXPECT_EQ(reply.Int(test.State), 4) << test.Name;
    EXPECT_EQ(server.RecordNumber(), 4) << test.Name;
    EXPECT_TRUE(server.ServerSynched()) << test.Name;

    // In step, a client's bookmark that differs leaves the cursor.
    ToRecord(session, cursor, 7);
    TRemoteCursor stale = cursor;
    stale.Bookmark = Bookmark(2);
    EXPECT_EQ(At(session, stale, test.Code, test.Params).Int(test.State), 7) << test.Name;
  }
}

TEST_F(CursorDispatchTest, ToCursorTakesItsSourceOutOfStepAndToBookmarkTakesNoPosition) {
  TSession& session = LoggedIn();
  TRemoteCursor target = Open(session);
  TRemoteCursor source = Open(session);
  ToRecord(session, source, 5);
  const TRemoteCursor sourceAtFive = source;
  // The source's server cursor stands on record 10 and counts as in step.
  ToRecord(session, source, 10);
  ASSERT_TRUE(ServerCursor(session, source.Handle).ServerSynched());
  const TReply moved = At(session, target, REQUEST_SETTOCURSOR,
                          Concat({ParamInteger(source.Handle), sourceAtFive.Position()}));
  ASSERT_EQ(moved.Code, 0);
  EXPECT_EQ(moved.Int(0), 5);
  EXPECT_EQ(ServerCursor(session, source.Handle).RecordNumber(), 5);

  // 340 after a read ahead: no position first, the bookmark alone counts.
  At(session, target, REQUEST_GETNEXTRECORD, ParamInteger(10));
  const TReply found = session.Client->Request(
      REQUEST_SETTOBOOKMARK,
      Concat({ParamInteger(target.Handle), Bytes(Bookmark(20)), Boolean(false), Boolean(false)}));
  ASSERT_EQ(found.Code, 0);
  ASSERT_EQ(found.Params.size(), 11u);
  EXPECT_EQ(found.Params[0], TBytes{1});
  EXPECT_EQ(found.Int(1), 20);
  EXPECT_TRUE(ServerCursor(session, target.Handle).ServerSynched());
}

// ---------------------------------------------------------------------------
// Open

// The first field's definition as the description carries it: every member
// of the stored definition, zeros past each text's length, zeros at the
// expression pointer (481) and in the empty space.
TBytes NavnDefinition() {
  TBytes bytes(768, 0);
  bytes[0] = 1;  // FieldNum
  const auto text = [&](std::size_t At, std::string_view Text) {
    bytes[At] = static_cast<std::uint8_t>(Text.size());
    std::memcpy(bytes.data() + At + 1, Text.data(), Text.size());
  };
  text(2, "Navn");
  text(63, "Kundens navn");
  bytes[164] = 1;   // string
  bytes[166] = 20;  // Length
  bytes[169] = 21;  // DataSize
  bytes[172] = 25;  // Offset: after the record header
  text(378, "Ukendt");
  return bytes;
}

TEST_F(CursorDispatchTest, TheSessionsFirstCursorOnATableGetsTheDescription) {
  TSession& session = LoggedIn();
  const std::int32_t first = Create(session);
  const TReply described = OpenReply(session, first, "Kunder");
  ASSERT_EQ(described.Code, 0);
  // Read-only, marked read-only, data header, password, three fields, index
  // header, index 0, index 31, BLOB header; the state block; the index
  // position.
  const std::vector<std::size_t> head = {1, 1, 512, 0, 768, 768, 768, 512, 768, 768, 512};
  const std::vector<std::size_t> widths = Widths(described);
  ASSERT_EQ(widths.size(), head.size() + 11);
  EXPECT_EQ(std::vector<std::size_t>(widths.begin(), widths.begin() + 11), head);
  EXPECT_EQ(described.Params[0], TBytes{0});  // writable
  EXPECT_EQ(described.Params[4], NavnDefinition());
  // The state block on the first record, the index position 0.
  const TBytes state = Concat({ParamInteger(1), ParamInteger(1), ParamInteger(RecordCount),
                               ParamInteger(RecordCount), ParamInteger(0)});
  TBytes sent;
  for (std::size_t i = 11; i < 16; ++i)
    sent = Concat({sent, Bytes(described.Params[i])});
  EXPECT_EQ(sent, state);
  EXPECT_EQ(described.Params[16].size(), 8u);
  EXPECT_EQ(described.Params[18], Bookmark(1));
  EXPECT_EQ(described.Params[21], TBytes{0});

  // A second cursor of the session on the table: no description.
  const TReply plain = OpenReply(session, Create(session), "Kunder");
  ASSERT_EQ(plain.Code, 0);
  EXPECT_EQ(plain.Params.size(), 11u);
  // Another session's first cursor gets it again.
  TSession& other = LoggedIn();
  EXPECT_EQ(OpenReply(other, Create(other), "Kunder").Params.size(), 22u);
}

// The state block byte for byte: ten parameters of 4, 4, 4, 4, 4, 8, 4,
// the bookmark (5), 1 and 1 bytes, each after its length.
TEST_F(CursorDispatchTest, TheStateBlockByteForByte) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  const double lastUpdated = Local("Kunder").LastUpdated();
  const TReply reply = session.Client->Request(
      REQUEST_SETTORECNO, Concat({ParamInteger(cursor.Handle), ParamInteger(5)}));
  ASSERT_EQ(reply.Code, 0);
  TBytes sent;
  for (const TBytes& param : reply.Params)
    sent = Concat({sent, Bytes(param)});
  TBytes golden = {4, 0, 0, 0, 5,  0, 0, 0,  // record number
                   4, 0, 0, 0, 5,  0, 0, 0,  // physical record number
                   4, 0, 0, 0, 30, 0, 0, 0,  // record count
                   4, 0, 0, 0, 30, 0, 0, 0,  // physical records used
                   4, 0, 0, 0, 0,  0, 0, 0,  // last auto-increment value
                   8, 0, 0, 0};
  TBytes updated(8);
  StoreLE<double>(updated.data(), lastUpdated);
  golden.insert(golden.end(), updated.begin(), updated.end());
  const TBytes tail = {4, 0, 0, 0, 30, 0,    0, 0,     // total record count
                       5, 0, 0, 0, 1,  0x80, 0, 0, 5,  // bookmark of record 5
                       1, 0, 0, 0, 0,                  // BOF
                       1, 0, 0, 0, 0};                 // EOF
  golden.insert(golden.end(), tail.begin(), tail.end());
  EXPECT_EQ(sent, golden);
}

TEST_F(CursorDispatchTest, ReadOnlyUsersAndOldClientsGetWhatTheyMay) {
  TSession& reader = LoggedIn("reader");
  const TReply described = OpenReply(reader, Create(reader), "Kunder");
  ASSERT_EQ(described.Code, 0);
  EXPECT_EQ(described.Params[0], TBytes{1});  // read-only for this user
  EXPECT_EQ(described.Params[3].size(), 0u);  // the password
  // Exclusive opens, table locks and record locks shut writers out.
  EXPECT_EQ(OpenReply(reader, Create(reader), "Kunder", /*Exclusive=*/true).Code, ErrNotAuthorized);
  TRemoteCursor cursor = Open(reader);
  EXPECT_EQ(reader.Client->Request(REQUEST_LOCKTABLE, ParamInteger(cursor.Handle)).Code,
            ErrNotAuthorized);
  const std::int32_t recordSize = ServerCursor(reader, cursor.Handle).RecordSize();
  const TBytes record(static_cast<std::size_t>(recordSize), 0);
  EXPECT_EQ(At(reader, cursor, REQUEST_GETCURRECORD, Concat({Bytes(record), Boolean(true)})).Code,
            ErrNotAuthorized);

  // A 4.15 client: no password between the data header and the fields.
  TSession& old = LoggedIn("alice", 41500);
  const TReply oldReply = OpenReply(old, Create(old), "Kunder");
  ASSERT_EQ(oldReply.Code, 0);
  EXPECT_EQ(oldReply.Params.size(), 21u);
  EXPECT_EQ(oldReply.Params[3], NavnDefinition());
}

// Rights the administrator changes while a session is connected hold from
// its next request on, taken away or given back, on each of two databases
// whose cursors the session's requests take turns with.
TEST_F(CursorDispatchTest, RightsChangedBetweenRequestsHoldFromTheNextRequest) {
  TMORVATDatabaseManager* annen = FLocal->OpenDatabase("Annen", File("annen"), false, false);
  MakeTable(*annen, "Poster", {mtest::FieldDef("Navn", dtString, 20)}, 3);
  TSession& session = LoggedIn();
  TRemoteCursor kunder = Open(session);
  const TReply openedAnnen =
      session.Client->Request(REQUEST_OPENDATADIR, Concat({ParamString("annen"), Boolean(false)}));
  ASSERT_EQ(openedAnnen.Code, 0);
  const std::int32_t testdb = std::exchange(session.Database, openedAnnen.Int(0));
  TRemoteCursor poster = Open(session, "Poster");
  session.Database = testdb;

  // The record read (230), and with Lock read again with that copy and
  // locked, as an edit begins: the result of the last request.
  const auto read = [&](TRemoteCursor& Cursor, bool Lock) {
    const TBytes none(static_cast<std::size_t>(ServerCursor(session, Cursor.Handle).RecordSize()),
                      0);
    const TReply plain =
        At(session, Cursor, REQUEST_GETCURRECORD, Concat({Bytes(none), Boolean(false)}));
    if (!Lock || plain.Code != 0) return plain.Code;
    return At(session, Cursor, REQUEST_GETCURRECORD,
              Concat({Bytes(plain.Params.back()), Boolean(true)}))
        .Code;
  };
  constexpr std::uint16_t Refused = ErrNotAuthorized;
  struct TRow {
    const char* Change;
    std::function<bool()> Apply;
    // testdb read, testdb locked, annen read, annen locked.
    std::array<std::uint16_t, 4> Codes;
  };
  const std::vector<TRow> rows = {
      {"as made", [] { return true; }, {0, 0, 0, 0}},
      {"testdb read only",
       [&] { return Config().ModifyDatabaseUser("testdb", "alice", ConfigRightRead); },
       {0, Refused, 0, 0}},
      {"testdb none",
       [&] { return Config().ModifyDatabaseUser("testdb", "alice", 0); },
       {Refused, Refused, 0, 0}},
      {"annen read only",
       [&] { return Config().ModifyDatabaseUser("annen", "alice", ConfigRightRead); },
       {Refused, Refused, 0, Refused}},
      {"both given back",
       [&] {
         return Config().ModifyDatabaseUser("testdb", "alice", AllDatabaseRights) &&
                Config().ModifyDatabaseUser("annen", "alice", AllDatabaseRights);
       },
       {0, 0, 0, 0}},
  };
  for (const TRow& row : rows) {
    ASSERT_TRUE(row.Apply()) << row.Change;
    // The databases take turns, and the first request after a change goes
    // to the database of the last request before it.
    EXPECT_EQ(read(kunder, false), row.Codes[0]) << row.Change;
    EXPECT_EQ(read(poster, false), row.Codes[2]) << row.Change;
    EXPECT_EQ(read(kunder, true), row.Codes[1]) << row.Change;
    EXPECT_EQ(read(poster, true), row.Codes[3]) << row.Change;
    EXPECT_EQ(read(poster, false), row.Codes[2]) << row.Change;
    EXPECT_EQ(read(kunder, false), row.Codes[0]) << row.Change;
  }
}

// ---------------------------------------------------------------------------
// Records, locks and BLOBs

TEST_F(CursorDispatchTest, ASecondSessionEditingALockedRecordGetsTheLockError) {
  TSession& first = LoggedIn();
  TSession& second = LoggedIn();
  TRemoteCursor mine = Open(first);
  TRemoteCursor theirs = Open(second);
  ToRecord(first, mine, 5);
  ToRecord(second, theirs, 5);
  Current(first, mine, /*Lock=*/true);
  const TBytes record = Current(second, theirs);
  const TReply refused =
      At(second, theirs, REQUEST_GETCURRECORD, Concat({Bytes(record), Boolean(true)}));
  ASSERT_EQ(refused.Code, ErrRecordLock);
  ASSERT_GE(refused.Params.size(), 8u);
  EXPECT_EQ(refused.Text(2), "Kunder");
  TMORVATErrorNames names;
  names.TableName = refused.Text(2);
  EXPECT_EQ(FormatEngineErrorText(ErrRecordLock, names, 0),
            "Cannot lock record in the table 'Kunder'");
  // The second session cannot let go of the first's lock.
  EXPECT_EQ(At(second, theirs, REQUEST_UNLOCKRECORD, ParamInteger(5)).Code, ErrTableUnlock);
  EXPECT_EQ(At(second, theirs, REQUEST_GETCURRECORD, Concat({Bytes(record), Boolean(true)})).Code,
            ErrRecordLock);
  // Once the first lets go, the second may lock it.
  EXPECT_EQ(first.Client->Request(REQUEST_CANCELRECORD, ParamInteger(mine.Handle)).Code, 0);
  EXPECT_EQ(At(second, theirs, REQUEST_GETCURRECORD, Concat({Bytes(record), Boolean(true)})).Code,
            0);
}

class CursorDispatchBlobTest : public CursorDispatchTest {
 protected:
  // 640 on field 3 of the record: the reply.
  static TReply OpenBlob(TSession& Session, const TRemoteCursor& Cursor, const TBytes& Record,
                         std::uint8_t Mode) {
    return Session.Client->Request(REQUEST_OPENBLOB,
                                   Concat({ParamInteger(Cursor.Handle), ParamWord(3), Bytes(Record),
                                           ParamByte(Mode), Boolean(false), Boolean(false)}));
  }
  // The BLOB buffer handle that the record's memo holds, negated.
  static std::int32_t BufferIn(const TBytes& Record) {
    return -LoadLE<std::int32_t>(Record.data() + NoteOffset + 1);
  }
  // The record BLOB values of a post: one value for the buffer.
  static TBytes OneValue(std::int32_t Buffer, const std::string& Value) {
    return Concat({ParamInteger(1), ParamInteger(Buffer), Boolean(false),
                   ParamInteger(static_cast<std::int32_t>(Value.size())),
                   Value.empty() ? TBytes{} : ParamString(Value)});
  }
  // The memo of the record as stored, read by a cursor of its own.
  std::string StoredMemo(std::int32_t RecordNumber) {
    TMORVATCursor local(*FDatabase);
    local.SetTableName("Kunder");
    local.OpenCursor();
    local.SetToRecordNumber(RecordNumber);
    std::vector<std::uint8_t> record(local.CurrentRecordBuffer(),
                                     local.CurrentRecordBuffer() + local.RecordSize());
    const std::int32_t size = local.OpenBlob(3, record.data(), BlobOpenRead);
    std::string value(static_cast<std::size_t>(size), '\0');
    if (size > 0) local.GetBlob(3, record.data(), 0, value.data(), size);
    local.FreeBlob(3, record.data());
    return value;
  }
};

TEST_F(CursorDispatchBlobTest, AnOpenBringsTheRecordAndTheValueAFreedBufferIsGone) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  ToRecord(session, cursor, 6);
  const TBytes record = Current(session, cursor);
  const TReply opened = OpenBlob(session, cursor, record, BlobOpenRead);
  ASSERT_EQ(opened.Code, 0);
  ASSERT_EQ(opened.Params.size(), 3u);
  EXPECT_EQ(opened.Params[0].size(), record.size());
  EXPECT_GT(BufferIn(opened.Params[0]), 0);
  EXPECT_EQ(opened.Int(1), 6);
  EXPECT_EQ(opened.Text(2), "memo 6");

  // Freed one by one (650) or all at once (660), a buffer that a post names
  // is unknown.
  struct TCase {
    const char* Name;
    std::function<TReply(const TBytes& Opened)> Free;
  };
  const TCase cases[] = {
      {"free",
       [&](const TBytes& Opened) {
         return session.Client->Request(
             REQUEST_FREEBLOB, Concat({ParamInteger(cursor.Handle), ParamWord(3), Bytes(Opened),
                                       Boolean(false), Boolean(false)}));
       }},
      {"free all",
       [&](const TBytes&) {
         return session.Client->Request(REQUEST_FREEALLBLOBS,
                                        Concat({ParamInteger(cursor.Handle), Boolean(true)}));
       }},
  };
  for (const TCase& test : cases) {
    const TReply writable = OpenBlob(session, cursor, record, BlobOpenWrite);
    ASSERT_EQ(writable.Code, 0) << test.Name;
    const std::int32_t buffer = BufferIn(writable.Params[0]);
    EXPECT_EQ(test.Free(writable.Params[0]).Code, 0) << test.Name;
    const TReply post =
        At(session, cursor, REQUEST_APPENDRECORD,
           Concat({Bytes(writable.Params[0]), Boolean(false), OneValue(buffer, "ny")}));
    EXPECT_EQ(post.Code, ErrInvalidBlobHandle) << test.Name;
    EXPECT_EQ(StoredCount(), RecordCount) << test.Name;
  }
}

// 240 brings the record and then, for every BLOB buffer of the cursor in
// handle order, its size and bytes: a buffer the client opened before, then
// the clone's own copy, which the cloned record's memo names.
TEST_F(CursorDispatchBlobTest, ACloneBringsTheBlobBuffersBlock) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  ToRecord(session, cursor, 3);
  const TReply opened = OpenBlob(session, cursor, Current(session, cursor), BlobOpenRead);
  ASSERT_EQ(opened.Code, 0);
  const std::int32_t first = BufferIn(opened.Params[0]);
  ToRecord(session, cursor, 6);
  const TReply clone = session.Client->Request(
      REQUEST_CLONECURRECORD, Concat({ParamInteger(cursor.Handle), cursor.Position()}));
  ASSERT_EQ(clone.Code, 0);
  ASSERT_EQ(clone.Params.size(), 12u + 4u);
  EXPECT_EQ(clone.Word(0), 0);
  EXPECT_EQ(clone.Int(1), 6);
  EXPECT_EQ(clone.Params[8], Bookmark(6));
  EXPECT_GT(BufferIn(clone.Params[11]), first);
  TBytes block;
  for (std::size_t i = 12; i < clone.Params.size(); ++i)
    block = Concat({block, Bytes(clone.Params[i])});
  const TBytes golden = {4, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 'm', 'e', 'm', 'o', ' ', '3',
                         4, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 'm', 'e', 'm', 'o', ' ', '6'};
  EXPECT_EQ(block, golden);
}

// A clone appended as it came (its memo naming the server's copy, no value
// sent), or with a value for the copy, is stored with a chain of its own:
// the source's is never shared. Each look at the table is a cursor of its
// own, which sees the server's appends at once.
TEST_F(CursorDispatchBlobTest, AnAppendedCloneGetsAChainOfItsOwn) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  ToRecord(session, cursor, 6);
  const TReply clone = session.Client->Request(
      REQUEST_CLONECURRECORD, Concat({ParamInteger(cursor.Handle), cursor.Position()}));
  ASSERT_EQ(clone.Code, 0);
  const TReply appended = At(session, cursor, REQUEST_APPENDRECORD,
                             Concat({Bytes(clone.Params[11]), Boolean(false), ParamInteger(0)}));
  ASSERT_EQ(appended.Code, 0);
  const auto chain = [&](std::int32_t RecordNumber) {
    TMORVATCursor local(*FDatabase);
    local.SetTableName("Kunder");
    local.OpenCursor();
    local.SetToRecordNumber(RecordNumber);
    return LoadLE<std::int32_t>(local.CurrentRecordBuffer() + NoteOffset + 1);
  };
  EXPECT_NE(chain(RecordCount + 1), chain(6));
  EXPECT_EQ(StoredMemo(RecordCount + 1), "memo 6");
  // A value posted through a clone's copy goes to a chain of its own too.
  const TReply again = session.Client->Request(
      REQUEST_CLONECURRECORD, Concat({ParamInteger(cursor.Handle), cursor.Position()}));
  ASSERT_EQ(again.Code, 0);
  const TReply withValue = At(session, cursor, REQUEST_APPENDRECORD,
                              Concat({Bytes(again.Params[11]), Boolean(false),
                                      OneValue(BufferIn(again.Params[11]), "ny")}));
  EXPECT_EQ(withValue.Code, 0);
  EXPECT_NE(chain(RecordCount + 2), chain(6));
  EXPECT_NE(chain(RecordCount + 2), chain(RecordCount + 1));
  EXPECT_EQ(StoredMemo(RecordCount + 2), "ny");
  EXPECT_EQ(StoredMemo(6), "memo 6");
  EXPECT_EQ(StoredMemo(RecordCount + 1), "memo 6");
}

// A posted value is taken over whole; a value of size 0 leaves the field
// blank; a modify without a value keeps the stored record's chain.
TEST_F(CursorDispatchBlobTest, PostedValuesAreStoredAsSent) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  TMORVATCursor& server = ServerCursor(session, cursor.Handle);
  TBytes record(static_cast<std::size_t>(server.RecordSize()), 0);
  server.InitRecord(record.data());
  std::string memo(300000, ' ');
  for (std::size_t i = 0; i < memo.size(); ++i)
    memo[i] = static_cast<char>('a' + i % 26);
  const TReply opened = OpenBlob(session, cursor, record, BlobOpenWrite);
  ASSERT_EQ(opened.Code, 0);
  ASSERT_EQ(At(session, cursor, REQUEST_APPENDRECORD,
               Concat({Bytes(opened.Params[0]), Boolean(false),
                       OneValue(BufferIn(opened.Params[0]), memo)}))
                .Code,
            0);
  ASSERT_EQ(server.RecordCount(), RecordCount + 1);
  const std::string stored = StoredMemo(RecordCount + 1);
  EXPECT_EQ(stored.size(), memo.size());
  EXPECT_TRUE(stored == memo);

  const TReply empty = OpenBlob(session, cursor, record, BlobOpenWrite);
  ASSERT_EQ(
      At(session, cursor, REQUEST_APPENDRECORD,
         Concat({Bytes(empty.Params[0]), Boolean(false), OneValue(BufferIn(empty.Params[0]), "")}))
          .Code,
      0);
  ToRecord(session, cursor, RecordCount + 2);
  EXPECT_EQ(Current(session, cursor).at(NoteOffset), 0);

  // The client's copy of record 9 names record 6's chain; the modify sends
  // no value for it.
  ToRecord(session, cursor, 6);
  const TBytes sixth = Current(session, cursor);
  ToRecord(session, cursor, 9);
  TBytes ninth = Current(session, cursor, /*Lock=*/true);
  std::memcpy(ninth.data() + NoteOffset, sixth.data() + NoteOffset, 9);
  ASSERT_EQ(At(session, cursor, REQUEST_MODIFYRECORD,
               Concat({Bytes(ninth), Boolean(true), Boolean(false), ParamInteger(0)}))
                .Code,
            0);
  EXPECT_EQ(StoredMemo(9), "memo 9");
  EXPECT_EQ(StoredMemo(6), "memo 6");
}

// A client's copy of a record whose memo names another record's chain,
// opened for writing (640) and posted with a value (270, 280): the value
// goes to the posted record's own chain; the other record keeps its value.
TEST_F(CursorDispatchBlobTest, AValuePostedThroughABufferOfAnotherRecordsChainStaysWithItsRecord) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::int32_t Record;  // the record posted
    std::int32_t Other;   // the record whose chain the copy names
  };
  const TCase cases[] = {{"modify", REQUEST_MODIFYRECORD, 9, 6},
                         {"append", REQUEST_APPENDRECORD, RecordCount + 1, 3}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ToRecord(session, cursor, test.Other);
    const TBytes other = Current(session, cursor);
    TBytes copy(other.size(), 0);
    if (test.Code == REQUEST_MODIFYRECORD) {
      ToRecord(session, cursor, test.Record);
      copy = Current(session, cursor, /*Lock=*/true);
    }
    std::memcpy(copy.data() + NoteOffset, other.data() + NoteOffset, 9);
    const TReply opened = OpenBlob(session, cursor, copy, BlobOpenWrite);
    ASSERT_EQ(opened.Code, 0);
    const TBytes modify = test.Code == REQUEST_MODIFYRECORD ? Concat({Boolean(true)}) : TBytes{};
    const TReply posted = At(session, cursor, test.Code,
                             Concat({Bytes(opened.Params[0]), modify, Boolean(false),
                                     OneValue(BufferIn(opened.Params[0]), "ny")}));
    ASSERT_EQ(posted.Code, 0);
    EXPECT_EQ(StoredMemo(test.Record), "ny");
    EXPECT_EQ(StoredMemo(test.Other), "memo " + std::to_string(test.Other));
  }
}

TEST_F(CursorDispatchBlobTest, AValueWhoseReplyWouldPassTheFrameCapIsRefused) {
  Manager().SetFrameCap(64 * 1024);
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  {
    TMORVATCursor& local = Local("Kunder");
    local.SetToRecordNumber(3);
    std::vector<std::uint8_t> record(local.CurrentRecordBuffer(),
                                     local.CurrentRecordBuffer() + local.RecordSize());
    local.GetCurrentRecord(record.data(), true);
    const std::string big(100000, 'x');
    local.OpenBlob(3, record.data(), BlobOpenWrite);
    local.TruncateBlob(3, record.data(), 0);
    local.PutBlob(3, record.data(), 0, big.data(), static_cast<std::int32_t>(big.size()));
    local.ModifyRecord(record.data(), true, false, false);
  }
  ToRecord(session, cursor, 3);
  const TBytes record = Current(session, cursor);
  EXPECT_EQ(OpenBlob(session, cursor, record, BlobOpenRead).Code, ErrLoadStream);
  // The buffer the refused open made is gone again; a smaller value passes.
  EXPECT_EQ(ServerCursor(session, cursor.Handle).Blobs().BlobBuffers().FindObject(1), nullptr);
  // A clone, which brings the value with the record, likewise.
  const TReply clone = session.Client->Request(
      REQUEST_CLONECURRECORD, Concat({ParamInteger(cursor.Handle), cursor.Position()}));
  EXPECT_EQ(clone.Code, ErrLoadStream);
  EXPECT_EQ(ServerCursor(session, cursor.Handle).Blobs().BlobBuffers().FindObject(1), nullptr);
  ToRecord(session, cursor, 6);
  const TBytes sixth = Current(session, cursor);
  EXPECT_EQ(OpenBlob(session, cursor, sixth, BlobOpenRead).Text(2), "memo 6");

  // A post whose request passes the cap is a bad frame: the connection
  // closes, nothing is stored, and the server serves others.
  TSession& poster = LoggedIn();
  TRemoteCursor posting = Open(poster);
  const TReply writable = OpenBlob(poster, posting, sixth, BlobOpenWrite);
  ASSERT_EQ(writable.Code, 0);
  poster.Client->Send(
      REQUEST_APPENDRECORD,
      Concat({ParamInteger(posting.Handle), posting.Position(), Bytes(writable.Params[0]),
              Boolean(false), OneValue(BufferIn(writable.Params[0]), std::string(100000, 'y'))}));
  EXPECT_TRUE(poster.Client->Raw().WaitClosed(10000));
  EXPECT_EQ(StoredCount(), RecordCount);
  ExpectAGoodClientServed("after a post past the cap");
}

// ---------------------------------------------------------------------------
// Record blocks

TEST_F(CursorDispatchTest, ABlockOfAHundredOnThirtyRecordsCarriesThirty) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  const TReply block = session.Client->Request(
      REQUEST_READFIRSTRECORDBLOCK, Concat({ParamInteger(cursor.Handle), ParamInteger(100)}));
  ASSERT_EQ(block.Code, 0);
  ASSERT_EQ(block.Params.size(), 14u);
  EXPECT_EQ(block.Word(0), ErrEndOfTable);
  EXPECT_EQ(block.Int(11), RecordCount);
  TMORVATCursor& local = Local("Kunder");
  TBytes records(static_cast<std::size_t>(100 * local.RecordSize()));
  TBytes bookmarks(static_cast<std::size_t>(100 * local.BookmarkSize()));
  std::int32_t count = 100;
  local.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
  ASSERT_EQ(count, RecordCount);
  records.resize(static_cast<std::size_t>(count * local.RecordSize()));
  bookmarks.resize(static_cast<std::size_t>(count * local.BookmarkSize()));
  EXPECT_EQ(block.Params[12], records);
  EXPECT_EQ(block.Params[13], bookmarks);
  EXPECT_EQ(TBytes(bookmarks.begin() + 5 * 29, bookmarks.end()), Bookmark(30));
}

// Under a small frame cap a reply carries what fits: fewer read-ahead groups,
// a block of fewer records with result 0 ("more follow"); a client that goes
// on from there reads every record once.
// Blocks read either way, short and whole, in steps that go on from where
// the last one left the cursor: a server cursor's replies carry what a local
// cursor on the table reads, the short ones only the records read.
TEST_F(CursorDispatchTest, BlocksReadEitherWayCarryWhatALocalCursorReads) {
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  TMORVATCursor& local = Local("Kunder");
  const auto recordSize = static_cast<std::size_t>(local.RecordSize());
  const std::size_t bookmarkSize = local.BookmarkSize();
  struct TStep {
    std::uint16_t Code;
    std::int32_t Count;
    std::int32_t Read;
  };
  const TStep steps[] = {
      {REQUEST_READLASTRECORDBLOCK, 7, 7},    {REQUEST_READPRIORRECORDBLOCK, 20, 20},
      {REQUEST_READPRIORRECORDBLOCK, 7, 3},   {REQUEST_READFIRSTRECORDBLOCK, 7, 7},
      {REQUEST_READNEXTRECORDBLOCK, 100, 23}, {REQUEST_READLASTRECORDBLOCK, 100, RecordCount},
      {REQUEST_READFIRSTRECORDBLOCK, 0, 0}};
  for (const TStep& step : steps) {
    const std::string row = std::to_string(step.Code) + " for " + std::to_string(step.Count);
    TBytes records(static_cast<std::size_t>(step.Count) * recordSize);
    TBytes bookmarks(static_cast<std::size_t>(step.Count) * bookmarkSize);
    std::int32_t count = step.Count;
    TMORVATErrorCode result = 0;
    switch (step.Code) {
      case REQUEST_READFIRSTRECORDBLOCK:
        result = local.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
        break;
      case REQUEST_READNEXTRECORDBLOCK:
        result = local.ReadNextRecordBlock(count, records.data(), bookmarks.data());
        break;
      case REQUEST_READPRIORRECORDBLOCK:
        result = local.ReadPriorRecordBlock(count, records.data(), bookmarks.data());
        break;
      default:
        result = local.ReadLastRecordBlock(count, records.data(), bookmarks.data());
        break;
    }
    ASSERT_EQ(count, step.Read) << row;
    records.resize(static_cast<std::size_t>(count) * recordSize);
    bookmarks.resize(static_cast<std::size_t>(count) * bookmarkSize);
    const TReply block = session.Client->Request(
        step.Code, Concat({ParamInteger(cursor.Handle), ParamInteger(step.Count)}));
    ASSERT_EQ(block.Code, 0) << row;
    ASSERT_EQ(block.Params.size(), 14u) << row;
    EXPECT_EQ(block.Word(0), result) << row;
    EXPECT_EQ(block.Int(11), step.Read) << row;
    EXPECT_EQ(block.Params[12], records) << row;
    EXPECT_EQ(block.Params[13], bookmarks) << row;
  }
}

TEST_F(CursorDispatchTest, RepliesCutToTheFrameCapLeaveTheRestForTheNextRequest) {
  MakeTable(*FDatabase, "Brede", {mtest::FieldDef("Tekst", dtString, 500)}, RecordCount,
            [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              const std::string text(static_cast<std::size_t>(400 + N),
                                     static_cast<char>('A' + N % 26));
              Cursor.PutField(1, Record, text.c_str());
            });
  // Records of 527 bytes: some 15 to a block, 13 to a read ahead.
  Manager().SetFrameCap(8192);
  TSession& session = LoggedIn();
  TMORVATCursor& local = Local("Brede");
  const std::size_t recordSize = static_cast<std::size_t>(local.RecordSize());
  TBytes all(static_cast<std::size_t>(RecordCount) * recordSize);
  TBytes bookmarks(static_cast<std::size_t>(RecordCount) * local.BookmarkSize());
  std::int32_t count = RecordCount;
  local.ReadFirstRecordBlock(count, all.data(), bookmarks.data());
  ASSERT_EQ(count, RecordCount);

  TRemoteCursor blocks = Open(session, "Brede");
  TBytes read;
  std::vector<std::int32_t> sizes;
  for (std::uint16_t code = REQUEST_READFIRSTRECORDBLOCK;; code = REQUEST_READNEXTRECORDBLOCK) {
    const TReply block =
        session.Client->Request(code, Concat({ParamInteger(blocks.Handle), ParamInteger(100)}));
    ASSERT_EQ(block.Code, 0);
    ASSERT_EQ(block.Params.size(), 14u);
    sizes.push_back(block.Int(11));
    ASSERT_EQ(block.Params[12].size(), static_cast<std::size_t>(block.Int(11)) * recordSize);
    read.insert(read.end(), block.Params[12].begin(), block.Params[12].end());
    if (block.Word(0) != 0) break;
    ASSERT_LT(block.Int(11), 100);
    ASSERT_LE(sizes.size(), 5u);
  }
  EXPECT_GT(sizes.size(), 2u);
  EXPECT_TRUE(read == all);

  TRemoteCursor ahead = Open(session, "Brede");
  read.clear();
  std::vector<std::size_t> groups;
  for (bool more = true; more;) {
    const TReply reply = At(session, ahead, REQUEST_GETNEXTRECORD, ParamInteger(100));
    ASSERT_EQ(reply.Code, 0);
    ASSERT_EQ(reply.Params.size() % 12, 0u);
    groups.push_back(reply.Params.size() / 12);
    ASSERT_LE(groups.size(), 5u);
    for (std::size_t g = 0; g < reply.Params.size(); g += 12) {
      if (reply.Word(g) != 0) {
        EXPECT_EQ(reply.Word(g), ErrEndOfTable);
        EXPECT_EQ(g + 12, reply.Params.size());
        more = false;
        break;
      }
      read.insert(read.end(), reply.Params[g + 11].begin(), reply.Params[g + 11].end());
      // The client takes the records one by one: its position is the last.
      ahead.TakeState(reply, g + 1);
    }
  }
  EXPECT_GT(groups.size(), 2u);
  EXPECT_LT(groups.front(), static_cast<std::size_t>(RecordCount));
  EXPECT_TRUE(read == all);
}

// The block writes, refresh and delete on the server's table equal the same
// block operations of a local cursor on a copy of the table.
TEST_F(CursorDispatchTest, BlockOperationsEqualTheLocalOnesOnACopy) {
  MakeKunder("Kopi");
  TSession& session = LoggedIn();
  TRemoteCursor cursor = Open(session);
  TMORVATCursor& copy = Local("Kopi");
  const std::size_t recordSize = static_cast<std::size_t>(copy.RecordSize());
  const std::size_t bookmarkSize = copy.BookmarkSize();

  // The field values: Navn, Belob and an empty memo entry, then the memo's
  // bytes as a value of its own.
  const auto values = [&](std::string_view Navn, std::int32_t Belob, std::string_view Memo) {
    TBytes navn(21, 0);
    std::memcpy(navn.data(), Navn.data(), Navn.size());
    TBytes entry(9, 0);
    entry[0] = Memo.empty() ? 0 : 1;
    StoreLE<std::int32_t>(entry.data() + 1, static_cast<std::int32_t>(Memo.size()));
    TBytes memo(Memo.begin(), Memo.end());
    TBytes field1 = Concat({{1}, navn});
    TBytes field2(5, 1);
    StoreLE<std::int32_t>(field2.data() + 1, Belob);
    return std::make_pair(Concat({field1, field2, entry}), memo);
  };
  struct TStep {
    const char* Name;
    std::uint16_t Code;
    std::string Navn;
    std::int32_t Belob;
    std::string Memo;
    std::int32_t Record;  // updated record; 0 for an add
  };
  const TStep steps[] = {{"add", REQUEST_ADDRECORDBLOCK, "Ny kunde", 777, "en note", 0},
                         {"update", REQUEST_UPDATERECORDBLOCK, "Rettet", 5, "", 4}};
  for (const TStep& step : steps) {
    const auto [params, memo] = values(step.Navn, step.Belob, step.Memo);
    TBytes localRecord(recordSize, 0);
    TBytes localBookmark(bookmarkSize, 0);
    TBytes remoteRecord(recordSize, 0);
    TBytes bookmark(bookmarkSize, 0);
    if (step.Record != 0) {
      copy.SetToRecordNumber(step.Record);
      copy.GetCurrentRecord(localRecord.data(), false);
      remoteRecord = localRecord;
      localBookmark = Bookmark(step.Record);
      bookmark = Bookmark(step.Record);
    }
    const std::span<const std::uint8_t> blob(memo);
    const TMORVATCursor::TBlockParams blockParams{params, std::span(&blob, 1)};
    std::int32_t count = 0;
    if (step.Code == REQUEST_ADDRECORDBLOCK)
      copy.AddRecordBlock(count, blockParams, localRecord.data(), localBookmark.data());
    else
      copy.UpdateRecordBlock(count, blockParams, localRecord.data(), localBookmark.data());
    ASSERT_EQ(count, 1) << step.Name;

    TBytes request = Concat({ParamInteger(cursor.Handle), Bytes(remoteRecord), Bytes(bookmark)});
    request = Concat({request, Param(params.data(), 22), Param(params.data() + 22, 5),
                      Param(params.data() + 27, 9), Bytes(memo)});
    const TReply reply = session.Client->Request(step.Code, request);
    ASSERT_EQ(reply.Code, 0) << step.Name;
    ASSERT_EQ(reply.Params.size(), 13u) << step.Name;
    EXPECT_EQ(reply.Int(10), 1) << step.Name;
    EXPECT_EQ(reply.Params[11], localRecord) << step.Name;
    EXPECT_EQ(reply.Params[12], localBookmark) << step.Name;
  }

  // Refresh and delete of records 2 and 3 as the client holds them.
  TBytes records, bookmarks;
  for (const std::int32_t n : {2, 3}) {
    copy.SetToRecordNumber(n);
    records.insert(records.end(), copy.CurrentRecordBuffer(),
                   copy.CurrentRecordBuffer() + recordSize);
    const TBytes key = Bookmark(n);
    bookmarks.insert(bookmarks.end(), key.begin(), key.end());
  }
  TBytes localRecords = records, localBookmarks = bookmarks;
  copy.RefreshRecordBlock(2, localRecords.data(), localBookmarks.data());
  const TReply refreshed = session.Client->Request(
      REQUEST_REFRESHRECORDBLOCK,
      Concat({ParamInteger(cursor.Handle), ParamInteger(2), Bytes(records), Bytes(bookmarks)}));
  ASSERT_EQ(refreshed.Code, 0);
  ASSERT_EQ(refreshed.Params.size(), 12u);
  EXPECT_EQ(refreshed.Params[10], localRecords);
  EXPECT_EQ(refreshed.Params[11], localBookmarks);

  localRecords = records;
  localBookmarks = bookmarks;
  std::int32_t deleted = 0;
  copy.DeleteRecordBlock(2, deleted, localRecords.data(), localBookmarks.data());
  const TReply gone = session.Client->Request(
      REQUEST_DELETERECORDBLOCK,
      Concat({ParamInteger(cursor.Handle), ParamInteger(2), Bytes(records), Bytes(bookmarks)}));
  ASSERT_EQ(gone.Code, 0);
  ASSERT_EQ(gone.Params.size(), 12u);
  EXPECT_EQ(gone.Int(10), deleted);
  EXPECT_EQ(gone.Params[11], localRecords);

  // The two tables hold the same records, hashes included.
  TMORVATCursor& kunder = Local("Kunder");
  ASSERT_EQ(kunder.RecordCount(), copy.RecordCount());
  for (std::int32_t n = 1; n <= copy.RecordCount(); ++n) {
    kunder.SetToRecordNumber(n);
    copy.SetToRecordNumber(n);
    EXPECT_EQ(TBytes(kunder.CurrentRecordBuffer(), kunder.CurrentRecordBuffer() + recordSize),
              TBytes(copy.CurrentRecordBuffer(), copy.CurrentRecordBuffer() + recordSize))
        << n;
  }
}

// ---------------------------------------------------------------------------
// The data header and table existence, and table names with paths

TEST_F(CursorDispatchTest, TableNamesStayInTheRequestsDatabase) {
  // A table of the same name's neighbour outside the database's folder.
  {
    TMORVATSessionManager outside(Engine());
    MakeTable(*outside.OpenDatabase("Ude", Dir(), false, false), "Ude",
              {mtest::FieldDef("X", dtInteger)}, 0);
  }
  ASSERT_TRUE(fs::exists(Dir() + "/Ude.dat"));
  TSession& session = LoggedIn();
  for (const char* name : {"../Kunder", "Kunder.dat", "/etc/Kunder", "..\\..\\Kunder.DAT"}) {
    const std::int32_t handle = Create(session);
    const TReply opened = OpenReply(session, handle, name);
    ASSERT_EQ(opened.Code, 0) << name;
    EXPECT_EQ(ServerCursor(session, handle).TableName(), "Kunder") << name;
    EXPECT_EQ(ServerCursor(session, handle).RecordCount(), RecordCount) << name;

    const TReply described = session.Client->Request(
        REQUEST_GETDATAHEADER, Concat({ParamInteger(Create(session)), ParamString(name)}));
    ASSERT_EQ(described.Code, 0) << name;
    ASSERT_EQ(described.Params.size(), 2u) << name;
    // The header on disk as a closed local cursor reads it.
    TMORVATCursor local(*FDatabase);
    local.SetTableName("Kunder");
    TMORVATDataHeader header;
    std::string password;
    local.GetDataHeader(header, password);
    std::array<std::uint8_t, DataHeaderSize> headerBytes{};
    header.Store(headerBytes);
    EXPECT_EQ(described.Params[0], TBytes(headerBytes.begin(), headerBytes.end())) << name;
    EXPECT_EQ(described.Text(1), "") << name;

    const TReply exists = session.Client->Request(
        REQUEST_TABLEEXISTS, Concat({ParamInteger(session.Database), ParamString(name)}));
    ASSERT_EQ(exists.Code, 0) << name;
    EXPECT_EQ(exists.Params, std::vector<TBytes>{TBytes{1}}) << name;
  }
  // The table beside the folder is out of reach.
  for (const char* name : {"../Ude", "..\\Ude"}) {
    const TReply ude = session.Client->Request(
        REQUEST_TABLEEXISTS, Concat({ParamInteger(session.Database), ParamString(name)}));
    ASSERT_EQ(ude.Code, 0) << name;
    EXPECT_EQ(ude.Params, std::vector<TBytes>{TBytes{0}}) << name;
  }
  EXPECT_NE(OpenReply(session, Create(session), "../Ude").Code, 0);
  EXPECT_NE(session.Client
                ->Request(REQUEST_GETDATAHEADER,
                          Concat({ParamInteger(Create(session)), ParamString("../Ude")}))
                .Code,
            0);
  // 440 reads the table and needs the right to read it.
  ASSERT_TRUE(Config().ModifyDatabaseUser("testdb", "alice", WriteRights));
  EXPECT_EQ(session.Client
                ->Request(REQUEST_GETDATAHEADER,
                          Concat({ParamInteger(Create(session)), ParamString("Kunder")}))
                .Code,
            ErrNotAuthorized);
}

// ---------------------------------------------------------------------------
// Hostile requests

// Requests that a hostile or broken client may send, each refused with its
// code before the cursor or the table changes (or, for counts past what a
// reply holds, served cut); after each a good client is served.
TEST_F(CursorDispatchBlobTest, HostileRequestsAreRefusedAndTheServerGoesOn) {
  TSession& alice = LoggedIn();
  TSession& reader = LoggedIn("reader");
  TSession& other = LoggedIn();
  TRemoteCursor mine = Open(alice);
  TRemoteCursor readers = Open(reader);
  // Handles that only the other session has: its fourth cursor, its second
  // database.
  for (int i = 0; i < 3; ++i)
    Create(other);
  const TRemoteCursor foreign = Open(other);
  ASSERT_EQ(foreign.Handle, 4);
  const TReply second =
      other.Client->Request(REQUEST_OPENDATADIR, Concat({ParamString("annen"), Boolean(false)}));
  ASSERT_EQ(second.Code, 0);
  const std::int32_t foreignDatabase = second.Int(0);
  ASSERT_NE(foreignDatabase, alice.Database);
  const std::int32_t resultSet = Create(alice);
  ServerCursor(alice, resultSet).SetResultSet(true);
  TMORVATCursor& server = ServerCursor(alice, mine.Handle);
  const std::size_t recordSize = static_cast<std::size_t>(server.RecordSize());
  const TBytes record(recordSize, 0);
  const TBytes shortRecord(recordSize - 1, 0);
  const TBytes longRecord(recordSize + 1, 0);
  // A BLOB buffer of the cursor, open for writing.
  const TReply opened = OpenBlob(alice, mine, record, BlobOpenWrite);
  ASSERT_EQ(opened.Code, 0);
  const std::int32_t buffer = BufferIn(opened.Params[0]);
  const TBytes pos = Concat({Bytes(Bookmark(5)), Boolean(false), Boolean(false)});
  // The field values of a block write: Navn, Belob, then the memo's entry
  // and its bytes.
  const TBytes navn = Param(TBytes(22, 0).data(), 22);
  const TBytes belob = Param(TBytes(5, 0).data(), 5);
  const auto entry = [](std::int32_t Size, std::size_t Width = 9) {
    TBytes bytes(Width, 0);
    StoreLE<std::int32_t>(bytes.data() + 1, Size);
    return Param(bytes.data(), bytes.size());
  };
  const auto blobs = [](std::int32_t Count, std::int32_t Buffer, std::int32_t Size,
                        const TBytes& Value) {
    return Concat(
        {ParamInteger(Count), ParamInteger(Buffer), Boolean(false), ParamInteger(Size), Value});
  };
  const TBytes blockHead = Concat({ParamInteger(mine.Handle), Bytes(record), Bytes(Bookmark(5))});
  // Records whose memo names a block past the BLOB file, or no block, with
  // a signature of no chain.
  TBytes farBlob = record;
  farBlob[NoteOffset] = 1;
  StoreLE<std::int32_t>(farBlob.data() + NoteOffset + 1, 0x7FFFFFF0);
  StoreLE<std::int32_t>(farBlob.data() + NoteOffset + 5, 12345);
  TBytes noChain = farBlob;
  StoreLE<std::int32_t>(noChain.data() + NoteOffset + 1, 0);
  // A record whose memo names a BLOB buffer the cursor never opened.
  TBytes foreignBlob = record;
  foreignBlob[NoteOffset] = 1;
  StoreLE<std::int32_t>(foreignBlob.data() + NoteOffset + 1, -(buffer + 40));
  const TBytes readerHead =
      Concat({ParamInteger(readers.Handle), Bytes(record), Bytes(Bookmark(5))});
  struct TRow {
    const char* Name;
    std::uint16_t Code;
    TBytes Params;
    TMORVATErrorCode Expected;
    bool AsReader = false;
  };
  const std::int32_t h = mine.Handle;
  // A BLOB open (640) of the field of the record.
  const auto openOf = [h](std::uint16_t Field, const TBytes& Record, std::uint8_t Mode) {
    return Concat({ParamInteger(h), ParamWord(Field), Bytes(Record), ParamByte(Mode),
                   Boolean(false), Boolean(false)});
  };
  const TRow rows[] = {
      // Handles of another session or of a result set.
      {"another session's cursor", REQUEST_SETTOBEGIN, ParamInteger(foreign.Handle),
       ErrInvalidRequest},
      {"another session's database", REQUEST_CREATECURSOR, ParamInteger(foreignDatabase),
       ErrInvalidRequest},
      {"another session's database in 450", REQUEST_TABLEEXISTS,
       Concat({ParamInteger(foreignDatabase), ParamString("Kunder")}), ErrInvalidRequest},
      {"another session's cursor as 220's source", REQUEST_SETTOCURSOR,
       Concat({ParamInteger(h), pos, ParamInteger(foreign.Handle), pos}), ErrInvalidRequest},
      {"a result set's cursor closed", REQUEST_CLOSECURSOR, ParamInteger(resultSet),
       ErrInvalidRequest},
      {"a result set's cursor freed", REQUEST_FREECURSOR, ParamInteger(resultSet),
       ErrInvalidRequest},
      // Records, bookmarks and keys of another width.
      {"a record one byte short", REQUEST_GETCURRECORD,
       Concat({ParamInteger(h), pos, Bytes(shortRecord), Boolean(false)}), ErrUncompressing},
      {"a record one byte long", REQUEST_DELETERECORD,
       Concat({ParamInteger(h), pos, Bytes(longRecord), Boolean(false)}), ErrUncompressing},
      {"an append's record short", REQUEST_APPENDRECORD,
       Concat({ParamInteger(h), pos, Bytes(shortRecord), Boolean(false), ParamInteger(0)}),
       ErrUncompressing},
      {"a bookmark one byte short", REQUEST_REFRESH,
       Concat({ParamInteger(h), Bytes(TBytes(4, 0)), Boolean(false), Boolean(false)}),
       ErrUncompressing},
      {"a bookmark one byte long in 340", REQUEST_SETTOBOOKMARK,
       Concat({ParamInteger(h), Bytes(TBytes(6, 0)), Boolean(false), Boolean(false)}),
       ErrUncompressing},
      {"a block's bookmark short", REQUEST_READBOOKMARKRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(0), Bytes(TBytes(4, 0)), Boolean(false),
               ParamInteger(10)}),
       ErrUncompressing},
      {"a key one byte short", REQUEST_FIND,
       Concat({ParamInteger(h), pos, Bytes(TBytes(4, 0)), ParamInteger(1), Boolean(false),
               ParamWord(0), Boolean(false)}),
       ErrUncompressing},
      // Counts.
      {"no records asked for", REQUEST_GETNEXTRECORD,
       Concat({ParamInteger(h), pos, ParamInteger(0)}), ErrInvalidRequest},
      {"a negative count", REQUEST_GETPRIORRECORD, Concat({ParamInteger(h), pos, ParamInteger(-5)}),
       ErrInvalidRequest},
      {"a huge count", REQUEST_GETNEXTRECORD, Concat({ParamInteger(h), pos, ParamInteger(INT_MAX)}),
       0},
      {"a negative block", REQUEST_READNEXTRECORDBLOCK, Concat({ParamInteger(h), ParamInteger(-1)}),
       ErrInvalidRequest},
      {"a huge block", REQUEST_READFIRSTRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(INT_MAX)}), 0},
      {"a huge absolute block", REQUEST_READABSOLUTERECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(0), ParamInteger(INT_MAX)}), 0},
      {"a negative refresh block", REQUEST_REFRESHRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(-1), Bytes({}), Bytes({})}), ErrInvalidRequest},
      {"refresh buffers of fewer records", REQUEST_REFRESHRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(2), Bytes(record), Bytes(Bookmark(5))}),
       ErrUncompressing},
      {"delete buffers of more records", REQUEST_DELETERECORDBLOCK,
       Concat(
           {ParamInteger(h), ParamInteger(1), Bytes(Concat({record, record})), Bytes(Bookmark(5))}),
       ErrUncompressing},
      {"a huge delete block", REQUEST_DELETERECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(INT_MAX), Bytes(record), Bytes(Bookmark(5))}),
       ErrUncompressing},
      // BLOB values of posts.
      {"a negative BLOB count", REQUEST_APPENDRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false), ParamInteger(-1)}),
       ErrInvalidRequest},
      {"more BLOB values than bytes", REQUEST_MODIFYRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false), Boolean(false),
               ParamInteger(1 << 30)}),
       ErrInvalidRequest},
      {"a negative BLOB size", REQUEST_APPENDRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false),
               blobs(1, buffer, -1, ParamString("x"))}),
       ErrInvalidRequest},
      {"BLOB bytes short of the size", REQUEST_APPENDRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false),
               blobs(1, buffer, 10, ParamString("12345"))}),
       ErrUncompressing},
      {"a BLOB size past the message", REQUEST_APPENDRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false),
               blobs(1, buffer, INT_MAX, ParamString("12345"))}),
       ErrUncompressing},
      {"a BLOB buffer the cursor lacks", REQUEST_MODIFYRECORD,
       Concat({ParamInteger(h), pos, Bytes(record), Boolean(false), Boolean(false),
               blobs(1, buffer + 40, 1, ParamString("x"))}),
       ErrInvalidBlobHandle},
      {"a block's BLOB entry of 8 bytes", REQUEST_ADDRECORDBLOCK,
       Concat({blockHead, navn, belob, entry(0, 8), Bytes({})}), ErrUncompressing},
      {"a block's negative BLOB size", REQUEST_UPDATERECORDBLOCK,
       Concat({blockHead, navn, belob, entry(-1), Bytes({})}), ErrInvalidRequest},
      {"a block's BLOB bytes past its size", REQUEST_ADDRECORDBLOCK,
       Concat({blockHead, navn, belob, entry(2), ParamString("abc")}), ErrUncompressing},
      {"a block's field value short", REQUEST_ADDRECORDBLOCK,
       Concat({blockHead, navn, Param(TBytes(4, 0).data(), 4), entry(0), Bytes({})}),
       ErrUncompressing},
      {"a block add's record short", REQUEST_ADDRECORDBLOCK,
       Concat({ParamInteger(h), Bytes(shortRecord), Bytes(Bookmark(5)), navn, belob, entry(0),
               Bytes({})}),
       ErrUncompressing},
      {"a block update's bookmark long", REQUEST_UPDATERECORDBLOCK,
       Concat(
           {ParamInteger(h), Bytes(record), Bytes(TBytes(6, 0)), navn, belob, entry(0), Bytes({})}),
       ErrUncompressing},
      {"a block add without its BLOB's bytes", REQUEST_ADDRECORDBLOCK,
       Concat({blockHead, navn, belob, entry(0)}), ErrUncompressing},
      // Counts of the other blocks.
      {"a negative bookmark block", REQUEST_READBOOKMARKRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(0), Bytes(Bookmark(5)), Boolean(false),
               ParamInteger(-1)}),
       ErrInvalidRequest},
      {"a negative delete block", REQUEST_DELETERECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(-1), Bytes({}), Bytes({})}), ErrInvalidRequest},
      {"refresh buffers of more records", REQUEST_REFRESHRECORDBLOCK,
       Concat(
           {ParamInteger(h), ParamInteger(1), Bytes(Concat({record, record})), Bytes(Bookmark(5))}),
       ErrUncompressing},
      {"a huge prior block", REQUEST_READPRIORRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(INT_MAX)}), 0},
      {"a huge last block", REQUEST_READLASTRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(INT_MAX)}), 0},
      {"a huge bookmark block", REQUEST_READBOOKMARKRECORDBLOCK,
       Concat({ParamInteger(h), ParamInteger(0), Bytes(Bookmark(5)), Boolean(false),
               ParamInteger(INT_MAX)}),
       0},
      // Records and positions of the other record requests.
      {"a modify's record long", REQUEST_MODIFYRECORD,
       Concat({ParamInteger(h), pos, Bytes(longRecord), Boolean(false), Boolean(false),
               ParamInteger(0)}),
       ErrUncompressing},
      {"a clone's bookmark long", REQUEST_CLONECURRECORD,
       Concat({ParamInteger(h), Bytes(TBytes(6, 0)), Boolean(false), Boolean(false)}),
       ErrUncompressing},
      {"a record unlock's bookmark short", REQUEST_UNLOCKRECORD,
       Concat(
           {ParamInteger(h), Bytes(TBytes(4, 0)), Boolean(false), Boolean(false), ParamInteger(5)}),
       ErrUncompressing},
      {"220's source position short", REQUEST_SETTOCURSOR,
       Concat({ParamInteger(h), pos, ParamInteger(h),
               Concat({Bytes(TBytes(4, 0)), Boolean(false), Boolean(false)})}),
       ErrUncompressing},
      // BLOB opens and frees.
      {"a BLOB open's record short", REQUEST_OPENBLOB, openOf(3, shortRecord, BlobOpenRead),
       ErrUncompressing},
      {"a BLOB free's record long", REQUEST_FREEBLOB,
       Concat({ParamInteger(h), ParamWord(3), Bytes(longRecord), Boolean(false), Boolean(false)}),
       ErrUncompressing},
      {"a BLOB open of a text field", REQUEST_OPENBLOB, openOf(1, record, BlobOpenRead),
       ErrInvalidBlobField},
      {"a BLOB open of a block past the file", REQUEST_OPENBLOB, openOf(3, farBlob, BlobOpenRead),
       ErrBlobBlocksCorrupt},
      {"a BLOB open of no chain, not blank", REQUEST_OPENBLOB, openOf(3, noChain, BlobOpenWrite),
       0},
      {"a BLOB open of a handle the cursor lacks", REQUEST_OPENBLOB,
       openOf(3, foreignBlob, BlobOpenRead), ErrInvalidBlobOffset},
      // Changes without the right.
      {"a block add without the right", REQUEST_ADDRECORDBLOCK,
       Concat({readerHead, navn, belob, entry(0), Bytes({})}), ErrNotAuthorized, true},
      {"a block update without the right", REQUEST_UPDATERECORDBLOCK,
       Concat({readerHead, navn, belob, entry(0), Bytes({})}), ErrNotAuthorized, true},
      {"a block delete without the right", REQUEST_DELETERECORDBLOCK,
       Concat({ParamInteger(readers.Handle), ParamInteger(1), Bytes(record), Bytes(Bookmark(5))}),
       ErrNotAuthorized, true},
      {"an append without the right", REQUEST_APPENDRECORD,
       Concat({ParamInteger(readers.Handle), pos, Bytes(record), Boolean(false), ParamInteger(0)}),
       ErrNotAuthorized, true},
      // Table names with paths reach the request's database.
      {"a table name with a path in 450", REQUEST_TABLEEXISTS,
       Concat({ParamInteger(alice.Database), ParamString("../../Kunder.dat")}), 0},
  };
  for (const TRow& row : rows) {
    TSession& session = row.AsReader ? reader : alice;
    ToRecord(alice, mine, 5);
    const TReply reply = session.Client->Request(row.Code, row.Params);
    EXPECT_EQ(reply.Code, row.Expected) << row.Name;
    if (row.Expected != 0) {
      // An error reply: the names (and the line and column), nothing else.
      EXPECT_EQ(reply.Params.size(), 10u) << row.Name;
      EXPECT_EQ(server.RecordNumber(), 5) << row.Name;
    }
    EXPECT_EQ(StoredCount(), RecordCount) << row.Name;
    ExpectAGoodClientServed(row.Name);
  }
  // A reply cut to the frame cap: the huge counts read what there is.
  ToRecord(alice, mine, 5);
  const TReply all = At(alice, mine, REQUEST_GETNEXTRECORD, ParamInteger(INT_MAX));
  EXPECT_EQ(all.Params.size(), 26u * 12u);
  ServerCursor(alice, resultSet).SetResultSet(false);
}

}  // namespace
}  // namespace morvat::cursor_dispatch_test
