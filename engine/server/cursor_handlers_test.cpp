// The server's cursor handlers called directly: requests packed by a client
// codec and received over a loopback connection, replies read from the
// reply codec's parameter bytes, on tables of the test's folder.
#include "engine/server/cursor_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/cursor/cursor_test_database.h"
#include "engine/remote/remote_test_fixture.h"
#include "engine/storage/remote_codes.h"

namespace morvat::cursor_handlers_test {
namespace {

using TBytes = std::vector<std::uint8_t>;
using remote_test::RaisedCode;

// The one handle the fixture's database lookup resolves; 6, for example, gives null, which is how
// the refused create below asks for a foreign database.
constexpr std::int32_t DatabaseHandle = 5;

// The parameters of a reply, each a 32-bit length and its bytes.
struct TParams {
  std::vector<TBytes> Items;
  // The shape of a reply is checked by its widths alone, so a missing, extra or reordered
  // parameter shows up even where its value is not compared.
  std::vector<std::size_t> Widths() const {
    std::vector<std::size_t> widths;
    for (const TBytes& item : Items)
      widths.push_back(item.size());
    return widths;
  }
  // Throws for a parameter the reply lacks, but does not check the width: the caller has to pick
  // an item of at least four bytes, two for Word.
  std::int32_t Int(std::size_t I) const { return LoadLE<std::int32_t>(Items.at(I).data()); }
  std::uint16_t Word(std::size_t I) const { return LoadLE<std::uint16_t>(Items.at(I).data()); }
};

// Fixture that plays both ends of a session in one thread. Call takes a request through the codecs
// and a socket pair into the handler, while the tests also reach the server's cursors directly, to
// set up a state or to check what a request did to it. Rights and client version are plain members
// that a test may change between calls.
class CursorHandlersTest : public mtest::CursorTest {
 protected:
  void SetUp() override {
    mtest::CursorTest::SetUp();
    // Record n holds the amount n * 10, from 10 to 300. The counts of 30 and 31 in the tests rest
    // on this table.
    MakeTable("Kunder", Amounts(30));
    FClient.SetPeerVersion(45100);
    FServer.SetPeerVersion(45100);
    FReply.SetPeerVersion(45100);
  }
  void TearDown() override {
    // Handles start at 1 and NumObjects is an exclusive bound. Slots without an object give null
    // and are skipped.
    for (std::int32_t h = 1; h < FCursors.NumObjects(); ++h) {
      TMORVATHandleObject* object = FCursors.FindObject(h);
      if (object == nullptr) continue;
      // Out of the table before the delete, so that the table does not keep a pointer to a freed
      // cursor. All cursors have to go before the base class takes its database down.
      FCursors.RemoveObject(object);
      delete object;
    }
    mtest::CursorTest::TearDown();
  }
  static std::vector<std::int32_t> Amounts(int N) {
    std::vector<std::int32_t> amounts;
    for (int i = 1; i <= N; ++i)
      amounts.push_back(i * 10);
    return amounts;
  }

  // Sends the request of that code with the parameters Pack packs to the
  // handler, and gives the reply's parameters.
  TParams Call(std::uint16_t Code, const std::function<void(TMORVATMessageCodec&)>& Pack) {
    // An engine error raised by the handler leaves this method before EndPack. The next call still
    // starts afresh, because each codec is begun anew with BeginPack or BeginUnpack.
    FClient.SetCode(Code);
    FClient.BeginPack();
    Pack(FClient);
    FClient.EndPack();
    EXPECT_TRUE(FClient.Send(FPair.Client, 5000));
    EXPECT_EQ(FServer.Receive(*FPair.Server, 5000), rrComplete);
    FServer.BeginUnpack();
    // Does the dispatch's part of the work: result 0 and begun parameters before the handler runs,
    // the end of the parameters after it.
    FReply.SetCode(0);
    FReply.BeginPack();
    // The request refers to the fixture's own codecs and cursor table, so cursors made in one call
    // are found by the next. Rights are read when the handler asks for them, while the client
    // version is copied here.
    const TMORVATCursorRequest request{FServer,
                                       FReply,
                                       FCursors,
                                       [this](std::int32_t Handle) -> TMORVATDatabaseManager* {
                                         return Handle == DatabaseHandle ? &Db() : nullptr;
                                       },
                                       [this](TMORVATDatabaseManager&) { return FRights; },
                                       FClientVersion};
    EXPECT_TRUE(HandleCursorRequest(request));
    FReply.EndPack();
    FReply.MakeWhole();
    // No compression and no cipher: the parameters follow the header.
    const std::uint8_t* at = FReply.SendBuffer() + 27;
    const std::int32_t size = FReply.LastHeader().ParamSize;
    TParams params;
    std::int32_t done = 0;
    // Walks length by length: parameters of 4 and 2 bytes fill 14 bytes, and done goes 0, 8, 14. A
    // reply without parameters gives an empty list. The bytes are copied, so a result outlives the
    // next call, which reuses the reply codec.
    while (done < size) {
      const std::int32_t length = LoadLE<std::int32_t>(at + done);
      params.Items.emplace_back(at + done + 4, at + done + 4 + length);
      done += 4 + length;
    }
    return params;
  }

