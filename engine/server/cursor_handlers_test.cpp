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

constexpr std::int32_t DatabaseHandle = 5;

// The parameters of a reply, each a 32-bit length and its bytes.
struct TParams {
  std::vector<TBytes> Items;
  std::vector<std::size_t> Widths() const {
    std::vector<std::size_t> widths;
    for (const TBytes& item : Items) widths.push_back(item.size());
    return widths;
  }
  std::int32_t Int(std::size_t I) const { return LoadLE<std::int32_t>(Items.at(I).data()); }
  std::uint16_t Word(std::size_t I) const { return LoadLE<std::uint16_t>(Items.at(I).data()); }
};

class CursorHandlersTest : public mtest::CursorTest {
 protected:
  void SetUp() override {
    mtest::CursorTest::SetUp();
    MakeTable("Kunder", Amounts(30));
    FClient.SetPeerVersion(45100);
    FServer.SetPeerVersion(45100);
    FReply.SetPeerVersion(45100);
  }
  void TearDown() override {
    for (std::int32_t h = 1; h < FCursors.NumObjects(); ++h) {
      TMORVATHandleObject* object = FCursors.FindObject(h);
      if (object == nullptr) continue;
      FCursors.RemoveObject(object);
      delete object;
    }
    mtest::CursorTest::TearDown();
  }
  static std::vector<std::int32_t> Amounts(int N) {
    std::vector<std::int32_t> amounts;
    for (int i = 1; i <= N; ++i) amounts.push_back(i * 10);
    return amounts;
  }

  // Sends the request of that code with the parameters Pack packs to the
  // handler, and gives the reply's parameters.
  TParams Call(std::uint16_t Code, const std::function<void(TMORVATMessageCodec&)>& Pack) {
    FClient.SetCode(Code);
    FClient.BeginPack();
    Pack(FClient);
    FClient.EndPack();
    EXPECT_TRUE(FClient.Send(FPair.Client, 5000));
    EXPECT_EQ(FServer.Receive(*FPair.Server, 5000), rrComplete);
    FServer.BeginUnpack();
    FReply.SetCode(0);
    FReply.BeginPack();
    const TMORVATCursorRequest request{FServer, FReply, FCursors,
                                       [this](std::int32_t Handle) -> TMORVATDatabaseManager* {
                                         return Handle == DatabaseHandle ? &Db() : nullptr;
                                       },
                                       [this](TMORVATDatabaseManager&) { return FRights; },
                                       FClientVersion};
    EXPECT_TRUE(HandleCursorRequest(request));
    FReply.EndPack();
    // No compression and no cipher: the parameters follow the header.
    const std::uint8_t* at = FReply.SendBuffer() + 27;
    const std::int32_t size = FReply.LastHeader().ParamSize;
    TParams params;
    std::int32_t done = 0;
    while (done < size) {
      const std::int32_t length = LoadLE<std::int32_t>(at + done);
      params.Items.emplace_back(at + done + 4, at + done + 4 + length);
      done += 4 + length;
    }
    return params;
  }

  std::int32_t Create() {
    return Call(REQUEST_CREATECURSOR, [](TMORVATMessageCodec& Q) {
             Q.PackInteger(DatabaseHandle);
           }).Int(0);
  }
  TParams OpenCursor(std::int32_t Handle, bool Exclusive = false) {
    return Call(REQUEST_OPENCURSOR, [&](TMORVATMessageCodec& Q) {
      Q.PackInteger(Handle);
      Q.PackString("Kunder");
      Q.PackBoolean(Exclusive);
      Q.PackBoolean(false);
    });
  }
  TMORVATCursor& CursorOf(std::int32_t Handle) {
    return *dynamic_cast<TMORVATCursor*>(FCursors.FindObject(Handle));
  }
  // The client's position: bookmark of a record number in physical order or
  // the cursor's own current bookmark.
  static void PackPosition(TMORVATMessageCodec& Q, const TBytes& Bookmark, bool AtBOF = false,
                           bool AtEOF = false) {
    Q.Pack(Bookmark.data(), static_cast<std::uint32_t>(Bookmark.size()));
    Q.PackBoolean(AtBOF);
    Q.PackBoolean(AtEOF);
  }
  static TBytes BookmarkOf(TMORVATCursor& C) {
    TBytes bookmark(C.BookmarkSize());
    C.GetBookmark(bookmark.data());
    return bookmark;
  }

  remote_test::TSocketPair FPair;
  TMORVATMessageCodec FClient{TMORVATCodecSide::Client};
  TMORVATMessageCodec FServer{TMORVATCodecSide::Server};
  TMORVATMessageCodec FReply{TMORVATCodecSide::Server};
  TMORVATHandleObjects FCursors{4096, false};
  std::uint32_t FRights = ~0u;
  std::int64_t FClientVersion = 45100;
};

