// The remote half of a cursor against a scripted server: the bytes of its
// requests, written out by hand, and replies of every shape the server may
// send (with a description or without, read-ahead groups, blocks, refusals,
// callbacks, short and oversized parameters).
#include "engine/cursor/remote_cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/expr/expr_tree.h"
#include "engine/remote/remote_session_test_fixture.h"

namespace morvat::remote_cursor_test {
namespace {

using namespace remote_session_test;

// Request bytes as the tables give them: each parameter a 32-bit
// little-endian length and its bytes.
class TWire {
 public:
  // Appends the length low byte first, then the bytes as they are: 300 bytes would start 2C 01 00
  // 00. An empty value still leaves four zero bytes, so an empty parameter differs on the wire
  // from a missing one. Returning the object lets a test chain the parameters in the order of the
  // request.
  TWire& Raw(const TBytes& Bytes) {
    const std::uint32_t n = static_cast<std::uint32_t>(Bytes.size());
    for (int i = 0; i < 4; ++i)
      FBytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    FBytes.insert(FBytes.end(), Bytes.begin(), Bytes.end());
    return *this;
  }
  // The value becomes unsigned before the shifts, so a negative number gives its two's complement
  // bytes: Int(-1) appends the length 4 and then FF FF FF FF. CreateTable's expectation uses
  // exactly that.
  TWire& Int(std::int32_t V) {
    const auto u = static_cast<std::uint32_t>(V);
    return Raw({static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)});
  }
  // A two-byte parameter, six bytes with its length. Word(2) and Int(2) therefore differ in the
  // length as well as in the padding, and an expectation has to name the width the request really
  // uses.
  TWire& Word(std::uint16_t V) {
    return Raw({static_cast<std::uint8_t>(V), static_cast<std::uint8_t>(V >> 8)});
  }
  TWire& Bool(bool V) { return Raw({static_cast<std::uint8_t>(V ? 1 : 0)}); }
  // The text goes without a terminator or a count byte of its own, since the parameter's length
  // already says where it ends. Counted() below is the other form, used inside definition images.
  TWire& Str(const std::string& S) { return Raw(TBytes(S.begin(), S.end())); }
  const TBytes& Bytes() const { return FBytes; }

 private:
  TBytes FBytes;
};

// SetUp gives the cursor these two numbers directly. The replies in this document build their
// records with RecordSize, so a reply made one byte longer or shorter than it is a damaged one for
// this cursor.
constexpr std::int32_t CursorID = 77;
constexpr std::int32_t RecordSize = 8;

// Often called as Filled(...).data() inside a Pack call. The temporary lives until the end of that
// full expression, so the pointer is good for the call and must not be kept after it.
TBytes Filled(std::size_t Size, std::uint8_t Byte) {
  return TBytes(Size, Byte);
}

// A four-byte bookmark that carries the record number in its first byte, which is why tests
// compare Bookmark()[0] with a number. Just the low byte of N is kept, so numbers stay distinct up
// to 255. Bookmark(0) is all zeros and stands for no record at the ends of the table.
TBytes Bookmark(std::int32_t N) {
  return {static_cast<std::uint8_t>(N), 0, 0, 0};
}

class RemoteCursorTest : public RemoteSessionTest {
 protected:
  using TReply = std::function<void(TScriptedConnection&)>;

  // The cursor gets its handle and sizes by hand instead of through Create and Open, so the server
  // has seen nothing but the login when a test begins and Sent() starts empty. The bookmark size
  // has to be 4 to agree with Bookmark().
  void SetUp() override {
    RemoteSessionTest::SetUp();
    FServer = NewServer();
    Open(*FServer);
    FCursor = std::make_unique<TMORVATRemoteCursor>(*FClient);
    FCursor->SetRemoteID(CursorID);
    FCursor->SetRecordSize(RecordSize);
    FCursor->SetBookmarkSize(4);
  }
  // The cursor was built on FClient, so it goes before the session is disconnected, and the
  // session ends while its server still exists. The server's handlers reach FReplies and FDrop
  // through this, so the server is released here, before the fixture's own members go.
  void TearDown() override {
    FCursor.reset();
    FClient->Disconnect();
    FServer.reset();
    RemoteSessionTest::TearDown();
  }

  // A server answering from FReplies (empty replies for other codes).
  std::unique_ptr<TScriptedServer> NewServer(mtest::TScriptedSettings Settings = mtest::TScriptedSettings()) {
    // The handler looks the code up when a request arrives, not when the server is made. A test
    // can therefore fill or replace entries of FReplies after SetUp, and a server made later by
    // ReconnectTo answers from the same map.
    return std::make_unique<TScriptedServer>(
        [this](TScriptedConnection& C) {
          C.Serve([this](TScriptedConnection& C) {
            // A dropped request closes the first connection unanswered.
            if (C.Index() == 0 && FDrop.count(C.Code()) != 0) return false;
            // A code without an entry gets a reply with no parameters. That is enough for calls
            // that need nothing back, such as UnlockTable or FreeBlob in the tests below, but too
            // short for one that expects a state block.
            const auto reply = FReplies.find(C.Code());
            if (reply == FReplies.end())
              C.Reply();
            else
              reply->second(C);
            return true;
          });
        },
        std::move(Settings));
  }
  // The session on a new server of that version.
  void ReconnectTo(std::int64_t Version) {
    // The session leaves the old server before the assignment to FServer destroys it. FCursor
    // stays the same object with its handle and position, while the recorded requests start anew,
    // because Sent() and ParamsOf() read from the current FServer.
    FClient->Disconnect();
    mtest::TScriptedSettings settings;
    settings.Connect.Version = Version;
    FServer = NewServer(std::move(settings));
    Open(*FServer);
  }

  // The codes after the login.
  std::vector<std::uint16_t> Sent() {
    // The first two recorded codes belong to the login and are cut off. The erase needs at least
    // those two, so this may be called only once the session is open. The list grows over the
    // server's whole life, so tests that loop over cases remember its size and compare what came
    // after it.
    std::vector<std::uint16_t> codes = FServer->Codes();
    codes.erase(codes.begin(), codes.begin() + 2);
    return codes;
  }
  // The method hides the namespace's function of the same name, hence the qualified call. Where a
  // code was sent several times, the tests count on getting the parameters of the last such
  // request: the final check on 260 in the view test expects bookmark 2, while an earlier 260
  // carried bookmark 3.
  TBytes ParamsOf(std::uint16_t Code) { return remote_session_test::ParamsOf(*FServer, Code); }

  // Answers 250 (or 260) with Count groups from record First on, then the
  // end of the table when Last is passed.
  void ServeRecords(std::uint16_t Code, std::int32_t Last) {
    // Installs a handler that walks records 1 to Last from FServerAt, forwards for 250 and
    // backwards otherwise. With FServerAt 0, a count of 10 and Last 30 it sends records 1 to 10
    // and leaves FServerAt at 10. Code and Last are captured by value, since the handler runs long
    // after this call has returned.
    FReplies[Code] = [this, Code, Last](TScriptedConnection& C) {
      TMORVATMessageCodec& Q = C.Codec();
      // The parameters have to be taken in their order to reach the count: the handle, the
      // bookmark, the BOF and EOF flags, then the number of records wanted.
      Q.SkipUnpack();
      const TBytes bookmark = [&] {
        TBytes b(4);
        Q.Unpack(b.data(), 4);
        return b;
      }();
      Q.SkipUnpack();
      Q.SkipUnpack();
      const std::int32_t count = Q.UnpackInteger();
      const int step = Code == REQUEST_GETNEXTRECORD ? 1 : -1;
      // The walk starts from the server's own place and not from the bookmark just unpacked. A
      // test that turns round or starts over in the middle of a read-ahead must therefore set
      // FServerAt itself, as the server may stand several records past the client.
      std::int32_t at = FServerAt;
      C.Reply([&](TMORVATMessageCodec& R) {
        for (std::int32_t i = 0; i < count; ++i) {
          at += step;
          // Stepping off the table ends the reply early with one closing group. With Last 2, a
          // count of 5 and a start at 0, the reply holds records 1 and 2 and then the end group
          // for place 3, three groups instead of five.
          if (at < 1 || at > Last) {
            R.PackWord(step > 0 ? ErrEndOfTable : ErrBeginningOfTable);
            // These are two comparisons passed as two arguments: at < 1 is the BOF flag and at >
            // Last the EOF flag. At place 3 of a table of 2 they are false and true; at place 0
            // they are true and false.
            PackState(R, 0, Bookmark(0), at<1, at> Last);
            R.Pack(Filled(RecordSize, 0).data(), RecordSize);
            break;
          }
          R.PackWord(0);
          PackState(R, at, Bookmark(at));
          R.Pack(Filled(RecordSize, static_cast<std::uint8_t>(at)).data(), RecordSize);
        }
      });
      (void)bookmark;
      FServerAt = at;
    };
  }

  // The scripted answers by request code. The handlers are kept here and not in the server, so
  // they outlive a change of server.
  std::map<std::uint16_t, TReply> FReplies;
  // Codes that the first connection drops without an answer. The check on the connection's index
  // lets the same request through once the client has connected again, so a dropped code does not
  // fail for ever.
  std::set<std::uint16_t> FDrop;
  std::unique_ptr<TScriptedServer> FServer;
  std::unique_ptr<TMORVATRemoteCursor> FCursor;
  // The record the scripted server stands on, 0 before the first. It follows the last record sent,
  // not the last one the client took: after a read-ahead of 10 it is 10 while the client may still
  // be on record 1.
  std::int32_t FServerAt = 0;
};

// ---------------------------------------------------------------------------
// Create and open

TEST_F(RemoteCursorTest, CreateSendsTheDatabaseAndKeepsTheServersHandle) {
  // The reply's single integer becomes the cursor's handle, so the 77 from SetUp gives way to 9.
  // The request carries just the 3 passed to Create and nothing of the handle the cursor had
  // before.
  FReplies[REQUEST_CREATECURSOR] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(9); });
  };
  FCursor->Create(3);
  EXPECT_EQ(FCursor->RemoteID(), 9);
  EXPECT_EQ(ParamsOf(REQUEST_CREATECURSOR), TWire().Int(3).Bytes());
}