  // The new cursor is in the session's table but not open yet; its handle is the reply's first
  // parameter.
  std::int32_t Create() {
    return Call(REQUEST_CREATECURSOR, [](TMORVATMessageCodec& Q) { Q.PackInteger(DatabaseHandle); })
        .Int(0);
  }
  // Opens the thirty-record table only. Tests that need another table or another spelling of the
  // name pack the request themselves.
  TParams OpenCursor(std::int32_t Handle, bool Exclusive = false) {
    return Call(REQUEST_OPENCURSOR, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(Handle);
      Q.PackString("Kunder");
      Q.PackBoolean(Exclusive);
      Q.PackBoolean(false);
    });
  }
  // For handles of live cursors only, since the result of the cast is dereferenced at once. It
  // gives the server's own object, so moving it moves the cursor without the client's side
  // knowing.
  TMORVATCursor& CursorOf(std::int32_t Handle) {
    return *dynamic_cast<TMORVATCursor*>(FCursors.FindObject(Handle));
  }
  // The client's position: bookmark of a record number in physical order or
  // the cursor's own current bookmark.
  static void PackPosition(TMORVATMessageCodec& Q, const TBytes& Bookmark, bool AtBOF = false,
                           bool AtEOF = false) {
    // A position is three parameters in this order. The bookmark's width has to be the cursor's
    // BookmarkSize, or the request is refused.
    Q.Pack(Bookmark.data(), static_cast<std::uint32_t>(Bookmark.size()));
    Q.PackBoolean(AtBOF);
    Q.PackBoolean(AtEOF);
  }
  // The buffer is sized first because GetBookmark writes through a bare pointer. The result is the
  // bookmark of wherever the server's cursor stands now.
  static TBytes BookmarkOf(TMORVATCursor& C) {
    TBytes bookmark(C.BookmarkSize());
    C.GetBookmark(bookmark.data());
    return bookmark;
  }