// The state block: ten parameters of 4, 4, 4, 4, 4, 8, 4, the bookmark, 1, 1
// bytes, from parameter At on.
void ExpectStateBlock(const TParams& P, std::size_t At, std::size_t BookmarkSize) {
  const std::vector<std::size_t> expected = {4, 4, 4, 4, 4, 8, 4, BookmarkSize, 1, 1};
  const std::vector<std::size_t> widths = P.Widths();
  ASSERT_GE(widths.size(), At + expected.size());
  EXPECT_EQ(std::vector<std::size_t>(widths.begin() + static_cast<std::ptrdiff_t>(At),
                                     widths.begin() + static_cast<std::ptrdiff_t>(At + 10)),
            expected);
}

TEST_F(CursorHandlersTest, TheFirstOpenOfTheSessionCarriesTheDescriptionASecondNot) {
  const std::int32_t first = Create();
  EXPECT_GT(first, 0);
  const TParams described = OpenCursor(first);
  const std::uint16_t bookmarkSize = CursorOf(first).BookmarkSize();
  // Read-only, marked, data header, password, two fields, index header,
  // index 0, index 31, BLOB header; the state block; the index position.
  const std::vector<std::size_t> head = {1, 1, 512, 0, 768, 768, 512, 768, 768, 512};
  const std::vector<std::size_t> widths = described.Widths();
  ASSERT_EQ(widths.size(), head.size() + 11);
  EXPECT_EQ(std::vector<std::size_t>(widths.begin(), widths.begin() + 10), head);
  ExpectStateBlock(described, 10, bookmarkSize);
  EXPECT_EQ(described.Items[0], TBytes{0});  // writable
  // The field definition: its name's length and characters, zeros past
  // them and at the expression pointer.
  const TBytes& field = described.Items[4];
  EXPECT_EQ(field[0], 1);
  EXPECT_EQ(field[2], 4);
  EXPECT_EQ(std::string(field.begin() + 3, field.begin() + 7), "Navn");
  EXPECT_EQ(field[7], 0);
  EXPECT_EQ(TBytes(field.begin() + 481, field.begin() + 485), TBytes(4, 0));

  const std::int32_t second = Create();
  const TParams plain = OpenCursor(second);
  EXPECT_EQ(plain.Widths().size(), 11u);
  ExpectStateBlock(plain, 0, bookmarkSize);
}

TEST_F(CursorHandlersTest, ReadOnlyUsersAndOldClientsGetWhatTheyMay) {
  FRights = CursorRightRead;
  FClientVersion = 41500;
  const TParams described = OpenCursor(Create());
  EXPECT_EQ(described.Items[0], TBytes{1});  // read-only for this user
  EXPECT_EQ(described.Items[3].size(), 768u);  // no password parameter
  // Exclusive opens and table locks shut writers out.
  const std::int32_t cursor = Create();
  EXPECT_EQ(RaisedCode([&] { OpenCursor(cursor, true); }), ErrNotAuthorized);
  EXPECT_EQ(RaisedCode([&] {
              Call(REQUEST_LOCKTABLE, [&](TMORVATMessageCodec& Q) { Q.PackInteger(1); });
            }),
            ErrNotAuthorized);
}

TEST_F(CursorHandlersTest, NextRecordsStopAfterTheFirstNonZeroResult) {
  const std::int32_t h = Create();
  OpenCursor(h);
  TMORVATCursor& C = CursorOf(h);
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
  ASSERT_EQ(reply.Items.size(), 14u);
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
  C.InitRecord(record.data());
  const std::int32_t amount = 777;
  C.PutField(2, record.data(), &amount);
  const TBytes bookmark = BookmarkOf(C);
  const TParams reply = Call(REQUEST_APPENDRECORD, [&](TMORVATMessageCodec& Q) {
    Q.PackInteger(h);
    PackPosition(Q, bookmark, C.IsBOF(), C.IsEOF());
    Q.Pack(record.data(), static_cast<std::uint32_t>(record.size()));
    Q.PackBoolean(true);
    Q.PackInteger(0);
  });
  ExpectStateBlock(reply, 0, C.BookmarkSize());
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
  C.SetToRecordNumber(5);
  const TBytes bookmark = BookmarkOf(C);
  const TBytes record(static_cast<std::size_t>(C.RecordSize()), 0);
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::function<void(TMORVATMessageCodec&)> Pack;
    TMORVATErrorCode Expected;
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
    EXPECT_EQ(C.RecordNumber(), 5) << test.Name;
    EXPECT_EQ(C.RecordCount(), 30) << test.Name;
  }
}

TEST_F(CursorHandlersTest, AResultSetsCursorIsNotClosedByItsHandle) {
  const std::int32_t h = Create();
  CursorOf(h).SetResultSet(true);
  EXPECT_EQ(RaisedCode([&] {
              Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
            }),
            ErrInvalidRequest);
  EXPECT_NE(FCursors.FindObject(h), nullptr);
  CursorOf(h).SetResultSet(false);
  Call(REQUEST_FREECURSOR, [&](TMORVATMessageCodec& Q) { Q.PackInteger(h); });
  EXPECT_EQ(FCursors.FindObject(h), nullptr);
}

}  // namespace
}  // namespace morvat::cursor_handlers_test