TEST_F(RemoteCursorTest, OpenReadsTheDescriptionWhenItCameAndTheStateEitherWay) {
  // Captured by reference, so one handler answers with or without the description, depending on
  // how the flag stands when the request comes in.
  bool described = true;
  FReplies[REQUEST_OPENCURSOR] = [&](TScriptedConnection& C) {
    C.Reply([&](TMORVATMessageCodec& R) {
      if (described) PackDescription(R, true);
      PackState(R, 1, Bookmark(1), true, false);
      R.PackByte(0);
    });
  };
  TMORVATRemoteTableInfo info;
  // Starts at 9 so that the 0 expected later must have been read from the last byte of the reply,
  // after the state block.
  std::uint8_t indexPos = 9;
  EXPECT_TRUE(FCursor->Open("customers", true, false, true, info, indexPos));
  EXPECT_EQ(ParamsOf(REQUEST_OPENCURSOR),
            TWire().Int(CursorID).Str("customers").Bool(true).Bool(false).Bytes());
  EXPECT_TRUE(info.ReadOnly);
  EXPECT_EQ(info.Password, "pw");
  ASSERT_EQ(info.Fields.size(), 1u);
  EXPECT_EQ(info.Fields[0].FieldName.View(), "ID");
  EXPECT_EQ(info.Fields[0].DataSize, 4);
  EXPECT_EQ(info.Indexes.size(), 1u);
  EXPECT_EQ(indexPos, 0);
  EXPECT_EQ(FCursor->State().PhysicalRecordNumber, 101);
  EXPECT_EQ(FCursor->State().LastUpdated, 45000.25);
  EXPECT_TRUE(FCursor->State().IsBOF);

  // A second cursor of the session gets the state block only; one that
  // needed the description and did not get it fails.
  described = false;
  // A fresh object, so that empty field definitions after the call show that a reply without a
  // description adds nothing to it.
  TMORVATRemoteTableInfo none;
  EXPECT_FALSE(FCursor->Open("customers", false, false, false, none, indexPos));
  EXPECT_TRUE(none.Fields.empty());
  EXPECT_EQ(RaisedCode([&] { FCursor->Open("customers", false, false, true, none, indexPos); }),
            ErrUncompressing);
  // A description the client did not count on (the server still holds a
  // cursor the client closed) is read by its first parameter's width, not
  // taken for a state block.
  described = true;
  // A width of 9 does not fit the four-byte bookmarks the server sends. The bookmark is expected
  // to be 4 bytes wide after the call, which shows that the width set before does not decide how
  // this reply is read.
  FCursor->SetBookmarkSize(9);
  EXPECT_TRUE(FCursor->Open("customers", false, false, false, none, indexPos));
  ASSERT_EQ(none.Fields.size(), 1u);
  EXPECT_EQ(none.Fields[0].FieldName.View(), "ID");
  EXPECT_EQ(FCursor->State().RecordNumber, 1);
  EXPECT_EQ(FCursor->Bookmark().size(), 4u);
  EXPECT_EQ(FCursor->Bookmark()[0], 1);
}

// ---------------------------------------------------------------------------
// Reading with read-ahead

TEST_F(RemoteCursorTest, ReadAheadServesTheNextCallsFromOneReply) {
  // Both directions share FServerAt, so the two handlers act as one server cursor that can be
  // turned round.
  ServeRecords(REQUEST_GETNEXTRECORD, 30);
  ServeRecords(REQUEST_GETPRIORRECORD, 30);
  FReplies[REQUEST_LOCKSEMAPHORE] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { R.PackBoolean(true); });
  };
  FReplies[REQUEST_OPENBLOB] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.Pack(Filled(RecordSize, 0xFD).data(), RecordSize);
      R.PackInteger(4);
      R.PackString("memo");
    });
  };
  // One 250 brings records 1 to 10, and the four reads of the loop are served from it. That is why
  // the list of codes below holds a single 250, although the semaphore and BLOB requests came
  // between the reads.
  FCursor->SetRecordsToRead(10);
  std::uint8_t record[RecordSize];
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(FCursor->GetNextRecord(record), 0);
    EXPECT_EQ(record[0], i);
    EXPECT_EQ(FCursor->State().RecordNumber, i);
    EXPECT_EQ(FCursor->Bookmark()[0], i);
    // A semaphore between them keeps the buffer, and so do a BLOB's open
    // and free.
    if (i == 2) {
      EXPECT_TRUE(FCursor->LockSemaphore(3));
    }
    if (i == 3) {
      TMORVATBlobBytes value;
      // OpenBlob writes the record from its reply, here filled with 0xFD, into the buffer it is
      // given. The copy takes that, and the record just read stays as it was.
      std::uint8_t copy[RecordSize];
      std::memcpy(copy, record, RecordSize);
      FCursor->OpenBlob(2, copy, BlobOpenRead, false, false, value);
      EXPECT_EQ(std::string(value.begin(), value.end()), "memo");
      FCursor->FreeBlob(2, copy, false, false);
    }
  }
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250, 420, 640, 650}));
  // The request: handle, the position (bookmark, BOF, EOF), the count.
  EXPECT_EQ(ParamsOf(REQUEST_GETNEXTRECORD),
            TWire().Int(CursorID).Raw(Bookmark(0)).Bool(false).Bool(false).Int(10).Bytes());

  // Going back drops the buffer and sends the client's position.
  FServerAt = 4;
  ASSERT_EQ(FCursor->GetPriorRecord(record), 0);
  EXPECT_EQ(record[0], 3);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250, 420, 640, 650, 260}));
  EXPECT_EQ(ParamsOf(REQUEST_GETPRIORRECORD),
            TWire().Int(CursorID).Raw(Bookmark(4)).Bool(false).Bool(false).Int(10).Bytes());
}

TEST_F(RemoteCursorTest, ReadAheadEndsAtTheEndOfTheTable) {
  ServeRecords(REQUEST_GETNEXTRECORD, 2);
  // Five are asked for and the table has two, so the reply holds two records and the end group.
  // The third call takes its result from that group, and a single 250 is sent in all.
  FCursor->SetRecordsToRead(5);
  std::uint8_t record[RecordSize];
  EXPECT_EQ(FCursor->GetNextRecord(record), 0);
  EXPECT_EQ(FCursor->GetNextRecord(record), 0);
  EXPECT_EQ(record[0], 2);
  // Filled with another value first, so that a zero afterwards can only have been written by the
  // call.
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(FCursor->GetNextRecord(record), ErrEndOfTable);
  EXPECT_EQ(record[0], 0);  // zeroed
  EXPECT_TRUE(FCursor->State().IsEOF);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250}));
  // The end group counts as a buffered one until it is taken. Once the third call has handed it
  // out nothing is left, and a further read would have to ask the server.
  EXPECT_FALSE(FCursor->HasBufferedRecords());
}

// Groups of each shape a server may send, in one reply: a Word result, an
// Integer result, and the end of the table with an empty record.
TEST_F(RemoteCursorTest, ReadAheadTakesGroupsOfEveryShapeAServerSends) {
  FReplies[REQUEST_GETNEXTRECORD] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackWord(0);
      PackState(R, 1, Bookmark(1));
      R.Pack(Filled(RecordSize, 1).data(), RecordSize);
      // The result comes as four bytes here and as two in the groups around it. The reader has to
      // go by the parameter's own length; a fixed width would put the rest of the group out of
      // step.
      R.PackInteger(0);
      PackState(R, 2, Bookmark(2));
      R.Pack(Filled(RecordSize, 2).data(), RecordSize);
      R.PackWord(ErrEndOfTable);
      PackState(R, 0, Bookmark(0), false, true);
      R.Pack(nullptr, 0);
    });
  };
  FCursor->SetRecordsToRead(3);
  std::uint8_t record[RecordSize];
  for (std::uint8_t n = 1; n <= 2; ++n) {
    ASSERT_EQ(FCursor->GetNextRecord(record), 0);
    EXPECT_EQ(record[0], n);
    EXPECT_EQ(record[RecordSize - 1], n);
    EXPECT_EQ(FCursor->State().RecordNumber, n);
    EXPECT_EQ(FCursor->Bookmark()[0], n);
  }
  std::memset(record, 0xEE, sizeof record);
  EXPECT_EQ(FCursor->GetNextRecord(record), ErrEndOfTable);
  // The server sent no record bytes with the end, yet the whole of the caller's buffer has to be
  // zero: all eight bytes, not just the first.
  EXPECT_EQ(std::count(record, record + RecordSize, 0), RecordSize);
  EXPECT_TRUE(FCursor->State().IsEOF);
  EXPECT_FALSE(FCursor->HasBufferedRecords());
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250}));
}