  remote_test::TSocketPair FPair;
  TMORVATMessageCodec FClient{TMORVATCodecSide::Client};
  TMORVATMessageCodec FServer{TMORVATCodecSide::Server};
  // A codec apart from the one that receives, so the request can still be read while the reply is
  // packed, and a frame cap set on it limits replies only.
  TMORVATMessageCodec FReply{TMORVATCodecSide::Server};
  TMORVATHandleObjects FCursors{4096, false};
  // Every right is granted unless a test narrows it.
  std::uint32_t FRights = ~0u;
  // In the request's scale of times 10000 this is 4.51, the same value SetUp gives the codecs as
  // peer version.
  std::int64_t FClientVersion = 45100;
};

// The state block: ten parameters of 4, 4, 4, 4, 4, 8, 4, the bookmark, 1, 1
// bytes, from parameter At on.
void ExpectStateBlock(const TParams& P, std::size_t At, std::size_t BookmarkSize) {
  // The bookmark is the one width that depends on the table; it stands eighth, at At + 7.
  const std::vector<std::size_t> expected = {4, 4, 4, 4, 4, 8, 4, BookmarkSize, 1, 1};
  const std::vector<std::size_t> widths = P.Widths();
  // Guards the iterator ranges below against a short reply. A failure here returns from this
  // helper only, and the calling test goes on.
  ASSERT_GE(widths.size(), At + expected.size());
  EXPECT_EQ(std::vector<std::size_t>(widths.begin() + static_cast<std::ptrdiff_t>(At),
                                     widths.begin() + static_cast<std::ptrdiff_t>(At + 10)),
            expected);
}

TEST_F(CursorHandlersTest, TheFirstOpenOfTheSessionCarriesTheDescriptionASecondNot) {
  const std::int32_t first = Create();
  EXPECT_GT(first, 0);
  const TParams described = OpenCursor(first);
  // Asked for only after the open, since the width belongs to the opened table.
  const std::uint16_t bookmarkSize = CursorOf(first).BookmarkSize();
  // Read-only, marked, data header, password, two fields, index header,
  // index 0, index 31, BLOB header; the state block; the index position.
  const std::vector<std::size_t> head = {1, 1, 512, 0, 768, 768, 512, 768, 768, 512};
  const std::vector<std::size_t> widths = described.Widths();
  // Ten parameters of description, ten of state and one for the index position: 21 in all.
  ASSERT_EQ(widths.size(), head.size() + 11);
  EXPECT_EQ(std::vector<std::size_t>(widths.begin(), widths.begin() + 10), head);
  ExpectStateBlock(described, 10, bookmarkSize);
  EXPECT_EQ(described.Items[0], TBytes{0});  // writable
  // The field definition: its name's length and characters, zeros past
  // them and at the expression pointer.
  const TBytes& field = described.Items[4];
  EXPECT_EQ(field[0], 1);
  // The length is at byte 2 and the characters start at byte 3, so a name of four ends at byte 6
  // and byte 7 is the first that must be zero.
  EXPECT_EQ(field[2], 4);
  EXPECT_EQ(std::string(field.begin() + 3, field.begin() + 7), "Navn");
  EXPECT_EQ(field[7], 0);
  // Bytes 481 to 484 hold a pointer, which would mean nothing in the client's process, so they
  // have to travel as zeros.
  EXPECT_EQ(TBytes(field.begin() + 481, field.begin() + 485), TBytes(4, 0));

  const std::int32_t second = Create();
  const TParams plain = OpenCursor(second);
  // The first cursor is still open here. Only the ten state parameters and the index position are
  // left, and the state block therefore starts at 0 instead of 10.
  EXPECT_EQ(plain.Widths().size(), 11u);
  ExpectStateBlock(plain, 0, bookmarkSize);
}

TEST_F(CursorHandlersTest, ReadOnlyUsersAndOldClientsGetWhatTheyMay) {
  FRights = CursorRightRead;
  // 4.15 in the request's scale. For such a client the password is left out and everything after
  // it moves down by one, so item 3 is already a field definition of 768 bytes.
  FClientVersion = 41500;
  const TParams described = OpenCursor(Create());
  EXPECT_EQ(described.Items[0], TBytes{1});    // read-only for this user
  EXPECT_EQ(described.Items[3].size(), 768u);  // no password parameter
  // Exclusive opens and table locks shut writers out.
  const std::int32_t cursor = Create();
  EXPECT_EQ(RaisedCode([&] { OpenCursor(cursor, true); }), ErrNotAuthorized);
  EXPECT_EQ(RaisedCode([&] {
              Call(REQUEST_LOCKTABLE, [&](TMORVATMessageCodec& Q) { Q.PackInteger(1); });
            }),
            ErrNotAuthorized);
}

// Any one right to write lets a user shut writers out (an exclusive open, a
// table lock, a record lock); reading alone does not, and a refusal leaves
// nothing open or locked behind.
TEST_F(CursorHandlersTest, AnyRightToWriteMayShutWritersOutReadingAloneMayNot) {
  // Expected 0 stands for a request that raises nothing.
  struct TCase {
    const char* Name;
    std::uint32_t Rights;
    TMORVATErrorCode Expected;
  };
  const TCase cases[] = {
      {"read only", CursorRightRead, ErrNotAuthorized},
      {"read and insert", CursorRightRead | CursorRightInsert, 0},
      {"read and update", CursorRightRead | CursorRightUpdate, 0},
      {"read and delete", CursorRightRead | CursorRightDelete, 0},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    FRights = test.Rights;
    const std::int32_t exclusive = Create();
    EXPECT_EQ(RaisedCode([&] { OpenCursor(exclusive, /*Exclusive=*/true); }), test.Expected);
    // A refused open leaves the cursor closed but still in the session's table, so it is freed in
    // every case.
    EXPECT_EQ(CursorOf(exclusive).IsOpen(), test.Expected == 0);
    // Has to come before the next open: a cursor still holding the table exclusively would shut
    // out the second one.
    Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(exclusive); });