// The owner's current record views the record read last where it lies in
// the read-ahead reply, and the bookmark stays there too: whatever replaces
// or drops the reply first leaves both holding the record's own bytes, the
// next reply landing where the old one lay, a damaged one included.
TEST_F(RemoteCursorTest, AViewOfTheReplyIsCopiedBeforeTheReplyIsReplaced) {
  // The server's handlers are set once: a handler may still be running when
  // the client has its reply. Damaged: the next 250 or 260 gets a group
  // whose record is a byte too long.
  bool damaged = false;
  // ServeRecords first puts its plain handler into the map; the new lambda copies that handler
  // into serve before the assignment replaces it. The wrapper can then pass undamaged requests on
  // to the ordinary walk.
  for (const std::uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD}) {
    ServeRecords(code, 30);
    FReplies[code] = [&damaged, serve = FReplies[code]](TScriptedConnection& C) {
      // Reads the flag and clears it in one step, so one setting damages one reply. The undamaged
      // case leaves through the saved handler, and a damaged one does not move FServerAt.
      if (!std::exchange(damaged, false)) return serve(C);
      C.Reply([](TMORVATMessageCodec& R) {
        R.PackWord(0);
        PackState(R, 40, Bookmark(40));
        R.Pack(Filled(RecordSize + 1, 40).data(), RecordSize + 1);
      });
    };
  }
  // Answers with whatever place the server has at that moment. Setting FServerAt to 0 and calling
  // Refresh therefore puts the cursor back before the first record.
  FReplies[REQUEST_REFRESH] = [this](TScriptedConnection& C) {
    C.Reply([this](TMORVATMessageCodec& R) { PackState(R, FServerAt, Bookmark(FServerAt)); });
  };
  // A long reply after them, which the session reads where any reply it
  // gave away was.
  FReplies[REQUEST_LOCKSEMAPHORE] = [](TScriptedConnection& C) {
    // The 4096 bytes are far more than a reply of three small records takes. If the holder still
    // looked into memory that the session reads into again, the comparison with the third record
    // would meet 0xEE instead.
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackBoolean(true);
      R.Pack(Filled(4096, 0xEE).data(), 4096);
    });
  };
  // Each case names one way for the reply to be replaced or dropped while the owner's record still
  // points into it; Then makes that call.
  struct TCase {
    const char* Name;
    std::function<void()> Then;
  };
  std::uint8_t record[RecordSize];
  const TCase cases[] = {
      {"the next reply", [&] { ASSERT_EQ(FCursor->GetNextRecord(nullptr), 0); }},
      {"a reply going back", [&] { ASSERT_EQ(FCursor->GetPriorRecord(record), 0); }},
      {"a damaged reply",
       [&] {
         // Set right before the read. The three buffered records are used up by then, so this call
         // has to ask the server and meets the damaged group.
         damaged = true;
         EXPECT_EQ(RaisedCode([&] { FCursor->GetNextRecord(record); }), ErrUncompressing);
       }},
      {"a state block of a refresh", [&] { FCursor->Refresh(); }},
  };
  // Three reads use up exactly one reply. The case that follows then starts with the last record
  // still lying in the reply but with no further record buffered.
  FCursor->SetRecordsToRead(3);
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TMORVATCurrentRecord current;
    current.assign(RecordSize, 0);
    // The cursor has to know the holder before the reply goes, since it is the cursor that makes
    // the holder take its own copy. current is a local of the loop body, so it is taken away again
    // at the end of the round; otherwise the cursor would keep a pointer to a dead object.
    FCursor->SetRecordHolder(&current);
    FServerAt = 0;
    FCursor->Refresh();
    // The third record, the last of the first reply.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(FCursor->GetNextRecord(record), 0);
    // An independent copy of the bytes, taken before anything can disturb the reply, as the
    // measure for the comparison below.
    const TBytes third(record, record + RecordSize);
    ASSERT_NE(FCursor->ReadAheadRecord(), nullptr);
    current.View(FCursor->ReadAheadRecord());
    test.Then();
    // Its long reply arrives after the event under test and gives reused memory a chance to be
    // overwritten before the bytes are compared.
    EXPECT_TRUE(FCursor->LockSemaphore(1));
    EXPECT_EQ(TBytes(current.data(), current.data() + RecordSize), third);
    EXPECT_FALSE(current.Viewing());
    FCursor->SetRecordHolder(nullptr);
  }
  // The bookmark read last goes with the next request, which drops the
  // reply it lies in; a damaged group then leaves it as it was.
  FServerAt = 0;
  // Puts the cursor back at the start. Two of the three buffered records are then taken, so the
  // bookmark is 2 and lies in a reply that still has a record waiting. Going back has to drop that
  // reply and still send the 2.
  FCursor->Refresh();
  ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  const TBytes mark = Bookmark(record[0]);
  damaged = true;
  EXPECT_EQ(RaisedCode([&] { FCursor->GetPriorRecord(record); }), ErrUncompressing);
  EXPECT_TRUE(FCursor->LockSemaphore(1));
  // The damaged group carried bookmark 40. Finding 2 here shows that nothing of it was taken and
  // that the bookmark no longer depends on the dropped reply.
  EXPECT_EQ(TBytes(FCursor->Bookmark().begin(), FCursor->Bookmark().end()), mark);
  EXPECT_EQ(ParamsOf(REQUEST_GETPRIORRECORD),
            TWire().Int(CursorID).Raw(mark).Bool(false).Bool(false).Int(3).Bytes());
}

TEST_F(RemoteCursorTest, OneRecordAtATimeSendsEveryRead) {
  // SetRecordsToRead is not called here, so the cursor reads as it does by default: three records
  // cost three requests, and the server's place moves along with the client's.
  ServeRecords(REQUEST_GETNEXTRECORD, 30);
  std::uint8_t record[RecordSize];
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250, 250, 250}));
}

TEST_F(RemoteCursorTest, ABlockReadAfterReadAheadBringsTheServerBackFirst) {
  ServeRecords(REQUEST_GETNEXTRECORD, 30);
  // Says that the server is on record 1 again. Without this request the server would stand at 10
  // after the read-ahead, and a block going on from there would leave out the records the client
  // has not taken.
  FReplies[REQUEST_REFRESH] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 1, Bookmark(1)); });
  };
  FReplies[REQUEST_READNEXTRECORDBLOCK] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackWord(0);
      PackState(R, 3, Bookmark(3));
      R.PackInteger(2);
      R.Pack(Filled(2 * RecordSize, 7).data(), 2 * RecordSize);
      // The bookmarks of the block go in one parameter, four bytes to a record: 2 at offset 0 and
      // 3 at offset 4. That is why bookmarks[4] is expected to be 3.
      TBytes bookmarks = Bookmark(2);
      const TBytes second = Bookmark(3);
      bookmarks.insert(bookmarks.end(), second.begin(), second.end());
      R.Pack(bookmarks.data(), 8);
    });
  };
  FCursor->SetRecordsToRead(10);
  std::uint8_t record[RecordSize];
  ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  // Both input and output: the number of records wanted going in, the number received coming out.
  // The caller's buffers must have room for the number wanted.
  std::int32_t n = 2;
  std::vector<std::uint8_t> records(2 * RecordSize), bookmarks(8);
  EXPECT_EQ(
      FCursor->ReadRecordBlock(REQUEST_READNEXTRECORDBLOCK, n, records.data(), bookmarks.data()),
      0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{250, 330, 1270}));
  EXPECT_EQ(ParamsOf(REQUEST_REFRESH),
            TWire().Int(CursorID).Raw(Bookmark(1)).Bool(false).Bool(false).Bytes());
  EXPECT_EQ(ParamsOf(REQUEST_READNEXTRECORDBLOCK), TWire().Int(CursorID).Int(2).Bytes());
  EXPECT_EQ(bookmarks[4], 3);
}

// The blocks that go on from the server cursor's place (1270, 1280) send the
// client's position (330) first when the server read ahead since the last
// request that carried it, and only then; the others need none.
TEST_F(RemoteCursorTest, OnlyABlockFromTheServersPlaceAfterAReadAheadSendsThePositionFirst) {
  ServeRecords(REQUEST_GETNEXTRECORD, 30);
  FReplies[REQUEST_REFRESH] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 1, Bookmark(1)); });
  };
  // The BOF state with a zero bookmark puts the client before the first record, so each case
  // starts from the same position.
  FReplies[REQUEST_SETTOBEGIN] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 0, Bookmark(0), true); });
  };
  // One reply shape serves the four block requests, as the test looks at which requests go out and
  // not at the records they bring.
  for (const std::uint16_t code : {REQUEST_READFIRSTRECORDBLOCK, REQUEST_READNEXTRECORDBLOCK,
                                   REQUEST_READPRIORRECORDBLOCK, REQUEST_READLASTRECORDBLOCK})
    FReplies[code] = [](TScriptedConnection& C) {
      C.Reply([](TMORVATMessageCodec& R) {
        R.PackWord(0);
        PackState(R, 5, Bookmark(5));
        R.PackInteger(1);
        R.Pack(Filled(RecordSize, 5).data(), RecordSize);
        R.Pack(Bookmark(5).data(), 4);
      });
    };
  constexpr std::uint16_t Next = REQUEST_READNEXTRECORDBLOCK;
  constexpr std::uint16_t Prior = REQUEST_READPRIORRECORDBLOCK;
  // One scenario: how many records a read asks for, whether a refresh follows it, the blocks then
  // read, and the codes expected. With two blocks after a read-ahead just the first one needs the
  // 330, since after it the server stands where the client does.
  struct TCase {
    const char* Name;
    std::int32_t RecordsToRead;
    bool RefreshFirst;
    std::vector<std::uint16_t> Blocks;
    std::vector<std::uint16_t> Expected;  // after the first 250
  };
  const TCase cases[] = {
      {"next after a read ahead", 10, false, {Next}, {330, 1270}},
      {"prior after a read ahead", 10, false, {Prior}, {330, 1280}},
      {"two after a read ahead", 10, false, {Prior, Next}, {330, 1280, 1270}},
      {"first and last after a read ahead",
       10,
       false,
       {REQUEST_READFIRSTRECORDBLOCK, REQUEST_READLASTRECORDBLOCK},
       {1290, 1300}},
      {"next after one record read", 1, false, {Next}, {1270}},
      {"prior after a read ahead and a refresh", 10, true, {Prior}, {1280}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    // Starts the scripted walk over, as SetToBegin's own handler does not touch FServerAt. The
    // next read then yields record 1 in every case.
    FServerAt = 0;
    FCursor->SetToBegin();
    FCursor->SetRecordsToRead(test.RecordsToRead);
    std::uint8_t record[RecordSize];
    ASSERT_EQ(FCursor->GetNextRecord(record), 0);
    if (test.RefreshFirst) FCursor->Refresh();
    // Taken after the optional refresh, so that the test's own 330 is not counted among those the
    // block read sent. In that case the expected list starts with the block itself.
    const std::size_t before = Sent().size();
    for (const std::uint16_t code : test.Blocks) {
      std::int32_t n = 1;
      std::vector<std::uint8_t> records(RecordSize), bookmarks(4);
      EXPECT_EQ(FCursor->ReadRecordBlock(code, n, records.data(), bookmarks.data()), 0);
      EXPECT_EQ(n, 1);
    }
    const std::vector<std::uint16_t> sent = Sent();
    EXPECT_EQ(
        std::vector<std::uint16_t>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
        test.Expected);
    // The position sent is the record the client took, not the server's.
    if (test.Expected.front() == REQUEST_REFRESH && !test.RefreshFirst) {
      EXPECT_EQ(ParamsOf(REQUEST_REFRESH),
                TWire().Int(CursorID).Raw(Bookmark(1)).Bool(false).Bool(false).Bytes());
    }
  }
}