    const std::int32_t h = Create();
    OpenCursor(h);
    TMORVATCursor& C = CursorOf(h);
    EXPECT_EQ(RaisedCode([&] {
                Call(REQUEST_LOCKTABLE, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
              }),
              test.Expected);
    // Only a lock that was granted is given back; in the refused case there is none to release.
    if (test.Expected == 0)
      Call(REQUEST_UNLOCKTABLE, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
    // Moves the server's cursor directly, and the bookmark taken next makes the client's position
    // agree with it.
    C.SetToRecordNumber(3);
    const TBytes bookmark = BookmarkOf(C);
    TBytes record(static_cast<std::size_t>(C.RecordSize()), 0);
    // Declared outside the lambda so that the reply survives it. After a refusal it stays empty,
    // which is why its result is read only when no error is expected.
    TParams read;
    EXPECT_EQ(RaisedCode([&] {
                read = Call(REQUEST_GETCURRECORD, [&](TMORVATMessageCodec& Q) {
                  Q.PackInteger(h);
                  PackPosition(Q, bookmark);
                  Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
                  // The last parameter asks for the record lock. It is what makes this read need a
                  // right to write.
                  Q.PackBoolean(true);
                });
              }),
              test.Expected);
    if (test.Expected == 0) {
      EXPECT_EQ(read.Word(0), 0);
    }
    EXPECT_EQ(C.RecordIsLocked(), test.Expected == 0);
    // Sent in the refused case too, where no lock was taken; either way the record has to be
    // unlocked afterwards.
    Call(REQUEST_CANCELRECORD, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
    EXPECT_FALSE(C.RecordIsLocked());
    Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
  }
}

TEST_F(CursorHandlersTest, NextRecordsStopAfterTheFirstNonZeroResult) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  // One record before the end, so that five records asked for give one record and then the end of
  // the table.
  C.SetToRecordNumber(29);
  const TBytes bookmark = BookmarkOf(C);
  const TParams reply = Call(REQUEST_GETNEXTRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, bookmark);
    Q.PackInteger(5);
  });
  // Two groups of result, state and record.
  ASSERT_EQ(reply.Items.size(), 24u);
  EXPECT_EQ(reply.Items[0].size(), 2u);
  EXPECT_EQ(reply.Word(0), 0);
  EXPECT_EQ(reply.Int(1), 30);
  EXPECT_EQ(reply.Items[11].size(), static_cast<std::size_t>(C.RecordSize()));
  EXPECT_EQ(reply.Word(12), ErrEndOfTable);
  // The server's cursor may now be ahead of the client's, so it is marked out of step and the next
  // position sent will be applied.
  EXPECT_FALSE(C.ServerSynched());
}

TEST_F(CursorHandlersTest, APositionTakesAServerCursorThatReadAheadBack) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  C.SetToRecordNumber(3);
  const TBytes third = BookmarkOf(C);
  Call(REQUEST_GETNEXTRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, third);
    Q.PackInteger(10);
  });
  // Ten records read on from record 3.
  EXPECT_EQ(C.RecordNumber(), 13);
  // The client consumed one record: it stands on the fourth.
  C.SetServerSynched(false);
  C.SetToRecordNumber(4);
  const TBytes fourth = BookmarkOf(C);
  C.SetToRecordNumber(13);
  const TParams reply = Call(REQUEST_REFRESH, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, fourth);
  });
  // The state block starts at 0 in this reply, and its first value is the record number.
  EXPECT_EQ(reply.Int(0), 4);
  EXPECT_TRUE(C.ServerSynched());
  // In step, a differing bookmark leaves the cursor where it stands; 340
  // takes no position at all.
  Call(REQUEST_REFRESH, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, third);
  });
  EXPECT_EQ(C.RecordNumber(), 4);
}

TEST_F(CursorHandlersTest, ABlockReadCarriesExactlyTheRecordsRead) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  const TParams reply = Call(REQUEST_READFIRSTRECORDBLOCK, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    Q.PackInteger(100);
  });
  // Result, ten state parameters, the count, the records and their bookmarks: 1 + 10 + 1 + 2 = 14.
  ASSERT_EQ(reply.Items.size(), 14u);
  // The end of the table does not void the block: the 30 records read before it are still sent,
  // and nothing pads the block to the 100 asked for.
  EXPECT_EQ(reply.Word(0), ErrEndOfTable);
  EXPECT_EQ(reply.Int(11), 30);
  EXPECT_EQ(reply.Items[12].size(), 30u * C.RecordSize());
  EXPECT_EQ(reply.Items[13].size(), 30u * C.BookmarkSize());
}

TEST_F(CursorHandlersTest, AnAppendStoresTheRecordAndAnswersTheState) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  TBytes record(static_cast<std::size_t>(C.RecordSize()), 0);
  // Gives the record its initial content before the field is put, so the fields the test does not
  // set are defined too.
  C.InitRecord(record.data());
  const std::int32_t amount = 777;
  C.PutField(2, record.data(), &amount);
  const TBytes bookmark = BookmarkOf(C);
  const TParams reply = Call(REQUEST_APPENDRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, bookmark, C.IsBOF(), C.IsEOF());
    Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
    Q.PackBoolean(true);
    // The number of BLOB values that follow, here none.
    Q.PackInteger(0);
  });
  ExpectStateBlock(reply, 0, C.BookmarkSize());
  // The third value of the state block is the record count and the seventh the new record's
  // number, both already as they are after the append.
  EXPECT_EQ(reply.Int(2), C.RecordCount());
  EXPECT_EQ(reply.Int(6), 31);
  EXPECT_EQ(C.RecordCount(), 31);
  EXPECT_EQ(Amount(C, 31), 777);
}