// ---------------------------------------------------------------------------
// Record blocks

TEST_F(RemoteCursorTest, ABlockCarriesTheRecordsReadAndNoMoreThanAskedFor) {
  // Captured by reference, so the second half of the test can make the same handler send three
  // records to a caller with room for two.
  std::int32_t sent = 2;
  FReplies[REQUEST_READFIRSTRECORDBLOCK] = [&](TScriptedConnection& C) {
    C.Reply([&](TMORVATMessageCodec& R) {
      R.PackWord(ErrEndOfTable);
      PackState(R, 2, Bookmark(2), false, true);
      R.PackInteger(sent);
      R.Pack(Filled(sent * RecordSize, 5).data(), sent * RecordSize);
      R.Pack(Filled(sent * 4, 1).data(), sent * 4);
    });
  };
  // Room for five records and five bookmarks, zeroed. Two records arrive, so byte 15 is the last
  // one written and byte 16 must still be zero.
  std::vector<std::uint8_t> records(5 * RecordSize, 0), bookmarks(20, 0);
  std::int32_t n = 5;
  EXPECT_EQ(
      FCursor->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, n, records.data(), bookmarks.data()),
      ErrEndOfTable);
  // The end-of-table result does not stand for an empty block: n still says that two of the five
  // records wanted were read.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(records[2 * RecordSize - 1], 5);
  EXPECT_EQ(records[2 * RecordSize], 0);
  EXPECT_EQ(ParamsOf(REQUEST_READFIRSTRECORDBLOCK), TWire().Int(CursorID).Int(5).Bytes());

  // More records than asked for, and a negative count, are refused.
  sent = 3;
  n = 2;
  EXPECT_EQ(RaisedCode([&] {
              FCursor->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, n, records.data(),
                                       bookmarks.data());
            }),
            ErrUncompressing);
  // The refused reply claimed three records. n keeps the 2 it went in with, so a caller does not
  // see a count from a reply that was thrown away.
  EXPECT_EQ(n, 2);
  // This one is refused for the caller's own argument, which is why the code is ErrInvalidRequest
  // and not the ErrUncompressing of a reply that does not fit.
  n = -1;
  EXPECT_EQ(RaisedCode([&] {
              FCursor->ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, n, records.data(),
                                       bookmarks.data());
            }),
            ErrInvalidRequest);
}

TEST_F(RemoteCursorTest, ABlockWriteSendsOneParameterPerFieldAndTheBlobBytes) {
  FReplies[REQUEST_ADDRECORDBLOCK] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      PackState(R, 3, Bookmark(3));
      R.PackInteger(1);
      R.Pack(Filled(RecordSize, 9).data(), RecordSize);
      R.Pack(Bookmark(3).data(), 4);
    });
  };
  std::vector<TMORVATFieldDefinition> fields(2);
  fields[0].DataType = dtInteger;
  fields[0].DataSize = 4;
  fields[1].DataType = dtBlob;
  fields[1].DataSize = 8;
  // A field takes one leading byte and then its DataSize bytes: 1 + 4 = 5 for the integer and 1 +
  // 8 = 9 for the BLOB, 14 in all. The request has to cut the row at those places into parameters
  // of 5 and 9 bytes. The 3 in the BLOB's entry is the length of its bytes, which follow as a
  // parameter of their own.
  const TBytes values = {1, 7, 0, 0, 0, /*BLOB entry*/ 1, 3, 0, 0, 0, 0, 0, 0, 0};
  const TBytes blob = {'a', 'b', 'c'};
  const std::span<const std::uint8_t> blobs[] = {blob};
  std::uint8_t record[RecordSize] = {};
  std::uint8_t bookmark[4] = {};
  // The return value is the count from the reply. The record and the bookmark in the reply are
  // written over the caller's buffers, while the zeros they held before the call are what the
  // request carried.
  EXPECT_EQ(FCursor->AddRecordBlock(fields, values, blobs, record, bookmark), 1);
  EXPECT_EQ(record[0], 9);
  EXPECT_EQ(bookmark[0], 3);
  EXPECT_EQ(ParamsOf(REQUEST_ADDRECORDBLOCK), TWire()
                                                  .Int(CursorID)
                                                  .Raw(Filled(RecordSize, 0))
                                                  .Raw(TBytes(4, 0))
                                                  .Raw({1, 7, 0, 0, 0})
                                                  .Raw({1, 3, 0, 0, 0, 0, 0, 0, 0})
                                                  .Raw(blob)
                                                  .Bytes());
}

TEST_F(RemoteCursorTest, ABlockDeleteSendsItsRecordsAndBookmarksAndReadsTheStatuses) {
  FReplies[REQUEST_DELETERECORDBLOCK] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      PackState(R, 1, Bookmark(1));
      R.PackInteger(1);
      TBytes records = Filled(2 * RecordSize, 0);
      // The reply uses the first byte of each record as its status. Records are eight bytes apart,
      // so the second status is at index 8. The call returns the reply's count, 1 of 2, and the
      // caller finds the failed record by its status.
      records[RecordSize] = 2;  // the second failed
      R.Pack(records.data(), 2 * RecordSize);
    });
  };
  TBytes records = Filled(2 * RecordSize, 4);
  TBytes bookmarks = Bookmark(5);
  const TBytes sixth = Bookmark(6);
  bookmarks.insert(bookmarks.end(), sixth.begin(), sixth.end());
  // Kept from before the call, so the expected request does not depend on what the call leaves in
  // the caller's buffer.
  const TBytes sentBookmarks = bookmarks;
  EXPECT_EQ(FCursor->DeleteRecordBlock(2, records.data(), bookmarks.data()), 1);
  EXPECT_EQ(records[RecordSize], 2);
  EXPECT_EQ(ParamsOf(REQUEST_DELETERECORDBLOCK),
            TWire().Int(CursorID).Int(2).Raw(Filled(2 * RecordSize, 4)).Raw(sentBookmarks).Bytes());
  EXPECT_EQ(RaisedCode([&] { FCursor->RefreshRecordBlock(-1, records.data(), bookmarks.data()); }),
            ErrInvalidRequest);
  // Still the one delete: the refresh with a count of -1 was refused before it reached the server.
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{1360}));
}

// ---------------------------------------------------------------------------
// Posts, locks and refusals

TEST_F(RemoteCursorTest, APostCarriesItsBlobValuesAndAnEmptyOneWithoutBytes) {
  FReplies[REQUEST_APPENDRECORD] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 31, Bookmark(31)); });
  };
  const TBytes memo = {'x', 'y'};
  // A value goes as field number, flag, size and then its bytes. The second one is empty and ends
  // with its size of 0; no empty parameter follows it. A reader has to look at the size to know
  // whether bytes come next.
  const TMORVATRemoteBlobValue blobs[] = {{4, false, memo}, {5, true, {}}};
  const TBytes record = Filled(RecordSize, 2);
  FCursor->AppendRecord(record.data(), true, blobs);
  EXPECT_EQ(ParamsOf(REQUEST_APPENDRECORD), TWire()
                                                .Int(CursorID)
                                                .Raw(Bookmark(0))
                                                .Bool(false)
                                                .Bool(false)
                                                .Raw(record)
                                                .Bool(true)
                                                .Int(2)
                                                .Int(4)
                                                .Bool(false)
                                                .Int(2)
                                                .Raw(memo)
                                                .Int(5)
                                                .Bool(true)
                                                .Int(0)
                                                .Bytes());
  EXPECT_EQ(FCursor->State().RecordNumber, 31);
}

TEST_F(RemoteCursorTest, APostPastTheFrameCapIsRefusedBeforeAnythingIsSent) {
  // The value alone is as long as the cap. With the handle, the position, the record and the
  // length fields added, the message is sure to pass it.
  const std::vector<std::uint8_t> huge(static_cast<std::size_t>(RemoteFrameCap), 0);
  const TMORVATRemoteBlobValue blobs[] = {{4, false, huge}};
  const TBytes record = Filled(RecordSize, 2);
  EXPECT_EQ(RaisedCode([&] { FCursor->ModifyRecord(record.data(), false, false, blobs); }),
            ErrSaveStream);
  EXPECT_TRUE(Sent().empty());
}

// Every request that carries BLOB values or records of the caller's is
// measured before it goes: one past the frame cap is refused with 11313 and
// nothing reaches the server; one just below it goes.
TEST_F(RemoteCursorTest, EveryPostAndBlockWritePastTheFrameCapIsRefusedBeforeItGoes) {
  // A value that fills the message, and one of a tenth of it.
  std::vector<std::uint8_t> huge(static_cast<std::size_t>(RemoteFrameCap), 0);
  const std::span<const std::uint8_t> big(huge);
  // A tenth of the cap leaves ample room for the other parameters, so the same call goes out and
  // shows that the size was the reason for the refusal.
  const std::span<const std::uint8_t> small = big.first(big.size() / 10);
  std::vector<TMORVATFieldDefinition> fields(2);
  fields[0].DataType = dtInteger;
  fields[0].DataSize = 4;
  fields[1].DataType = dtBlob;
  fields[1].DataSize = 8;
  const TBytes values = {1, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  TBytes record = Filled(RecordSize, 2);
  std::uint8_t bookmark[4] = {};
  // Records and bookmarks of as many records as fill a message.
  const std::int32_t tooMany = RemoteFrameCap / (RecordSize + 4);
  // Call takes the BLOB value, so the same case can be run too large and then small enough. Code
  // tells which request has to arrive in the second run.
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::function<void(std::span<const std::uint8_t>)> Call;
  };
  const TCase cases[] = {
      {"append", REQUEST_APPENDRECORD,
       [&](std::span<const std::uint8_t> Value) {
         const TMORVATRemoteBlobValue blobs[] = {{4, false, Value}};
         FCursor->AppendRecord(record.data(), false, blobs);
       }},
      {"modify", REQUEST_MODIFYRECORD,
       [&](std::span<const std::uint8_t> Value) {
         const TMORVATRemoteBlobValue blobs[] = {{4, false, Value}};
         FCursor->ModifyRecord(record.data(), true, false, blobs);
       }},
      {"block add", REQUEST_ADDRECORDBLOCK,
       [&](std::span<const std::uint8_t> Value) {
         const std::span<const std::uint8_t> blobs[] = {Value};
         FCursor->AddRecordBlock(fields, values, blobs, record.data(), bookmark);
       }},
      {"block update", REQUEST_UPDATERECORDBLOCK,
       [&](std::span<const std::uint8_t> Value) {
         const std::span<const std::uint8_t> blobs[] = {Value};
         FCursor->UpdateRecordBlock(fields, values, blobs, record.data(), bookmark);
       }},
      {"block delete", REQUEST_DELETERECORDBLOCK,
       [&](std::span<const std::uint8_t> Value) {
         // This call has no BLOB value, so the size passed in merely chooses between a count that
         // is too large and one of 10. The large buffer serves as both records and bookmarks; at
         // eight and four bytes a record neither reads past its end.
         const std::int32_t n = Value.size() == big.size() ? tooMany : 10;
         FCursor->DeleteRecordBlock(n, huge.data(), huge.data());
       }},
      {"block refresh", REQUEST_REFRESHRECORDBLOCK,
       [&](std::span<const std::uint8_t> Value) {
         const std::int32_t n = Value.size() == big.size() ? tooMany : 10;
         FCursor->RefreshRecordBlock(n, huge.data(), huge.data());
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const std::size_t before = Sent().size();
    EXPECT_EQ(RaisedCode([&] { test.Call(big); }), ErrSaveStream);
    EXPECT_EQ(Sent().size(), before);
    // The scripted server's empty reply is too short for any of them: the
    // request went, which is all that counts here.
    RaisedCode([&] { test.Call(small); });
    ASSERT_EQ(Sent().size(), before + 1);
    EXPECT_EQ(Sent().back(), test.Code);
  }
}

TEST_F(RemoteCursorTest, ALockingReadSendsItsFlagAndARefusalArrivesWithItsCode) {
  bool refuse = false;
  FReplies[REQUEST_GETCURRECORD] = [&](TScriptedConnection& C) {
    if (refuse) {
      // The refusal comes in place of the reply's parameters and surfaces on the client as an
      // exception with the server's own code. It brings no state block, so there is nothing from
      // which the position could change.
      C.ReplyError(ErrRecordLock, {.TableName = "customers"});
      return;
    }
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackWord(0);
      PackState(R, 4, Bookmark(4));
      R.Pack(Filled(RecordSize, 4).data(), RecordSize);
    });
  };
  // Zeroed because the request carries the caller's record as it stands before the read. The
  // expected parameters hold those eight zeros ahead of the locking flag.
  std::uint8_t record[RecordSize] = {};
  EXPECT_EQ(FCursor->GetCurrentRecord(record, true), 0);
  EXPECT_EQ(record[3], 4);
  EXPECT_EQ(ParamsOf(REQUEST_GETCURRECORD), TWire()
                                                .Int(CursorID)
                                                .Raw(Bookmark(0))
                                                .Bool(false)
                                                .Bool(false)
                                                .Raw(Filled(RecordSize, 0))
                                                .Bool(true)
                                                .Bytes());
  refuse = true;
  EXPECT_EQ(RaisedCode([&] { FCursor->GetCurrentRecord(record, true); }), ErrRecordLock);
  // The 4 comes from the read before; a refused lock leaves the cursor where it was.
  EXPECT_EQ(FCursor->State().RecordNumber, 4);
}

TEST_F(RemoteCursorTest, TableLocksSemaphoresAndSizes) {
  FReplies[REQUEST_LOCKTABLE] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 6, Bookmark(6)); });
  };
  FReplies[REQUEST_LOCKSEMAPHORE] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { R.PackBoolean(true); });
  };
  FReplies[REQUEST_TABLESIZE] = [](TScriptedConnection& C) {
    // The size has to pass through 64 bits whole. The low 32 bits of this number are zero, so a
    // reader that cut it to an integer would return 0.
    C.Reply([](TMORVATMessageCodec& R) { R.PackInt64(std::int64_t{5} << 32); });
  };
  FCursor->LockTable();
  EXPECT_EQ(FCursor->State().RecordNumber, 6);
  // No answer is scripted for 400, so the server sends an empty reply and the call must manage
  // without a state block, unlike LockTable before it.
  FCursor->UnlockTable();
  EXPECT_TRUE(FCursor->LockSemaphore(12));
  EXPECT_EQ(FCursor->TableSize(), std::int64_t{5} << 32);
  // The flags alternate, so two neighbours exchanged in the request would show in the comparison
  // below.
  FCursor->FlushBuffers(true, false, true, false, true);
  EXPECT_EQ(Sent(), (std::vector<std::uint16_t>{390, 400, 420, 451, 310}));
  EXPECT_EQ(ParamsOf(REQUEST_LOCKSEMAPHORE), TWire().Int(CursorID).Int(12).Bytes());
  EXPECT_EQ(ParamsOf(REQUEST_FLUSHBUFFERS),
            TWire().Int(CursorID).Bool(true).Bool(false).Bool(true).Bool(false).Bool(true).Bytes());
}

// ---------------------------------------------------------------------------
// Replies unlike the cursor's sizes

TEST_F(RemoteCursorTest, RepliesUnlikeTheCursorsSizesLeaveThePositionAsItWas) {
  FReplies[REQUEST_REFRESH] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 2, Bookmark(2)); });
  };
  // Puts the cursor on record 2, the position that must outlast each of the failures that follow.
  FCursor->Refresh();
  struct TCase {
    const char* Name;
    std::function<void(TMORVATMessageCodec&)> Pack;
  };
  // A bookmark of five bytes where the cursor holds four, a state that stops after two numbers,
  // and a number sent in two bytes instead of four. The good numbers ahead of the fault are 9, so
  // a reader that stored them as it went would leave 9 instead of 2.
  const TCase cases[] = {
      {"bookmark too wide", [](TMORVATMessageCodec& R) { PackState(R, 9, TBytes(5, 9)); }},
      {"state cut short",
       [](TMORVATMessageCodec& R) {
         R.PackInteger(9);
         R.PackInteger(9);
       }},
      {"count as a Word",
       [](TMORVATMessageCodec& R) {
         R.PackInteger(9);
         R.PackInteger(9);
         R.PackWord(9);
       }},
  };
  for (const TCase& test : cases) {
    FReplies[REQUEST_REFRESH] = [&](TScriptedConnection& C) { C.Reply(test.Pack); };
    EXPECT_EQ(RaisedCode([&] { FCursor->Refresh(); }), ErrUncompressing) << test.Name;
    EXPECT_EQ(FCursor->State().RecordNumber, 2) << test.Name;
    EXPECT_EQ(FCursor->Bookmark()[0], 2) << test.Name;
  }
  // A read-ahead group with a record of another width.
  FReplies[REQUEST_GETNEXTRECORD] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackWord(0);
      PackState(R, 3, Bookmark(3));
      R.Pack(Filled(RecordSize + 1, 3).data(), RecordSize + 1);
    });
  };
  std::uint8_t record[RecordSize] = {};
  EXPECT_EQ(RaisedCode([&] { FCursor->GetNextRecord(record); }), ErrUncompressing);
  EXPECT_EQ(FCursor->State().RecordNumber, 2);
  // The caller's buffer is untouched as well: the group is checked before its record is copied
  // out.
  EXPECT_EQ(record[0], 0);
}