// Requests that a hostile or broken client may send: each refused with its
// code before the cursor changes.
TEST_F(CursorHandlersTest, BadRequestsAreRefusedAndLeaveTheCursor) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  // The baseline each case is compared with: on record 5 of 30.
  C.SetToRecordNumber(5);
  const TBytes bookmark = BookmarkOf(C);
  const TBytes record(static_cast<std::size_t>(C.RecordSize()), 0);
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::function<void(TMORVATMessageCodec&)> Pack;
    TMORVATErrorCode Expected;
    // Full rights by default, so a case is refused for its parameters unless it names narrower
    // rights.
    std::uint32_t Rights = ~0u;
  };
  const TCase cases[] = {
      {"a cursor of another session", REQUEST_SETTOBEGIN,
       [](TMORVATMessageCodec& Q) { Q.PackInteger(999); }, ErrInvalidRequest},
      {"a database of another session", REQUEST_CREATECURSOR,
       [](TMORVATMessageCodec& Q) { Q.PackInteger(DatabaseHandle + 1); }, ErrInvalidRequest},
      {"a bookmark of another width", REQUEST_REFRESH,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         // One byte too many, to show that the width must match exactly and not merely suffice.
         PackPosition(Q, TBytes(bookmark.size() + 1, 0));
       },
       ErrUncompressing},
      {"no records asked for", REQUEST_GETNEXTRECORD,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         PackPosition(Q, bookmark);
         Q.PackInteger(0);
       },
       ErrInvalidRequest},
      {"a negative block", REQUEST_READNEXTRECORDBLOCK,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         Q.PackInteger(-1);
       },
       ErrInvalidRequest},
      {"a record of another width", REQUEST_DELETERECORD,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         PackPosition(Q, bookmark);
         Q.Pack(record.data(), static_cast<std::uint32_t>(record.size() - 1));
         Q.PackBoolean(false);
       },
       ErrUncompressing},
      {"more BLOB values than bytes", REQUEST_APPENDRECORD,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         PackPosition(Q, bookmark);
         Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
         Q.PackBoolean(false);
         // Claims 1073741824 values with no bytes behind them. The count has to be held against
         // what the request still contains before anything is read or reserved for it.
         Q.PackInteger(1 << 30);
       },
       ErrInvalidRequest},
      {"a BLOB buffer the cursor lacks", REQUEST_APPENDRECORD,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         PackPosition(Q, bookmark);
         Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
         Q.PackBoolean(false);
         Q.PackInteger(1);
         // No BLOB was opened on this cursor, so buffer 3 does not exist, although the value
         // itself is well formed.
         Q.PackInteger(3);
         Q.PackBoolean(false);
         Q.PackInteger(0);
       },
       ErrInvalidBlobHandle},
      {"a block delete without the right", REQUEST_DELETERECORDBLOCK,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         Q.PackInteger(0);
         Q.Pack(nullptr, 0);
         Q.Pack(nullptr, 0);
       },
       ErrNotAuthorized, CursorRightRead | CursorRightInsert | CursorRightUpdate},
      {"a locking read without a right to write", REQUEST_GETCURRECORD,
       [&](TMORVATMessageCodec& Q) {
         Q.PackInteger(h);
         PackPosition(Q, bookmark);
         Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
         Q.PackBoolean(true);
       },
       ErrNotAuthorized, CursorRightRead},
  };
  for (const TCase& test : cases) {
    FRights = test.Rights;
    EXPECT_EQ(RaisedCode([&] { Call(test.Code, test.Pack); }), test.Expected) << test.Name;
    // Checked after each case rather than once at the end, so a request that moved the cursor or
    // changed the table is named by its own case.
    EXPECT_EQ(C.RecordNumber(), 5) << test.Name;
    EXPECT_EQ(C.RecordCount(), 30) << test.Name;
  }
}

TEST_F(CursorHandlersTest, AResultSetsCursorIsNotClosedByItsHandle) {
  const std::int32_t h = Create();
  // Set on the server's object directly; the cursor is otherwise an ordinary one.
  CursorOf(h).SetResultSet(true);
  EXPECT_EQ(RaisedCode([&] {
              Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
            }),
            ErrInvalidRequest);
  EXPECT_NE(FCursors.FindObject(h), nullptr);
  // With the flag cleared the same request succeeds, which shows that the flag alone caused the
  // refusal. After it the handle is gone and must not be given to CursorOf.
  CursorOf(h).SetResultSet(false);
  Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
  EXPECT_EQ(FCursors.FindObject(h), nullptr);
}

}  // namespace
}  // namespace morvat::cursor_handlers_test