// Replies to the record requests unlike the cursor's sizes: nothing of the
// reply is taken, the position stays, the caller's record is not written.
TEST_F(RemoteCursorTest, RecordRepliesUnlikeTheCursorsSizesLeaveThePositionAsItWas) {
  FReplies[REQUEST_REFRESH] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 2, Bookmark(2)); });
  };
  // Pack builds the damaged reply and Call makes the request that meets it. The cursor is passed
  // in, which lets cases without captures share helpers such as readBlock.
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::function<void(TMORVATMessageCodec&)> Pack;
    std::function<void(TMORVATRemoteCursor&, std::uint8_t*)> Call;
  };
  // Builds a group that is sound but for the width of its record, so a case can be wrong in one
  // place alone. With the plain RecordSize it is a good group.
  const auto group = [](TMORVATMessageCodec& R, std::int32_t N, std::size_t Width) {
    R.PackWord(0);
    PackState(R, N, Bookmark(N));
    R.Pack(Filled(Width, static_cast<std::uint8_t>(N)).data(), static_cast<std::uint32_t>(Width));
  };
  // The count and the two widths are set apart from each other, so a case can make any one of them
  // disagree with the rest: a count of 2, for instance, over the bytes of a single record.
  const auto block = [](TMORVATMessageCodec& R, std::int32_t M, std::size_t Records,
                        std::size_t Bookmarks) {
    R.PackWord(0);
    PackState(R, 9, Bookmark(9));
    R.PackInteger(M);
    R.Pack(Filled(Records, 9).data(), static_cast<std::uint32_t>(Records));
    R.Pack(Filled(Bookmarks, 9).data(), static_cast<std::uint32_t>(Bookmarks));
  };
  const auto readBlock = [](TMORVATRemoteCursor& Cursor, std::uint8_t* Record) {
    std::int32_t n = 1;
    std::uint8_t bookmark[4] = {};
    Cursor.ReadRecordBlock(REQUEST_READFIRSTRECORDBLOCK, n, Record, bookmark);
  };
  const TCase cases[] = {
      {"current record one byte short", REQUEST_GETCURRECORD,
       [&](TMORVATMessageCodec& R) { group(R, 5, RecordSize - 1); },
       [](TMORVATRemoteCursor& Cursor, std::uint8_t* Record) {
         Cursor.GetCurrentRecord(Record, false);
       }},
      {"current record with a wide result", REQUEST_GETCURRECORD,
       [](TMORVATMessageCodec& R) {
         // Eight bytes, where a result comes in two or four. The value is 0, so the width alone is
         // the fault.
         R.PackInt64(0);
         PackState(R, 5, Bookmark(5));
         R.Pack(Filled(RecordSize, 5).data(), RecordSize);
       },
       [](TMORVATRemoteCursor& Cursor, std::uint8_t* Record) {
         Cursor.GetCurrentRecord(Record, false);
       }},
      {"block records one byte long", REQUEST_READFIRSTRECORDBLOCK,
       [&](TMORVATMessageCodec& R) { block(R, 1, RecordSize + 1, 4); }, readBlock},
      {"block bookmarks of another width", REQUEST_READFIRSTRECORDBLOCK,
       [&](TMORVATMessageCodec& R) { block(R, 1, RecordSize, 5); }, readBlock},
      {"block count past the records", REQUEST_READFIRSTRECORDBLOCK,
       [&](TMORVATMessageCodec& R) { block(R, 2, RecordSize, 4); }, readBlock},
      {"a read-ahead group whose state ends early", REQUEST_GETNEXTRECORD,
       [](TMORVATMessageCodec& R) {
         R.PackWord(0);
         R.PackInteger(5);
       },
       [](TMORVATRemoteCursor& Cursor, std::uint8_t* Record) { Cursor.GetNextRecord(Record); }},
      // Of the usual size, every length where it belongs but the first two:
      // the record number 8 bytes long, the physical one empty.
      {"a read-ahead group whose state has a length moved", REQUEST_GETNEXTRECORD,
       [](TMORVATMessageCodec& R) {
         R.PackWord(0);
         // Eight bytes and then none take as much room as the usual four and four. The group's
         // total size is therefore right and later lengths lie where they are expected; the fault
         // shows only if the first two lengths are checked as well.
         R.PackInt64(5);
         R.Pack(nullptr, 0);
         R.PackInteger(30);
         R.PackInteger(31);
         R.PackInteger(5);
         R.PackDouble(45000.25);
         R.PackInteger(32);
         R.Pack(Bookmark(5).data(), 4);
         R.PackBoolean(false);
         R.PackBoolean(false);
         R.Pack(Filled(RecordSize, 5).data(), RecordSize);
       },
       [](TMORVATRemoteCursor& Cursor, std::uint8_t* Record) { Cursor.GetNextRecord(Record); }},
  };
  FCursor->Refresh();
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    FReplies[test.Code] = [&](TScriptedConnection& C) { C.Reply(test.Pack); };
    // Eight bytes more than a record. A call that wrongly copied an overlong record would write
    // into the spare part and be caught by the count of zeros, instead of writing past the array.
    std::uint8_t record[RecordSize + 8] = {};
    EXPECT_EQ(RaisedCode([&] { test.Call(*FCursor, record); }), ErrUncompressing);
    EXPECT_EQ(FCursor->State().RecordNumber, 2);
    EXPECT_EQ(FCursor->Bookmark()[0], 2);
    EXPECT_EQ(std::count(record, record + sizeof record, 0), static_cast<long>(sizeof record));
  }

  // Read-ahead: the first group is taken, the damaged second one is not, and
  // the next read asks the server anew.
  int asked = 0;
  FReplies[REQUEST_GETNEXTRECORD] = [&](TScriptedConnection& C) {
    ++asked;
    C.Reply([&](TMORVATMessageCodec& R) {
      // The first group is good and the second has a record two bytes too wide. Read one takes
      // record 3; read two fails, keeps the position on 3 and drops what is left of the reply;
      // read three has to ask again, which makes two requests.
      group(R, 3, RecordSize);
      group(R, 4, RecordSize + 2);
    });
  };
  FCursor->SetRecordsToRead(2);
  std::uint8_t record[RecordSize] = {};
  ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  EXPECT_EQ(record[0], 3);
  EXPECT_EQ(RaisedCode([&] { FCursor->GetNextRecord(record); }), ErrUncompressing);
  EXPECT_EQ(FCursor->State().RecordNumber, 3);
  EXPECT_EQ(FCursor->Bookmark()[0], 3);
  EXPECT_EQ(record[0], 3);
  EXPECT_FALSE(FCursor->HasBufferedRecords());
  ASSERT_EQ(FCursor->GetNextRecord(record), 0);
  EXPECT_EQ(asked, 2);
}

// ---------------------------------------------------------------------------
// BLOBs

TEST_F(RemoteCursorTest, OpenBlobBringsTheRecordAndTheWholeValue) {
  FReplies[REQUEST_OPENBLOB] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.Pack(Filled(RecordSize, 0xFD).data(), RecordSize);
      // The size goes ahead of the bytes and has to agree with them. Later in the test the same
      // four bytes come with a size of 5 and are refused.
      R.PackInteger(4);
      R.PackString("memo");
    });
  };
  std::uint8_t record[RecordSize] = {};
  TMORVATBlobBytes value;
  FCursor->OpenBlob(2, record, 1, false, false, value);
  EXPECT_EQ(std::string(value.begin(), value.end()), "memo");
  EXPECT_EQ(record[0], 0xFD);
  EXPECT_EQ(ParamsOf(REQUEST_OPENBLOB), TWire()
                                            .Int(CursorID)
                                            .Word(2)
                                            .Raw(Filled(RecordSize, 0))
                                            .Raw({1})
                                            .Bool(false)
                                            .Bool(false)
                                            .Bytes());
  // Its request is the handle and one flag; the server answers with an empty reply.
  FCursor->FreeAllBlobs(true);
  EXPECT_EQ(ParamsOf(REQUEST_FREEALLBLOBS), TWire().Int(CursorID).Bool(true).Bytes());

  // A size unlike the bytes.
  FReplies[REQUEST_OPENBLOB] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.Pack(Filled(RecordSize, 0xFD).data(), RecordSize);
      R.PackInteger(5);
      R.PackString("memo");
    });
  };
  EXPECT_EQ(RaisedCode([&] { FCursor->OpenBlob(2, record, 1, false, false, value); }),
            ErrUncompressing);
}

// ---------------------------------------------------------------------------
// Callbacks and closing

TEST_F(RemoteCursorTest, CallbacksAreServedWhileARequestWaits) {
  TBytes answer;
  FReplies[REQUEST_SETTOBEGIN] = [&](TScriptedConnection& C) {
    // A progress callback wants no answer, so the script goes straight on. The filter callback
    // after it does, and the script must take that answer with Next() before it sends the real
    // reply.
    C.Callback(2, [](TMORVATMessageCodec& R) { R.PackWord(40); });
    C.Callback(1, [](TMORVATMessageCodec& R) {
      R.Pack(Filled(RecordSize, 1).data(), RecordSize);
      R.PackInteger(12);
      R.PackInteger(CursorID);
    });
    EXPECT_TRUE(C.Next());
    EXPECT_EQ(C.Code(), REQUEST_CALLBACKRESPONSE);
    // The answer arrives as a request of its own with the code REQUEST_CALLBACKRESPONSE, and its
    // parameters are what the filter handler decided.
    answer = C.Params();
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 1, Bookmark(1), true); });
  };
  std::vector<std::uint16_t> progress;
  std::int32_t filteredRecord = 0;
  FCursor->Events.OnProgress = [&](std::uint16_t Percent) { progress.push_back(Percent); };
  FCursor->Events.OnFilter = [&](std::int32_t ID, std::span<const std::uint8_t>,
                                 std::int32_t RecordNumber) {
    filteredRecord = RecordNumber;
    // True only if the handle packed at the end of the callback came through to the handler. The
    // expected answer of true depends on it.
    return ID == CursorID;
  };
  FCursor->SetToBegin();
  EXPECT_EQ(progress, (std::vector<std::uint16_t>{40}));
  EXPECT_EQ(filteredRecord, 12);
  EXPECT_EQ(answer, TWire().Bool(true).Bytes());
  EXPECT_TRUE(FCursor->State().IsBOF);
}

TEST_F(RemoteCursorTest, AScanGoesOnAfterALostConnectionAndALostPostIsNotSentAgain) {
  ServeRecords(REQUEST_GETNEXTRECORD, 30);
  // The first 250 is cut off before its handler runs, so FServerAt has not moved when the client
  // sends the request again on the second connection.
  FDrop = {REQUEST_GETNEXTRECORD};
  FCursor->SetRecordsToRead(3);
  std::uint8_t record[RecordSize];
  std::vector<int> read;
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(FCursor->GetNextRecord(record), 0);
    read.push_back(record[0]);
  }
  EXPECT_EQ(read, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  // Seven reads at three records a reply take three requests, for 1 to 3, 4 to 6 and 7 to 9. They
  // follow the login code on the second connection; the dropped 250 belongs to the first.
  EXPECT_EQ(CodesOf(*FServer, 1), (std::vector<std::uint16_t>{10, 250, 250, 250}));

  // A post changes something: lost on its way back, it raises 11276 and is
  // not sent twice.
  FReplies[REQUEST_APPENDRECORD] = [](TScriptedConnection& C) { C.Close(); };
  const TBytes bytes = Filled(RecordSize, 1);
  EXPECT_EQ(RaisedCode([&] { FCursor->AppendRecord(bytes.data(), false, {}); }), ErrConnectionLost);
  const std::vector<std::uint16_t> codes = FServer->Codes();
  // Counted over the codes of the server as a whole, so a second attempt on a new connection would
  // show as 2.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), REQUEST_APPENDRECORD), 1);
}

// A cache-error callback up to the server's failure: the new record (1s),
// the old one (2s), record 14, a delete, retrying.
void PackCacheErrorHead(TMORVATMessageCodec& R) {
  // The new record goes before the old one. The fills of 1 and 2 let the handler's check notice if
  // the two were exchanged.
  R.Pack(Filled(RecordSize, 1).data(), RecordSize);
  R.Pack(Filled(RecordSize, 2).data(), RecordSize);
  R.PackInteger(14);
  R.PackByte(2);
  R.PackBoolean(true);
}

TEST_F(RemoteCursorTest, DataLostAndCacheErrorCallbacksAreAnswered) {
  std::vector<TBytes> answers;
  FReplies[REQUEST_SETTOEND] = [&](TScriptedConnection& C) {
    // The two flags go out as true and false, and the handler turns both round. The answer of
    // false and true therefore must come from the handler and not be an echo of what the server
    // sent.
    C.Callback(6, [](TMORVATMessageCodec& R) {
      R.PackByte(1);
      R.PackString("Idx");
      R.PackBoolean(true);
      R.PackBoolean(false);
    });
    EXPECT_TRUE(C.Next());
    answers.push_back(C.Params());
    // Sent only after the answer to the first callback was taken, so the two answers lie in the
    // list in the order of the callbacks. This one is answered with the single byte that the
    // handler sets, 3.
    C.Callback(8, [](TMORVATMessageCodec& R) {
      PackCacheErrorHead(R);
      R.PackErrorNames({.TableName = "Konto", .Message = "changed meanwhile"});
    });
    EXPECT_TRUE(C.Next());
    answers.push_back(C.Params());
    C.Reply([](TMORVATMessageCodec& R) { PackState(R, 30, Bookmark(30), false, true); });
  };
  std::string context;
  FCursor->Events.OnDataLost = [&](std::uint8_t Cause, const std::string& Context, bool& Continue,
                                   bool& StopAsking) {
    context = Context;
    EXPECT_EQ(Cause, 1);
    Continue = false;
    StopAsking = true;
  };
  std::int32_t errorRecord = 0;
  FCursor->Events.OnCacheError = [&](std::int32_t RecordNumber, std::uint8_t Operation,
                                     bool Retrying, std::span<const std::uint8_t> NewRecord,
                                     std::span<const std::uint8_t> OldRecord,
                                     const EMORVATEngineError& Failure, std::uint8_t& Response) {
    errorRecord = RecordNumber;
    // The server's names under the callback's code.
    EXPECT_EQ(Failure.ErrorCode(), ResultCallback);
    EXPECT_EQ(Failure.ErrorTableName(), "Konto");
    EXPECT_EQ(Failure.ErrorMessage(), "changed meanwhile");
    EXPECT_FALSE(Failure.ErrorRemoteName().empty());
    EXPECT_EQ(Operation, 2);
    EXPECT_TRUE(Retrying);
    EXPECT_EQ(NewRecord[0], 1);
    EXPECT_EQ(OldRecord[0], 2);
    Response = 3;
  };
  FCursor->SetToEnd();
  EXPECT_EQ(context, "Idx");
  EXPECT_EQ(errorRecord, 14);
  EXPECT_EQ(answers, (std::vector<TBytes>{TWire().Bool(false).Bool(true).Bytes(),
                                          TWire().Raw({3}).Bytes()}));
  EXPECT_TRUE(FCursor->State().IsEOF);
}

// A cache-error callback that ends before the server's failure is damaged:
// the handler is not asked and the request fails.
TEST_F(RemoteCursorTest, ACacheErrorCallbackWithoutTheServersFailureIsDamaged) {
  FReplies[REQUEST_SETTOEND] = [](TScriptedConnection& C) {
    // Ends right after the retry flag, where the table name and message would follow. The client
    // has to find this out before it calls the handler, as it would have no failure to pass on.
    C.Callback(8, [](TMORVATMessageCodec& R) { PackCacheErrorHead(R); });
    C.Next();
  };
  bool asked = false;
  FCursor->Events.OnCacheError = [&](std::int32_t, std::uint8_t, bool,
                                     std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                     const EMORVATEngineError&, std::uint8_t&) { asked = true; };
  EXPECT_EQ(RaisedCode([&] { FCursor->SetToEnd(); }), ErrUncompressing);
  EXPECT_FALSE(asked);
}

TEST_F(RemoteCursorTest, ClosingWithTheServerGoneRaisesNothing) {
  FReplies[REQUEST_CLOSECURSOR] = [](TScriptedConnection& C) { C.Close(); };
  FReplies[REQUEST_FREECURSOR] = [](TScriptedConnection& C) { C.Close(); };
  // Refuses the new connection, so the lost one stays lost and Close and Free have to cope with
  // that alone.
  FClient->OnReconnect = [](bool& Continue, bool&) { Continue = false; };
  EXPECT_NO_THROW(FCursor->Close());
  EXPECT_NO_THROW(FCursor->Free());
  // The handle is given up although the server did not confirm it.
  EXPECT_EQ(FCursor->RemoteID(), 0);
}

// ---------------------------------------------------------------------------
// Tables and filters

// A 768-byte definition image with the bytes put at their offsets.
TBytes Image(std::initializer_list<std::pair<std::size_t, TBytes>> Parts) {
  // Starts from zeros, so a test names just the bytes that differ and the comparison still covers
  // the remaining ones. A part has to end within the 768 bytes, as the copy does not check it.
  TBytes image(768, 0);
  for (const auto& [offset, bytes] : Parts)
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return image;
}

TBytes Counted(const std::string& Text) {
  // One count byte and then the text: "Konto" gives 5 and five letters. The single byte limits it
  // to 255 characters.
  TBytes bytes{static_cast<std::uint8_t>(Text.size())};
  bytes.insert(bytes.end(), Text.begin(), Text.end());
  return bytes;
}

TEST_F(RemoteCursorTest, CreateTableSendsSettingsRulesAndDefinitionsInTheirOrder) {
  std::vector<TMORVATFieldDefinition> fields = {
      {.FieldNum = 1, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 12},
      {.FieldNum = 2, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger, .DataSize = 4}};
  TMORVATNewTable table;
  table.NewLocaleID = 1030;
  table.NewUserMajorVersion = 2;
  table.NewUserMinorVersion = 3;
  table.NewDescription = "To felter";
  table.NewIndexPageSize = 4096;
  table.NewBlobBlockSize = 1024;
  table.FieldDefinitions = fields;
  // The list is cleared and the definition goes into slot 1. Slot 0 stays empty but is sent all
  // the same, as an image of zeros ahead of KontoIdx, and NumberOfIndexes does not count it.
  table.IndexDefinitions = {};
  table.IndexDefinitions[1].IndexName = TIndexName("KontoIdx");
  table.IndexDefinitions[1].KeyFields[0] = 1;
  table.NumberOfIndexes = 1;
  TMORVATRemoteTextRules rules;
  rules.SpaceChars = " ,";
  rules.IncludeChars = "-";
  FCursor->CreateTable("Konti", /*Temporary=*/false, table, rules, /*OverwriteExisting=*/true);

  // Field number at 0, counted name at 2, type at 164, length at 166 and data size at 169. The
  // numbers go low byte first, so a length of 12 is 12, 0. These offsets are written out by hand
  // and thus check the layout itself.
  const TBytes konto = Image({{0, {1, 0}}, {2, Counted("Konto")}, {164, {1}}, {166, {12, 0}}});
  const TBytes beloeb = Image({{0, {2, 0}}, {2, Counted("Beloeb")}, {164, {6}}, {169, {4, 0}}});
  const TBytes none = Image({});
  // An index image begins with its counted name, and its first key field is a two-byte number at
  // offset 259.
  const TBytes kontoIdx = Image({{0, Counted("KontoIdx")}, {259, {1, 0}}});
  EXPECT_EQ(ParamsOf(REQUEST_CREATETABLE), TWire()
                                               .Int(CursorID)
                                               .Str("Konti")
                                               .Bool(false)
                                               .Int(1030)
                                               .Word(2)
                                               .Word(3)
                                               .Bool(false)
                                               .Str("")
                                               .Str("To felter")
                                               .Int(4096)
                                               .Int(1024)
                                               .Int(0)
                                               // No stop-word list: the engine's own.
                                               .Int(-1)
                                               .Str(" ,")
                                               .Str("-")
                                               .Bool(true)
                                               .Word(2)
                                               .Raw(konto)
                                               .Raw(beloeb)
                                               .Raw({1})
                                               .Raw(none)
                                               .Raw(kontoIdx)
                                               .Raw(none)
                                               .Bytes());
}