namespace morvat::cursor_handlers_test {
namespace {

// Adds a second table with a BLOB field, field 3, and two records, so the first record a test
// appends is record 3. The helpers follow a client's order: OpenBlob gets a buffer and puts its
// handle in the record, Post sends the record with the value for that buffer, and StoredMemo reads
// a stored value back.
class CursorHandlersBlobTest : public CursorHandlersTest {
 protected:
  void SetUp() override {
    CursorHandlersTest::SetUp();
    MakeTable("Noter", {5, 6}, /*WithBlobs=*/true);
    FHandle = Create();
    Call(REQUEST_OPENCURSOR, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(FHandle);
      Q.PackString("Noter");
      Q.PackBoolean(false);
      Q.PackBoolean(false);
    });
  }
  // Looked up by handle on each use instead of being kept as a reference.
  TMORVATCursor& C() { return CursorOf(FHandle); }
  // 640 on the record: the reply's record and value.
  TParams OpenBlob(TBytes& Record, std::uint8_t Mode) {
    TParams reply = Call(REQUEST_OPENBLOB, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(FHandle);
      Q.PackWord(3);
      Q.Pack(Record.data(), static_cast<std::uint32_t>(Record.size()));
      Q.PackByte(Mode);
      Q.PackBoolean(false);
      Q.PackBoolean(false);
    });
    // The record comes back with the buffer's handle in its BLOB field, and later posts and frees
    // need that copy. When the open raises an error, the caller's record stays as it was.
    Record = reply.Items.at(0);
    return reply;
  }
  std::int32_t BlobHandleIn(const TBytes& Record) {
    // The field starts with a marker byte, 0 when blank, and the number follows it. A buffer's
    // handle is stored negated there: -2 in the record means buffer 2.
    return -LoadLE<std::int32_t>(Record.data() + C().GetFieldDefinition(3).Offset + 1);
  }
  TParams Post(std::uint16_t Code, const TBytes& Record, std::int32_t BlobHandle,
               const std::string& Value) {
    const TBytes bookmark = BookmarkOf(C());
    return Call(Code, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(FHandle);
      PackPosition(Q, bookmark, C().IsBOF(), C().IsEOF());
      Q.Pack(Record.data(), static_cast<std::uint32_t>(Record.size()));
      // A modify carries one more flag than an append, and it has to stand here, before the other
      // one.
      if (Code == REQUEST_MODIFYRECORD) Q.PackBoolean(true);
      Q.PackBoolean(true);
      // Handle 0 means that no value is sent: the count is 0 and the request ends with it.
      Q.PackInteger(BlobHandle == 0 ? 0 : 1);
      if (BlobHandle == 0) return;
      Q.PackInteger(BlobHandle);
      Q.PackBoolean(false);
      Q.PackInteger(static_cast<std::int32_t>(Value.size()));
      // An empty value is announced by its size of 0 alone; no string parameter follows.
      if (!Value.empty()) Q.PackString(Value);
    });
  }
  std::string StoredMemo(std::int32_t RecordNumber) {
    C().SetToRecordNumber(RecordNumber);
    // A copy, because OpenBlob writes the returned record into it and the cursor's own buffer must
    // not change. The cursor is left on this record, so callers lose their position.
    TBytes record(C().CurrentRecordBuffer(), C().CurrentRecordBuffer() + C().RecordSize());
    const TParams reply = OpenBlob(record, BlobOpenRead);
    // The value parameter is there only when the size before it is above 0.
    const std::string value = reply.Int(1) > 0
                                  ? std::string(reply.Items[2].begin(), reply.Items[2].end())
                                  : std::string();
    // Finds its buffer by the handle in the record, so it has to be sent the record as the open
    // returned it, not the stored one.
    Call(REQUEST_FREEBLOB, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(FHandle);
      Q.PackWord(3);
      Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
      Q.PackBoolean(false);
      Q.PackBoolean(false);
    });
    return value;
  }

  std::int32_t FHandle = 0;
};

TEST_F(CursorHandlersBlobTest, AValuePostedThroughABufferReadsBackWhole) {
  TBytes record(static_cast<std::size_t>(C().RecordSize()), 0);
  C().InitRecord(record.data());
  OpenBlob(record, BlobOpenWrite);
  const std::int32_t buffer = BlobHandleIn(record);
  EXPECT_GT(buffer, 0);
  const std::string memo(100000, 'm');
  // The table had two records, so this one becomes record 3.
  Post(REQUEST_APPENDRECORD, record, buffer, memo);
  EXPECT_EQ(StoredMemo(3), memo);

  // A value of size 0 leaves the field blank.
  C().SetToRecordNumber(1);
  TBytes first(C().CurrentRecordBuffer(), C().CurrentRecordBuffer() + C().RecordSize());
  OpenBlob(first, BlobOpenWrite);
  // Appends a copy of record 1 as record 4, with an empty value for its buffer.
  Post(REQUEST_APPENDRECORD, first, BlobHandleIn(first), "");
  C().SetToRecordNumber(4);
  EXPECT_EQ(C().CurrentRecordBuffer()[C().GetFieldDefinition(3).Offset], 0);

  // All buffers freed: a post naming one gets 10030.
  Call(REQUEST_FREEALLBLOBS, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(FHandle);
    Q.PackBoolean(true);
  });
  // The same record and handle were accepted above; only the freeing in between makes the
  // difference.
  EXPECT_EQ(RaisedCode([&] { Post(REQUEST_APPENDRECORD, record, buffer, "x"); }),
            ErrInvalidBlobHandle);
}

TEST_F(CursorHandlersBlobTest, AModifyKeepsTheStoredReferenceOfABlobItSendsNoValueFor) {
  TBytes record(static_cast<std::size_t>(C().RecordSize()), 0);
  C().InitRecord(record.data());
  OpenBlob(record, BlobOpenWrite);
  Post(REQUEST_APPENDRECORD, record, BlobHandleIn(record), "first");
  // Clears the first buffer's handle out of the record before it is used for another value.
  C().InitRecord(record.data());
  OpenBlob(record, BlobOpenWrite);
  Post(REQUEST_APPENDRECORD, record, BlobHandleIn(record), "second");
  // The client's copy of record 4 names record 3's chain.
  C().SetToRecordNumber(3);
  const std::uint16_t at = C().GetFieldDefinition(3).Offset;
  const TBytes third(C().CurrentRecordBuffer(), C().CurrentRecordBuffer() + C().RecordSize());
  C().SetToRecordNumber(4);
  TBytes fourth(C().CurrentRecordBuffer(), C().CurrentRecordBuffer() + C().RecordSize());
  // Nine bytes are the marker and the eight bytes after it, the whole reference held in the
  // record.
  std::memcpy(fourth.data() + at, third.data() + at, 9);
  const TBytes bookmark = BookmarkOf(C());
  const TParams current = Call(REQUEST_GETCURRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(FHandle);
    PackPosition(Q, bookmark);
    Q.Pack(fourth.data(), static_cast<std::uint32_t>(fourth.size()));
    // Locks the record before it is modified.
    Q.PackBoolean(true);
  });
  EXPECT_EQ(current.Word(0), 0);
  Post(REQUEST_MODIFYRECORD, fourth, 0, "");
  // Had the client's bytes been stored, record 4 would read "first" and two records would share
  // one chain. The server has to keep its own reference for a BLOB that comes without a value.
  EXPECT_EQ(StoredMemo(4), "second");
  EXPECT_EQ(StoredMemo(3), "first");
}

TEST_F(CursorHandlersTest, AReadSentAgainAfterALostReplyAnswersTheSameRecord) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  C.SetToRecordNumber(7);
  const TBytes bookmark = BookmarkOf(C);
  std::vector<std::int32_t> read;
  // The first read leaves the server's cursor on record 8. If the second did not go back to the
  // bookmark of record 7 first, it would answer 9.
  for (int i = 0; i < 2; ++i)
    read.push_back(Call(REQUEST_GETNEXTRECORD, [&](TMORVATMessageCodec& Q) {
                     Q.PackInteger(h);
                     PackPosition(Q, bookmark);
                     Q.PackInteger(1);
                   }).Int(1));
  EXPECT_EQ(read, (std::vector<std::int32_t>{8, 8}));
}

TEST_F(CursorHandlersTest, TableNamesStayBare) {
  // A folder part and an extension are both dropped. The 30 records show that the plain table was
  // really the one opened.
  for (const char* name : {"../Kunder", "Kunder.dat"}) {
    const std::int32_t h = Create();
    Call(REQUEST_OPENCURSOR, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(h);
      Q.PackString(name);
      Q.PackBoolean(false);
      Q.PackBoolean(false);
    });
    EXPECT_EQ(CursorOf(h).TableName(), "Kunder") << name;
    EXPECT_EQ(CursorOf(h).RecordCount(), 30) << name;
  }
}

TEST_F(CursorHandlersTest, BlockWritesNeedTheirRights) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  const TBytes record(static_cast<std::size_t>(C.RecordSize()), 0);
  // Record and bookmark both have the proper widths, so the missing right is the only ground for a
  // refusal.
  const TBytes bookmark(C.BookmarkSize(), 0);
  for (const std::uint16_t code : {REQUEST_ADDRECORDBLOCK, REQUEST_UPDATERECORDBLOCK}) {
    // Neither insert nor update is granted, so each of the two codes lacks the right it needs.
    FRights = CursorRightRead | CursorRightDelete;
    EXPECT_EQ(RaisedCode([&] {
                Call(code, [&](TMORVATMessageCodec& Q) {
                  Q.PackInteger(h);
                  Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
                  Q.Pack(bookmark.data(), static_cast<std::uint32_t>(bookmark.size()));
                });
              }),
              ErrNotAuthorized)
        << code;
  }
  EXPECT_EQ(C.RecordCount(), 30);
}

}  // namespace
}  // namespace morvat::cursor_handlers_test