TEST_F(RemoteCursorTest, AnExpressionFilterSendsThePackedTreeAndItsFlags) {
  // Konto = 'A': the comparison, then the column, then the constant.
  auto* root = new TMORVATExprToken;
  root->SetTokenLiteral("=");
  root->SetTokenType(etBINARY);
  root->SetTokenOperator(eoEQ);
  root->SetDataType(dtBoolean);
  root->SetDataSize(2);
  auto* column = new TMORVATExprToken;
  column->SetTokenLiteral("Konto");
  column->SetTokenType(etFIELD);
  column->SetFieldName("Konto");
  column->SetFieldNumber(1);
  column->SetDataType(dtString);
  column->SetDataSize(2);
  // Set so that the column's node carries value bytes which can be recognised: its two value bytes
  // are packed as 'B', 0 even though it is a column and not a constant.
  column->Value()[0] = 'B';
  auto* constant = new TMORVATExprToken;
  constant->SetTokenLiteral("'A'");
  constant->SetTokenType(etCONST);
  constant->SetDataType(dtString);
  constant->SetDataSize(2);
  constant->Value()[0] = 'A';
  root->SetLeftExpToken(column);
  root->SetRightExpToken(constant);
  std::vector<std::uint8_t> packed;
  // The packed bytes are all that the rest of the test needs, so the hand-built tree is freed at
  // once and no later check can leave it behind.
  const std::int32_t size = PackExprTree(root, packed);
  FreeExprTree(root);

  // A node: literal, kind, operator, optimise level, column name, column
  // number, data size, value, null flag, partial length, case and
  // descending flags, type, sub-type, decimals, left and right offsets,
  // argument count and offset (111 bytes and the three texts).
  const auto node = [](const std::string& Literal, std::uint8_t Kind, std::uint8_t Operator,
                       const std::string& Column, std::uint16_t Number, TBytes Value,
                       std::uint8_t Type, std::int32_t Left, std::int32_t Right) {
    // The 111 bytes are the 19 length fields, 76 bytes, and 35 bytes of fixed-width values. The
    // literal, the column name and the value add their own lengths.
    return TWire()
        .Str(Literal)
        .Raw({Kind})
        .Raw({Operator})
        .Raw({0})
        .Str(Column)
        .Word(Number)
        .Int(static_cast<std::int32_t>(Value.size()))
        .Raw(Value)
        .Bool(false)
        .Int(0)
        .Bool(false)
        .Bool(false)
        .Raw({Type})
        .Raw({0})
        .Raw({0})
        .Int(Left)
        .Int(Right)
        .Int(0)
        .Int(0)
        .Bytes();
  };
  // The root takes 111 + 1 + 2 bytes; the column 111 + 5 + 5 + 2.
  TBytes tree = node("=", 2, 3, "", 0, {0, 0}, 4, 114, 237);
  const TBytes left = node("Konto", 5, 0, "Konto", 1, {'B', 0}, 1, 0, 0);
  const TBytes right = node("'A'", 6, 0, "", 0, {'A', 0}, 1, 0, 0);
  ASSERT_EQ(left.size(), 123u);
  tree.insert(tree.end(), left.begin(), left.end());
  tree.insert(tree.end(), right.begin(), right.end());
  ASSERT_EQ(size, static_cast<std::int32_t>(tree.size()));

  FReplies[REQUEST_ADDEXPRFILTER] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      // The handle and then the optimise level in one byte; the two go into the returned filter.
      R.PackInteger(4);
      R.PackByte(2);
    });
  };
  const TMORVATRemoteFilter filter =
      FCursor->AddExpressionFilter(packed, /*UseExisting=*/false, /*CalculateCosts=*/true);
  EXPECT_EQ(filter.Handle, 4);
  EXPECT_EQ(filter.OptimizeLevel, 2);
  EXPECT_EQ(ParamsOf(REQUEST_ADDEXPRFILTER), TWire()
                                                 .Int(CursorID)
                                                 .Int(static_cast<std::int32_t>(tree.size()))
                                                 .Raw(tree)
                                                 .Bool(true)
                                                 .Bool(false)
                                                 .Bool(true)
                                                 .Bytes());
}

TEST_F(RemoteCursorTest, CountsAndSizesNoServerTakesAreRefusedBeforeAnythingGoesOut) {
  std::vector<TMORVATFieldDefinition> many(1025);
  TMORVATNewTable tooManyFields;
  tooManyFields.FieldDefinitions = many;
  TMORVATNewTable tooManyIndexes;
  tooManyIndexes.NumberOfIndexes = 31;
  std::vector<std::int16_t> locateFields(129, 1);
  const TBytes record(RecordSize, 0);
  // One byte more than a message holds, never touched.
  const std::size_t streamSize = static_cast<std::size_t>(RemoteFrameCap);
  // Allocated without being zeroed, which a vector would not allow, so the large block costs
  // little. Its bytes are unset and must not be read, which holds because the size is refused
  // first.
  std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[streamSize]);

  // The expected code is part of the case because the refusals differ: counts out of range give
  // ErrInvalidRequest, a stream that is too long gives ErrLoadStream.
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    TMORVATErrorCode Expected;
  };
  const std::vector<TCase> cases = {
      {"1025 fields",
       [&] { FCursor->CreateTable("x", false, tooManyFields, {}, false); }, ErrInvalidRequest},
      {"31 secondary indexes",
       [&] { FCursor->AlterTable("x", tooManyIndexes, {}, false, false, false); },
       ErrInvalidRequest},
      {"locate of 129 fields",
       [&] { FCursor->Locate(locateFields, record.data(), false, 0, nullptr); }, ErrInvalidRequest},
      {"locate of no field",
       [&] { FCursor->Locate({}, record.data(), false, 0, nullptr); }, ErrInvalidRequest},
      {"a stream past the frame cap",
       [&] { FCursor->LoadFromStream({stream.get(), streamSize}, 0, false, false); },
       ErrLoadStream},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(RaisedCode(c.Call), c.Expected);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RemoteCursorTest, RequestsCarryWhatTheServersVersionReads) {
  FReplies[REQUEST_ADDEXPRFILTER] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackInteger(4);
      R.PackByte(1);
    });
  };
  FReplies[REQUEST_ACTIVATEFILTER] = [this](TScriptedConnection& C) {
    C.Reply([&](TMORVATMessageCodec& R) {
      // The double goes ahead of the state block, and only from version 4.06 on. The handler asks
      // the session for the version, so its reply changes with the server of the round.
      if (FClient->RemoteEngineVersion() >= 40600) R.PackDouble(0.25);
      PackState(R, 1, Bookmark(1));
    });
  };
  FReplies[REQUEST_SAVETOSTREAM] = [](TScriptedConnection& C) {
    C.Reply([](TMORVATMessageCodec& R) {
      R.PackInteger(2);
      R.Pack("st", 2);
      PackState(R, 1, Bookmark(1));
    });
  };
  FReplies[REQUEST_COPYTABLE] = FReplies[REQUEST_ADDSECONDARYINDEX] =
      FReplies[REQUEST_LOADFROMSTREAM] = [](TScriptedConnection& C) {
        C.Reply([](TMORVATMessageCodec& R) { PackState(R, 1, Bookmark(1)); });
      };
  // Every reply below leaves the cursor on record 1.
  const TBytes position = TWire().Raw(Bookmark(1)).Bool(false).Bool(false).Bytes();
  // Puts the handle and the position in front of a call's own parameters, the common start of the
  // index and stream requests here. Filters and copies carry the handle without a position, so
  // their expectations are built directly.
  const auto withPosition = [&](TWire Wire) {
    TWire full;
    full.Int(CursorID);
    TBytes bytes = full.Bytes();
    bytes.insert(bytes.end(), position.begin(), position.end());
    bytes.insert(bytes.end(), Wire.Bytes().begin(), Wire.Bytes().end());
    return bytes;
  };
  TMORVATIndexDefinition index{};
  index.IndexName = TIndexName("Idx");
  TBytes image(768, 0);
  // The expected image comes from the definition's own Store, so this test checks where the image
  // stands in the request and not its layout; the CreateTable test checks offsets by hand.
  index.Store(std::span<std::uint8_t, 768>(image.data(), 768));
  const TBytes stream = {'s', 't'};

  // The limits used below are 40600, 41100, 41700, 42500 and 43500. The first version lies below
  // them all, and each next one passes exactly one more: 41000 passes 40600, 41600 passes 41100,
  // and so on up to 45100. A failure thus points to a single change.
  for (const std::int64_t version : {40500, 41000, 41600, 42400, 43400, 45100}) {
    SCOPED_TRACE("server " + std::to_string(version));
    ReconnectTo(version);
    FCursor->SetBookmarkSize(4);
    const TBytes tree = {1, 2, 3};
    FCursor->AddExpressionFilter(tree, true, false);
    // Of the flags after the tree, the second is UseExisting. CalculateCosts is the last one and
    // is appended in the check itself, so that the older servers' additional false lands between
    // them.
    TWire filter = TWire().Int(CursorID).Int(3).Raw(tree).Bool(true).Bool(true);
    // Servers before 4.11 read one parameter more.
    if (version < 41100) filter.Bool(false);
    EXPECT_EQ(ParamsOf(REQUEST_ADDEXPRFILTER), filter.Bool(false).Bytes());

    // An older server sends no figure, and the call then returns 0.0 instead of taking the first
    // bytes of the state block for one.
    EXPECT_EQ(FCursor->ActivateFilter(4), version >= 40600 ? 0.25 : 0.0);
    EXPECT_EQ(FCursor->State().RecordNumber, 1);

    FCursor->CopyTable("", "Kopi", true, false, /*CopyData=*/false);
    TWire copy = TWire().Int(CursorID).Str("").Str("Kopi").Bool(true).Bool(false);
    // Only a server from 4.35 on is told whether to copy the data. For an older one the parameter
    // is left out altogether, since one more than it reads would not fit its request.
    if (version >= 43500) copy.Bool(false);
    EXPECT_EQ(ParamsOf(REQUEST_COPYTABLE), copy.Bytes());

    FCursor->AddIndex(false, index, false, /*SendDataLost=*/true);
    TWire add = TWire().Raw(image).Bool(false);
    if (version >= 42500) add.Bool(true);
    EXPECT_EQ(ParamsOf(REQUEST_ADDSECONDARYINDEX), withPosition(add));

    std::vector<std::uint8_t> saved;
    FCursor->SaveToStream(saved, 0, false);
    EXPECT_EQ(saved, (std::vector<std::uint8_t>{'s', 't'}));
    FCursor->LoadFromStream(stream, 0, true, false);
    // From 4.17 on the mode byte stands ahead of the flags in both requests, and the load has one
    // more flag at its end. The branch is split for that reason: the mode must be appended before
    // the common flag and the last flag after it.
    TWire save;
    TWire load = TWire().Int(2).Raw(stream);
    if (version >= 41700) {
      save.Raw({0});
      load.Raw({0});
    }
    save.Bool(false);
    load.Bool(true);
    if (version >= 41700) load.Bool(false);
    EXPECT_EQ(ParamsOf(REQUEST_SAVETOSTREAM), withPosition(save));
    EXPECT_EQ(ParamsOf(REQUEST_LOADFROMSTREAM), withPosition(load));
    // A mode an old server does not know goes nowhere.
    if (version < 41700) {
      EXPECT_EQ(RaisedCode([&] { FCursor->SaveToStream(saved, 2, false); }), ErrInvalidRequest);
    }
  }
}

}  // namespace
}  // namespace morvat::remote_cursor_test