namespace morvat::cursor_handlers_test {
namespace {

TEST_F(CursorHandlersTest, ToCursorTakesTheSourceToItsClientsPositionFirst) {
  const std::int32_t target = Create();
  OpenCursor(target);
  const std::int32_t source = Create();
  OpenCursor(source);
  TMORVATCursor& S = CursorOf(source);
  S.SetToRecordNumber(5);
  const TBytes sourceBookmark = BookmarkOf(S);
  // The source's server cursor read ahead: it stands on 10, in step by its
  // flag, while its client stands on 5.
  S.SetToRecordNumber(10);
  // With this flag a refresh would ignore the bookmark sent. This request has to apply the
  // source's position all the same.
  S.SetServerSynched(true);
  TMORVATCursor& T = CursorOf(target);
  const TBytes targetBookmark = BookmarkOf(T);
  const TParams reply = Call(REQUEST_SETTOCURSOR, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(target);
    PackPosition(Q, targetBookmark, T.IsBOF(), T.IsEOF());
    Q.PackInteger(source);
    PackPosition(Q, sourceBookmark);
  });
  // The target's record number. It would be 10 if the source had been used where its server cursor
  // stood.
  EXPECT_EQ(reply.Int(0), 5);
  EXPECT_EQ(S.RecordNumber(), 5);
  // A source of another session.
  EXPECT_EQ(RaisedCode([&] {
              Call(REQUEST_SETTOCURSOR, [&](TMORVATMessageCodec& Q) {
                Q.PackInteger(target);
                PackPosition(Q, targetBookmark);
                Q.PackInteger(999);
                PackPosition(Q, sourceBookmark);
              });
            }),
            ErrInvalidRequest);
}

}  // namespace
}  // namespace morvat::cursor_handlers_test

namespace morvat::cursor_handlers_test {
namespace {

// Replies under a small frame cap: fewer groups, shorter blocks, and a BLOB
// value that does not fit refused with 11312.
TEST_F(CursorHandlersTest, RepliesAreCutToTheFrameCap) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
  // Set on the reply codec only, after the open, whose description alone is larger than this.
  FReply.SetFrameCap(2048);
  const TBytes bookmark = BookmarkOf(C);
  const TParams groups = Call(REQUEST_GETNEXTRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, bookmark, C.IsBOF(), C.IsEOF());
    Q.PackInteger(1000);
  });
  EXPECT_GT(groups.Items.size(), 12u);
  EXPECT_LT(groups.Items.size(), 30u * 12u);
  // The cap may end the reply only between groups. With three groups there would be 36 items, and
  // the last result would be item 24.
  EXPECT_EQ(groups.Items.size() % 12, 0u);
  // Result 0 in the last group tells the client that records are left; an end-of-table result here
  // would make it stop too early.
  EXPECT_EQ(groups.Word(groups.Items.size() - 12), 0);  // no end reached

  FReply.SetFrameCap(1024);
  const TParams block = Call(REQUEST_READFIRSTRECORDBLOCK, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    Q.PackInteger(100);
  });
  EXPECT_EQ(block.Word(0), 0);
  EXPECT_GT(block.Int(11), 0);
  EXPECT_LT(block.Int(11), 30);
  // A shortened block still holds whole records, exactly as many as its count says.
  EXPECT_EQ(block.Items[12].size(), static_cast<std::size_t>(block.Int(11)) * C.RecordSize());
}

TEST_F(CursorHandlersBlobTest, ABlobWhoseReplyWouldPassTheFrameCapIsRefused) {
  TBytes record(static_cast<std::size_t>(C().RecordSize()), 0);
  C().InitRecord(record.data());
  OpenBlob(record, BlobOpenWrite);
  Post(REQUEST_APPENDRECORD, record, BlobHandleIn(record), std::string(5000, 'b'));
  // Lowered only after the value is stored. Its 5000 bytes alone are more than the 4096 a reply
  // may now have.
  FReply.SetFrameCap(4096);
  C().SetToRecordNumber(3);
  TBytes stored(C().CurrentRecordBuffer(), C().CurrentRecordBuffer() + C().RecordSize());
  // Counts the buffers that exist by trying each handle from 1 up to the exclusive bound.
  const auto openBuffers = [&] {
    int count = 0;
    const TMORVATHandleObjects& buffers = C().Blobs().BlobBuffers();
    for (std::int32_t h = 1; h < buffers.NumObjects(); ++h)
      count += buffers.FindObject(h) != nullptr ? 1 : 0;
    return count;
  };
  // A number to compare with, not an assumed 0, since the append's buffer may still be there.
  const int before = openBuffers();
  EXPECT_EQ(RaisedCode([&] { OpenBlob(stored, BlobOpenRead); }), ErrLoadStream);
  // The buffer the refused open made is gone again.
  EXPECT_EQ(openBuffers(), before);
}

}  // namespace
}  // namespace morvat::cursor_handlers_test
