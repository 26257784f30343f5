// The server's stream, file, BLOB and filter requests, sent as raw frames
// over loopback to a real server, their answers compared with the same work
// on a local session over the same tables.
#include "engine/server/stream_filter_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"
#include "engine/remote/message_codec.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_session.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/sql/statement_manager.h"
#include "engine/storage/database_events.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"
#include "testing/remote/raw_frame_client.h"

namespace morvat::stream_filter_handlers_test {
namespace {

namespace fs = std::filesystem;
using mtest::Concat;
using mtest::Param;
using mtest::ParamInteger;
using mtest::ParamString;
using mtest::TBytes;

// The width is part of the request format: a parameter of another width is answered with 15002, so
// a mode, a delimiter character or a callback answer must go out as exactly one byte.
TBytes ParamByte(std::uint8_t Value) {
  return Param(&Value, 1);
}
// A boolean is one byte, 1 or 0, the same shape as ParamByte. Two of them in the wrong order
// therefore still unpack, with the wrong meaning, so check the order of flags against the
// request's layout.
TBytes ParamBool(bool Value) {
  return ParamByte(Value ? 1 : 0);
}
// Stored little-endian whatever the host's own order: 1025 goes out as the bytes 01 04. Field
// numbers and column counts take this width.
TBytes ParamWord(std::uint16_t Value) {
  std::uint8_t bytes[2];
  StoreLE<std::uint16_t>(bytes, Value);
  return Param(bytes, 2);
}
// Bytes without a length in front, unlike ParamString. It suits Item, which adds the length
// itself, and comparisons with reply parameters, whose lengths Read has already removed.
TBytes Text(std::string_view Value) {
  return TBytes(Value.begin(), Value.end());
}

// One reply as it came: its code and its parameters.
struct TReply {
  // 0 is the server's success code, so a default-constructed reply looks like a success. Read
  // overwrites it before anything can fail.
  std::uint16_t Code = 0;
  // The parameters in the order sent, without their length prefixes. Tests find values by
  // position, so a parameter added in front of a reply shifts the indexes used with it.
  std::vector<TBytes> Params;
  // A missing parameter makes at() throw, which fails the test instead of reading past the list.
  // The parameter's own size is not checked, so it must hold at least four bytes.
  std::int32_t Int(std::size_t I) const { return LoadLE<std::int32_t>(Params.at(I).data()); }
  std::uint16_t Word(std::size_t I) const { return LoadLE<std::uint16_t>(Params.at(I).data()); }
};

// A client of plain frames: its requests, and the answers it gives to the
// server's callbacks.
class TClient {
 public:
  // What the client answers to a callback (its parameters after the type):
  // the parameters of its 780 answer, none for callbacks without an answer.
  using TOnCallback = std::function<std::optional<TBytes>(std::uint16_t Type, const TReply&)>;

  explicit TClient(int Port) : FRaw(Port) {}

  // Packs one request frame with the digest of the engine's current signature, so client and
  // server in this process agree on it. The digest is copied byte for byte into the array type
  // that MakeFrame takes.
  void Send(std::uint16_t Code, const TBytes& Params) {
    mtest::TDigestBytes signature;
    std::memcpy(signature.data(), GetEngineManager().SignatureDigest().Bytes.data(),
                signature.size());
    // A failed ASSERT leaves only Send, and needs it to return void. Request still goes on to Read
    // afterwards, where a missing frame shows up as code 0xFFFF.
    ASSERT_TRUE(FRaw.Send(mtest::MakeFrame(signature, Code, Params)));
  }
  // Splits a frame into code and parameters: the code is at offset 21, the byte count of the
  // parameters at 23, the parameters from 27 on, each behind its own four-byte length.
  TReply Read() {
    const TBytes frame = FRaw.ReadFrame(20000);
    TReply reply;
    // Set before the length check, so that a timeout or a closed connection cannot pass for the
    // success code 0.
    reply.Code = 0xFFFF;
    if (frame.size() < 27) return reply;
    reply.Code = LoadLE<std::uint16_t>(frame.data() + 21);
    // The count covers the parameters with their length prefixes. For one of 4 bytes and one of 1
    // byte it is 8 + 5 = 13, so the end is 40.
    const std::size_t end = 27 + LoadLE<std::uint32_t>(frame.data() + 23);
    // With that end of 40 the loop stands at 27, then 35, then 40, where no room is left for
    // another length and it stops. A parameter of length 0 still becomes an entry, an empty one,
    // so later positions stay right.
    for (std::size_t at = 27; at + 4 <= end;) {
      const std::size_t length = LoadLE<std::uint32_t>(frame.data() + at);
      reply.Params.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                frame.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      at += 4 + length;
    }
    return reply;
  }
  // The reply of the request; callbacks on the way are answered by
  // OnCallback (none expected without one).
  TReply Request(std::uint16_t Code, const TBytes& Params, const TOnCallback& OnCallback = {}) {
    Send(Code, Params);
    // The server may ask several times before it answers, so frames are read until one is not a
    // callback. A handler may itself call Request on this client: the inner call consumes its own
    // reply before the outer loop sends the answer to the callback.
    for (;;) {
      TReply reply = Read();
      if (reply.Code != ResultCallback) return reply;
      const std::uint16_t type = reply.Word(0);
      // Recorded before the handler runs and kept over later requests, so tests that count types
      // see everything since the client was made.
      Callbacks.push_back(type);
      // An unexpected callback is reported but the loop goes on without answering it. If the
      // server waits for an answer, the next Read ends with 0xFFFF.
      EXPECT_TRUE(OnCallback) << "callback " << type;
      std::optional<TBytes> answer;
      if (OnCallback) answer = OnCallback(type, reply);
      // An empty optional means that no answer is sent at all, as for progress. That differs from
      // empty bytes, which would send an answer without parameters.
      if (answer) Send(REQUEST_CALLBACKRESPONSE, *answer);
    }
  }

  // Must come before Login. The version, times 10000 (45100 is 4.51), decides which layouts the
  // server uses for this session, so requests sent later must be packed to match it.
  void Connect(std::int64_t Version) {
    const TReply reply =
        Request(REQUEST_CONNECTPARAMS, Concat({mtest::ParamInt64(Version), ParamBool(false),
                                               ParamString("HOST-1:100"), ParamInteger(1)}));
    ASSERT_EQ(reply.Code, 0);
    SessionHandle = reply.Int(0);
    // The session's unique ID is the fifth parameter. It is kept because a reconnect has to
    // present it together with the session handle.
    if (reply.Params.size() > 4) UniqueID.assign(reply.Params[4].begin(), reply.Params[4].end());
  }
  void Login(std::string_view User, std::string_view Password) {
    ASSERT_EQ(Request(REQUEST_LOGIN, mtest::LoginParams(User, Password)).Code, 0);
  }
  // Gives 0 when the reply has no parameters, so a failed open is reported here and the caller
  // goes on with a handle that later requests can be refused for.
  std::int32_t OpenDatabase(std::string_view Name) {
    const TReply reply = Request(REQUEST_OPENDATADIR, Concat({ParamString(Name), ParamByte(0)}));
    EXPECT_EQ(reply.Code, 0);
    return reply.Params.empty() ? 0 : reply.Int(0);
  }

  std::int32_t SessionHandle = 0;
  std::string UniqueID;
  std::vector<std::uint16_t> Callbacks;

 private:
  mtest::TRawFrameClient FRaw;
};

using mtest::TRemoteCursor;

// One item of a packed tree node: its length, then its bytes.
void Item(TBytes& Out, const TBytes& Bytes) {
  // The length goes in front of the bytes and an empty item still takes four bytes. Leaving one
  // out would shift all the items after it, since the layout has no names or tags.
  std::uint8_t length[4];
  StoreLE<std::uint32_t>(length, static_cast<std::uint32_t>(Bytes.size()));
  Out.insert(Out.end(), length, length + 4);
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}
// The bare little-endian bytes of an integer, for use inside Item. The template argument fixes the
// width, so LE<std::uint16_t>(1) gives 01 00 and LE<std::int32_t>(1) gives 01 00 00 00.
template <class T>
TBytes LE(T Value) {
  TBytes bytes(sizeof(T));
  StoreLE<T>(bytes.data(), Value);
  return bytes;
}

// A node of a packed tree, item by item as the layout gives them.
struct TNode {
  std::string Literal;
  std::uint8_t Kind = 0;
  std::uint8_t Operator = 0;
  std::string FieldName;
  std::uint16_t FieldNumber = 0;
  // Its length also supplies the DataSize item unless that is set. This is how a test changes a
  // column's size: 50 zero bytes here declare a size of 50.
  TBytes Value;
  // The DataSize item when it is not the value's length.
  std::optional<std::int32_t> DataSize;
  std::uint8_t DataType = 0;
  // Where the left operand is, 0 for none. In the Konto tree it is a byte offset, which has to be
  // worked out again when a literal, field name or value before it changes length.
  std::int32_t Left = 0;
  std::int32_t Right = 0;
  std::int32_t Arguments = 0;
  std::int32_t ArgumentsOffset = 0;

  // Packs the items in their fixed order. The 19 length prefixes take 76 bytes and the fixed-width
  // items 35, so a node takes 111 bytes plus its literal, field name and value. The zero flags
  // mark fields that no test here varies.
  TBytes Packed() const {
    TBytes out;
    Item(out, Text(Literal));
    Item(out, {Kind});
    Item(out, {Operator});
    Item(out, {0});  // optimise level
    Item(out, Text(FieldName));
    Item(out, LE<std::uint16_t>(FieldNumber));
    // Taken from the value's length unless a test sets it, which allows a size that contradicts
    // the bytes, such as -1 with an empty value.
    Item(out, LE<std::int32_t>(DataSize.value_or(static_cast<std::int32_t>(Value.size()))));
    Item(out, Value);
    Item(out, {0});                  // null
    Item(out, LE<std::int32_t>(0));  // partial length
    Item(out, {0});                  // case-insensitive
    Item(out, {0});                  // descending
    Item(out, {DataType});
    Item(out, {0});  // sub-type
    Item(out, {0});  // decimals
    Item(out, LE<std::int32_t>(Left));
    Item(out, LE<std::int32_t>(Right));
    Item(out, LE<std::int32_t>(Arguments));
    Item(out, LE<std::int32_t>(ArgumentsOffset));
    return out;
  }
};

// Konto = 'A' as a client packs it: the comparison, the column Konto (field
// 1, a string of 10 characters: 11 bytes), the constant 'A'; in pre-order,
// the column at 114 (111 bytes of items, "=" and a 2-byte boolean), the
// constant at 114 + 132 (111, "Konto" twice, 11 bytes of value).
struct TKontoIsA {
  // The literal "=" and the two value bytes make this node 111 + 1 + 2 = 114 bytes long, which is
  // where the column starts. The value is a placeholder for the result.
  TNode Root{.Literal = "=",
             .Kind = etBINARY,
             .Operator = eoEQ,
             .Value = {0, 0},
             .DataType = dtBoolean,
             .Left = 114,
             .Right = 246};
  // Name, number, type and size must all match the table's first field, or the server refuses the
  // tree with 10051. The 11 bytes are the 10 characters of the field and one more.
  TNode Column{.Literal = "Konto",
               .Kind = etFIELD,
               .FieldName = "Konto",
               .FieldNumber = 1,
               .Value = TBytes(11, 0),
               .DataType = dtString};
  // The literal keeps its quotes, three characters, while the value is the character and a
  // terminating zero. The node takes 111 + 3 + 2 = 116 bytes, which brings the whole tree to 114 +
  // 132 + 116 = 362.
  TNode Constant{.Literal = "'A'", .Kind = etCONST, .Value = {'A', 0}, .DataType = dtString};

  // Each call packs anew, so a test can alter a node first. The order must stay root, left, right,
  // because the offsets in the root assume it.
  TBytes Packed() const { return Concat({Root.Packed(), Column.Packed(), Constant.Packed()}); }
};

// The parameters of 720 after the cursor: the tree's size, the tree, and
// FreeTokens, UseExisting and CalculateCosts (false, false, true); a client
// before 4.11 sends one more parameter before CalculateCosts.
TBytes FilterParams(const TBytes& Tree, bool ExtraParameter = false) {
  // The size is sent apart from the bytes, and the server compares the two. Without the extra
  // parameter an empty TBytes adds nothing to the frame, so CalculateCosts moves up one place.
  return Concat({ParamInteger(static_cast<std::int32_t>(Tree.size())),
                 Param(Tree.data(), Tree.size()), ParamBool(false), ParamBool(false),
                 ExtraParameter ? ParamBool(false) : TBytes{}, ParamBool(true)});
}

// An empty Notat means that no BLOB is written for the row at all, see MakeKonto.
struct TRow {
  std::string Konto;
  std::int32_t Belob;
  std::string Notat;
};

// Runs a real server in the test process beside a local session on the same folder. A test sends a
// request through TClient, does the same work on a local cursor, and compares the two. Because the
// server shares the process, ServerCursor can also look at the server's own cursor between
// requests.
class StreamFilterHandlersTest : public mtest::ServerTest {
 protected:
  // Users, database and rights are configured before the server starts, and the server starts
  // before any client connects. The local session then creates the table that both sides use.
  void SetUp() override {
    ServerTest::SetUp();
    // The database gets a folder of its own below the test's folder, with "outside" as a sibling.
    // File tests need both: a place that names are confined to and a real place that they must not
    // reach.
    FFolder = File("db");
    fs::create_directories(FFolder);
    fs::create_directories(File("outside"));
    Config().AddUser("alice", "pw", 100, false, "");
    Config().AddUser("bob", "pw", 100, false, "");
    bool directoryError = false;
    EXPECT_TRUE(Config().AddDatabase("testdb", "", directoryError, FFolder));
    EXPECT_TRUE(Config().AddDatabaseUser("testdb", "alice", AllDatabaseRights));
    // Read and insert.
    EXPECT_TRUE(Config().AddDatabaseUser("testdb", "bob", ConfigRightRead | (1u << 1)));
    // The request handlers have to be in place before the main server starts listening, otherwise
    // a client's first request could meet a server that does not serve it.
    Manager().ServeRequests();
    Manager().DispatchOthers();
    Manager().StartMainServer();
    FLocal = std::make_unique<TMORVATSessionManager>(Engine());
    FDatabase = FLocal->OpenDatabase("Data", FFolder, false, false);
    // The rows are chosen for the filters: two equal "A", "AB" to tell equality from a match on
    // the beginning, and Belob rising from 10 to 50. Two rows have an empty memo. Many expected
    // numbers, such as 5 records and 2 matches, depend on them.
    MakeKonto(
        *FDatabase, "Konto",
        {{"A", 10, "abcdef"}, {"B", 20, ""}, {"A", 30, "x"}, {"C", 40, "memo C"}, {"AB", 50, ""}});
  }
  void TearDown() override {
    // The cursors were built on a database of the local session, so they go before it. FKonto
    // points into this list and is not to be used after this.
    FCursors.clear();
    FLocal.reset();
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  // Konto (a string of 10), Belob (an integer) and Notat (a memo), with an
  // index on Konto, holding the rows.
  static void MakeKonto(TMORVATDatabaseManager& Database, std::string_view Name,
                        const std::vector<TRow>& Rows) {
    // Creates the table, fills it through a cursor of its own and closes it. With an empty row
    // list it leaves an empty table of the same structure, which the load and import tests use as
    // their target.
    std::vector<TMORVATFieldDefinition> fields = {mtest::FieldDef("Konto", dtString, 10),
                                                  mtest::FieldDef("Belob", dtInteger),
                                                  mtest::FieldDef("Notat", dtBlob, 0, sbMemo)};
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    table.NumberOfIndexes = 1;
    // Index definitions are counted from 1, as field numbers are: slot 1 holds the one index, on
    // field 1.
    table.IndexDefinitions[1] = mtest::Index("KontoIdx", {1});
    TMORVATCursor cursor(Database);
    cursor.SetTableName(Name);
    // Exclusive for the creation and then given up, so that the table is opened for the rows in
    // shared mode.
    cursor.SetExclusive(true);
    cursor.CreateTable(table);
    cursor.SetExclusive(false);
    cursor.OpenCursor();
    for (const TRow& row : Rows) {
      // A new buffer for each row, cleared before its fields are put, so no value or BLOB handle
      // of the row before is carried over.
      std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
      cursor.ClearRecord(record.data());
      cursor.PutField(1, record.data(), row.Konto.c_str());
      cursor.PutField(2, record.data(), &row.Belob);
      // A BLOB has to be opened for writing on this record buffer before PutBlob, and the record
      // appended after it, since the buffer carries the field's handle. Rows without a memo skip
      // both calls.
      if (!row.Notat.empty()) {
        cursor.OpenBlob(3, record.data(), BlobOpenWrite);
        cursor.PutBlob(3, record.data(), 0, row.Notat.data(),
                       static_cast<std::int32_t>(row.Notat.size()));
      }
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(true);
  }

  // A cursor of the local session on the table.
  TMORVATCursor& Local(std::string_view Table, TMORVATDatabaseManager* Database = nullptr) {
    // Held by pointer, so the reference returned stays good when the list grows with later calls.
    // The cursor stays open until TearDown.
    auto& cursor =
        *FCursors.emplace_back(std::make_unique<TMORVATCursor>(Database ? *Database : *FDatabase));
    cursor.SetTableName(Table);
    cursor.OpenCursor();
    return cursor;
  }

  // A client logged in as the user, the test database open.
  std::unique_ptr<TClient> LoggedIn(std::string_view User = "alice", std::int64_t Version = 45100) {
    // Connect, login and opening the database, in the order the session needs. The connection
    // belongs to the returned client and ends with it.
    auto client = std::make_unique<TClient>(Manager().MainServer().LocalPort());
    client->Connect(Version);
    client->Login(User, "pw");
    // Shared by the fixture: the client logged in last decides which handle OpenRemote uses by
    // default. A test with a second session must pass that session's own database handle to
    // OpenRemote.
    FDatabaseHandle = client->OpenDatabase("testdb");
    return client;
  }
  // A server cursor of the database opened on the table.
  TRemoteCursor OpenRemote(TClient& Client, std::string_view Table, std::int32_t Database = 0) {
    TRemoteCursor cursor;
    // Creation and opening are two requests: the first gives the handle, the second binds it to
    // the table and returns the state that later requests send back as the position.
    const TReply created =
        Client.Request(REQUEST_CREATECURSOR, ParamInteger(Database ? Database : FDatabaseHandle));
    EXPECT_EQ(created.Code, 0);
    cursor.Handle = created.Int(0);
    const TReply opened =
        Client.Request(REQUEST_OPENCURSOR, Concat({ParamInteger(cursor.Handle), ParamString(Table),
                                                   ParamBool(false), ParamBool(false)}));
    EXPECT_EQ(opened.Code, 0);
    // The state block, then the index position.
    if (opened.Params.size() >= 11) cursor.TakeState(opened, opened.Params.size() - 11);
    return cursor;
  }
  // A filter of the server cursor that asks the client about each record.
  static TReply AddCallbackFilter(TClient& Client, const TRemoteCursor& Cursor) {
    // The two flags follow the cursor handle directly: this request carries neither a position nor
    // an expression. The filter starts inactive, so no record is asked about until a test
    // activates it.
    return Client.Request(REQUEST_ADDCALLBACKFILTER, Concat({ParamInteger(Cursor.Handle),
                                                             ParamBool(false), ParamBool(false)}));
  }
  // A request on the cursor with the position after the handle.
  static TReply AtPosition(TClient& Client, TRemoteCursor& Cursor, std::uint16_t Code,
                           const TBytes& Params, const TClient::TOnCallback& OnCallback = {}) {
    // The position goes out before the operation's own parameters, so the server's cursor is set
    // to where this client believes it stands.
    TReply reply = Client.Request(
        Code, Concat({ParamInteger(Cursor.Handle), Cursor.Position(), Params}), OnCallback);
    // The state block is ten parameters at the end of a reply. It is taken over only after a
    // success, so a refused request leaves the last known position for the next one.
    if (reply.Code == 0 && reply.Params.size() >= 10) Cursor.TakeLastState(reply);
    return reply;
  }
  // The records the server cursor shows: the records parameter of a block
  // read of up to 100 from the first.
  static TBytes RemoteRecords(TClient& Client, TRemoteCursor& Cursor,
                              const TClient::TOnCallback& OnCallback = {}) {
    // A handler is needed here as well when a callback filter is active, since reading makes the
    // server ask about records again.
    const TReply reply =
        Client.Request(REQUEST_READFIRSTRECORDBLOCK,
                       Concat({ParamInteger(Cursor.Handle), ParamInteger(100)}), OnCallback);
    EXPECT_EQ(reply.Code, 0);
    // The reply needs 14 parameters: the state block starts at 1 and the records are at 12. A
    // shorter one gives empty bytes, which then differ from the local records in the comparison.
    if (reply.Params.size() < 14) return {};
    Cursor.TakeState(reply, 1);
    return reply.Params[12];
  }
  // The local counterpart of RemoteRecords: the same limit of 100 and the same packed record
  // images, so the two results can be compared as bytes.
  static TBytes LocalRecords(TMORVATCursor& Cursor) {
    TBytes records(static_cast<std::size_t>(100 * Cursor.RecordSize()));
    TBytes bookmarks(static_cast<std::size_t>(100 * Cursor.BookmarkSize()));
    // Goes in as the room in the buffers and comes back as the number of records read. The buffer
    // is then cut to that number; with five rows, 95 empty records would otherwise remain at the
    // end.
    std::int32_t count = 100;
    Cursor.ReadFirstRecordBlock(count, records.data(), bookmarks.data());
    records.resize(static_cast<std::size_t>(count * Cursor.RecordSize()));
    return records;
  }
  // Two tables can be compared by their saved streams instead of field by field. The mode decides
  // what is compared, so both sides of a comparison must use the same one.
  static TBytes Stream(TMORVATCursor& Cursor, std::uint8_t Mode) {
    std::vector<std::uint8_t> stream;
    Cursor.SaveToStream(stream, Mode, false);
    return stream;
  }
  // The server cursor of the client's session.
  TMORVATCursor& ServerCursor(const TClient& Client, const TRemoteCursor& Cursor) {
    // Reaches into the running server without locking the session. Use it between requests, when
    // the session is idle, and with a handle that is still open, since the result is dereferenced
    // at once.
    TMORVATServerSession* session =
        Manager().AcquireServerSession(Client.SessionHandle, /*Lock=*/false);
    return *dynamic_cast<TMORVATCursor*>(session->FindCursor(Cursor.Handle));
  }
  // Stores all members of the definition into its fixed image and wraps it as one parameter. The
  // server takes no other width, as the 767-byte case shows.
  static TBytes Definition(const TMORVATFieldDefinition& Field) {
    TBytes bytes(FieldDefinitionSize);
    Field.Store(std::span<std::uint8_t, FieldDefinitionSize>(bytes.data(), FieldDefinitionSize),
                TFieldDefinitionImage::AllMembers);
    return Param(bytes.data(), bytes.size());
  }
  // The parameters of 560 and 570 after the cursor and position: the file,
  // ";" as delimiter, Konto's fields Konto and Belob, the formats, the
  // headers flag and no progress.
  TBytes TextFileParams(std::string_view Name, bool Headers) {
    // The cursor is opened on the first call and reused after that, because building a request
    // needs no more than its field definitions. Tables made by MakeKonto share the structure, so
    // the same definitions also serve imports into them.
    if (FKonto == nullptr) FKonto = &Local("Konto");
    // The column count must equal the number of definitions that follow it: the server goes by the
    // count to find where the formats begin.
    return Concat({ParamString(Name), ParamByte(';'), ParamWord(2),
                   Definition(FKonto->GetFieldDefinition(1)),
                   Definition(FKonto->GetFieldDefinition(2)), Formats(Headers)});
  }
  // Apart from TextFileParams so that a test can send a damaged column list and still end the
  // request correctly. The last flag turns progress off, so these requests need no callback
  // handler.
  static TBytes Formats(bool Headers) {
    return Concat({ParamString("yyyy-mm-dd"), ParamString("hh:nn:ss"), ParamByte(','),
                   ParamBool(Headers), ParamBool(false)});
  }
  static std::string FileText(const std::string& Name) {
    // Binary, so that line endings are compared as they were written. A file that does not exist
    // gives an empty text.
    std::ifstream in(Name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string FFolder;
  // Declared before FCursors, so the cursors are also destroyed first when members are torn down
  // in reverse order.
  std::unique_ptr<TMORVATSessionManager> FLocal;
  TMORVATDatabaseManager* FDatabase = nullptr;
  std::vector<std::unique_ptr<TMORVATCursor>> FCursors;
  // Does not own the cursor: FCursors does. Null until TextFileParams is first called.
  TMORVATCursor* FKonto = nullptr;
  std::int32_t FDatabaseHandle = 0;
};

// ---- Streams

TEST_F(StreamFilterHandlersTest, SavedStreamsEqualLocalOnesInEveryMode) {
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  TMORVATCursor& local = Local("Konto");
  // The same two cursors serve all three modes, so this also shows that saving in one mode does
  // not disturb the next.
  for (std::uint8_t mode : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const TReply reply = AtPosition(*client, remote, REQUEST_SAVETOSTREAM,
                                    Concat({ParamByte(mode), ParamBool(false)}));
    ASSERT_EQ(reply.Code, 0);
    // Two parameters of the operation and the ten of the state block. The reply's size must agree
    // with the bytes as well, because a client reads it separately.
    ASSERT_EQ(reply.Params.size(), 12u) << "size, bytes, state block";
    const TBytes expected = Stream(local, mode);
    EXPECT_EQ(reply.Int(0), static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(reply.Params[1], expected);
  }
  // A mode past the known ones is refused.
  EXPECT_EQ(
      AtPosition(*client, remote, REQUEST_SAVETOSTREAM, Concat({ParamByte(3), ParamBool(false)}))
          .Code,
      ErrInvalidRequest);
}

// Modes 0 and 1 are each loaded into an empty table through the server and into another one
// locally. Mode 2 applies changes to existing slots, so it has a test of its own.
TEST_F(StreamFilterHandlersTest, LoadedStreamsEqualLocalLoads) {
  TMORVATCursor& konto = Local("Konto");
  auto client = LoggedIn();
  for (std::uint8_t mode : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const TBytes stream = Stream(konto, mode);
    const std::string remoteName = "Fjern" + std::to_string(mode);
    const std::string localName = "Lokal" + std::to_string(mode);
    MakeKonto(*FDatabase, remoteName, {});
    MakeKonto(*FDatabase, localName, {});
    TRemoteCursor remote = OpenRemote(*client, remoteName);
    // The two flags after the mode are progress and errors. Progress is on, so the handler must
    // accept callbacks of type 2, to which it sends no answer.
    const TReply reply = AtPosition(*client, remote, REQUEST_LOADFROMSTREAM,
                                    Concat({ParamInteger(static_cast<std::int32_t>(stream.size())),
                                            Param(stream.data(), stream.size()), ParamByte(mode),
                                            ParamBool(true), ParamBool(false)}),
                                    [](std::uint16_t Type, const TReply&) -> std::optional<TBytes> {
                                      EXPECT_EQ(Type, 2) << "progress only";
                                      return std::nullopt;
                                    });
    ASSERT_EQ(reply.Code, 0);
    EXPECT_EQ(reply.Int(2), 5) << "the state block's record count";
    EXPECT_EQ(client->Callbacks.back(), 2) << "progress went to the client";
    TMORVATCursor& local = Local(localName);
    local.LoadFromStream(stream, mode, false, false);
    // Compared as mode 1 streams whichever mode was loaded. The comparison looks at the server's
    // own cursor, not at what its reply claims.
    EXPECT_EQ(Stream(ServerCursor(*client, remote), 1), Stream(local, 1));
  }
}

TEST_F(StreamFilterHandlersTest, AMode2LoadAsksAboutEachFailingChange) {
  // The changes of a stream of Konto's slots, applied to an empty table,
  // find no slot to change.
  const TBytes stream = Stream(Local("Konto"), 1);
  MakeKonto(*FDatabase, "Tom", {});
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Tom");
  // The same request with and without error callbacks, so that nothing but SendErrors differs.
  // With it, answer 3 lets the load go on past each failing entry.
  const auto load = [&](bool SendErrors) {
    return AtPosition(*client, remote, REQUEST_LOADFROMSTREAM,
                      Concat({ParamInteger(static_cast<std::int32_t>(stream.size())),
                              Param(stream.data(), stream.size()), ParamByte(2), ParamBool(false),
                              ParamBool(SendErrors)}),
                      [](std::uint16_t Type, const TReply& Callback) -> std::optional<TBytes> {
                        EXPECT_EQ(Type, 8);
                        // Records, record number, operation, retrying, the
                        // error's eight names, line and column.
                        EXPECT_EQ(Callback.Params.size(), 1u + 2 + 3 + 8 + 2);
                        return ParamByte(3);  // pass the entry over
                      });
  };
  TMORVATCursor& local = Local("Tom");
  std::int32_t localAsked = 0;
  // The local equivalent of the client's answer: it counts the questions and gives the same
  // response, so the number of callbacks can be compared.
  local.OnCacheError = [&](TMORVATCursor&, std::int32_t, std::uint16_t, std::uint8_t*,
                           std::uint8_t*, const std::exception&, std::uint8_t, bool,
                           std::uint8_t& Response) {
    ++localAsked;
    Response = 3;
  };
  EXPECT_EQ(load(true).Code, 0);
  local.LoadFromStream(stream, 2, false, true);
  // One question for each of the five rows in the stream, since none of them has a slot in the
  // empty table.
  EXPECT_EQ(localAsked, 5);
  // Counted before the second load, because Callbacks keeps growing. Filtering by type 8 leaves
  // other callbacks out of the number.
  EXPECT_EQ(std::count(client->Callbacks.begin(), client->Callbacks.end(), 8), localAsked);

  // Without SendErrors the first failure is the answer, as locally without a
  // handler.
  local.OnCacheError = nullptr;
  const TMORVATErrorCode localError =
      mtest::ErrorCodeOf([&] { local.LoadFromStream(stream, 2, false, false); });
  ASSERT_NE(localError, 0);
  // The same code must come back as the local error, whatever its value: the test checks the
  // agreement, not a particular number. The table then has to be empty still.
  EXPECT_EQ(load(false).Code, localError);
  EXPECT_EQ(ServerCursor(*client, remote).RecordCount(), 0);
}

// The order matters: the refusals come first, on an empty table, and the count of 0 shows that
// none of them loaded a row. The correct load at the end shows that the cursor still works and
// that the insert right is enough for mode 0.
TEST_F(StreamFilterHandlersTest, StreamSizesAndRightsAreCheckedBeforeLoading) {
  const TBytes stream = Stream(Local("Konto"), 0);
  MakeKonto(*FDatabase, "Tom", {});
  auto client = LoggedIn("bob");
  TRemoteCursor remote = OpenRemote(*client, "Tom");
  // Takes the stated size and the real number of bytes separately, so a case can make them
  // disagree in either direction. The bytes are the beginning of a valid stream, which leaves the
  // size as the one thing wrong.
  const auto load = [&](std::int32_t Size, std::size_t Bytes, std::uint8_t Mode) {
    return AtPosition(*client, remote, REQUEST_LOADFROMSTREAM,
                      Concat({ParamInteger(Size), Param(stream.data(), Bytes), ParamByte(Mode),
                              ParamBool(false), ParamBool(false)}))
        .Code;
  };
  const auto size = static_cast<std::int32_t>(stream.size());
  EXPECT_EQ(load(size, stream.size() - 1, 0), ErrUncompressing) << "fewer bytes than the size";
  // The stream has size bytes but one less is announced. Extra bytes are refused just as missing
  // ones are, not ignored.
  EXPECT_EQ(load(size - 1, stream.size(), 0), ErrUncompressing) << "more bytes than the size";
  EXPECT_EQ(load(-1, 0, 0), ErrInvalidRequest);
  // Mode 2 updates and deletes: bob may only insert.
  EXPECT_EQ(load(size, stream.size(), 2), ErrNotAuthorized);
  EXPECT_EQ(ServerCursor(*client, remote).RecordCount(), 0);
  EXPECT_EQ(load(size, stream.size(), 0), 0);
  EXPECT_EQ(ServerCursor(*client, remote).RecordCount(), 5);
}

// The memo of 100000 bytes cannot fit under a cap of 65536, while the small Konto table does. The
// second request runs on the same connection and shows that the refusal left it usable.
TEST_F(StreamFilterHandlersTest, AStreamPastTheFrameCapIs11313) {
  MakeKonto(*FDatabase, "Stor", {{"A", 1, std::string(100000, 'm')}});
  // The connection's frame cap lowered for the one request.
  Manager().SetHandler(REQUEST_SAVETOSTREAM,
                       [](mtest::TDispatchThread& Thread, TMORVATServerSession& Session) {
                         // Lowered after the request has been received and restored after the
                         // normal dispatch, so no other request of the connection is held to the
                         // small cap.
                         Thread.Codec()->SetFrameCap(65536);
                         Thread.ServerDispatch(REQUEST_SAVETOSTREAM, Session);
                         Thread.Codec()->SetFrameCap(DefaultFrameCap);
                       });
  auto client = LoggedIn();
  TRemoteCursor big = OpenRemote(*client, "Stor");
  TRemoteCursor small = OpenRemote(*client, "Konto");
  EXPECT_EQ(
      AtPosition(*client, big, REQUEST_SAVETOSTREAM, Concat({ParamByte(0), ParamBool(false)})).Code,
      ErrSaveStream);
  EXPECT_EQ(
      AtPosition(*client, small, REQUEST_SAVETOSTREAM, Concat({ParamByte(0), ParamBool(false)}))
          .Code,
      0);
}

// ---- Files

TEST_F(StreamFilterHandlersTest, ExportAndImportInsideTheFolderWorkAsLocally) {
  // Export and import are each done twice with the same arguments, through the server and locally.
  // The remote names are relative and must resolve to the database's folder, which is where the
  // local calls write and read by full path.
  TMORVATCursor& konto = Local("Konto");
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  ASSERT_EQ(
      AtPosition(*client, remote, REQUEST_EXPORTTABLE, TextFileParams("fjern.txt", true)).Code, 0);
  const TMORVATFieldDefinition* definitions[] = {&konto.GetFieldDefinition(1),
                                                 &konto.GetFieldDefinition(2)};
  konto.ExportTable(FFolder + "/lokal.txt", ';', definitions, "yyyy-mm-dd", "hh:nn:ss", ',', true,
                    false);
  EXPECT_EQ(FileText(FFolder + "/fjern.txt"), FileText(FFolder + "/lokal.txt"));
  // Guards against two files that are equal but wrong, such as two empty ones: strings are quoted,
  // integers are not, and the delimiter is the one sent.
  EXPECT_THAT(FileText(FFolder + "/fjern.txt"), testing::HasSubstr("\"AB\";50"));

  // The file read back, into an empty table, as a local import reads it.
  MakeKonto(*FDatabase, "Ind1", {});
  MakeKonto(*FDatabase, "Ind2", {});
  TRemoteCursor into = OpenRemote(*client, "Ind1");
  const TReply imported =
      AtPosition(*client, into, REQUEST_IMPORTTABLE, TextFileParams("fjern.txt", true));
  ASSERT_EQ(imported.Code, 0);
  // The headers flag is true for both directions, so the first line of the file is taken as
  // headings and five rows remain.
  EXPECT_EQ(imported.Int(2), 5);
  TMORVATCursor& local = Local("Ind2");
  local.ImportTable(FFolder + "/lokal.txt", ';', definitions, "yyyy-mm-dd", "hh:nn:ss", ',', true,
                    false);
  EXPECT_EQ(Stream(ServerCursor(*client, into), 0), Stream(local, 0));
}

// The files to import really exist outside the folder, so a refusal cannot be put down to a
// missing file. After the refusals the test looks for files at the forbidden places, since an
// error code alone would not show that nothing was written.
TEST_F(StreamFilterHandlersTest, FilesOutsideTheFolderAreRefusedWithNothingTouched) {
  // A link inside the folder that leads out of it. The name "link/ud.txt" has no ".." and is not
  // absolute, so checking the text of the name would not be enough: the resolved path has to be
  // confined.
  fs::create_directory_symlink(File("outside"), FFolder + "/link");
  {
    std::ofstream(File("outside/ind.txt")) << "\"Q\";1\r\n";
    std::ofstream(File("ind.txt")) << "\"Q\";1\r\n";
  }
  MakeKonto(*FDatabase, "Ind", {});
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  TRemoteCursor into = OpenRemote(*client, "Ind");
  // Covers parent steps with either slash, an absolute path, the link with either slash, a path
  // that enters a folder and then leaves by two steps, and the empty name.
  for (const std::string& name :
       {std::string("../ud.txt"), std::string("..\\ud.txt"), File("outside/ud.txt"),
        std::string("link/ud.txt"), std::string("link\\ud.txt"), std::string("sub/../../ud.txt"),
        std::string("")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AtPosition(*client, remote, REQUEST_EXPORTTABLE, TextFileParams(name, false)).Code,
              ErrNotAuthorized);
  }
  EXPECT_FALSE(fs::exists(File("ud.txt")));
  EXPECT_FALSE(fs::exists(File("outside/ud.txt")));
  // An administrator's names are confined too.
  {
    auto admin = std::make_unique<TClient>(Manager().MainServer().LocalPort());
    admin->Connect(45100);
    admin->Login("Admin", "KeqWorp");
    // The handle is passed on explicitly, because the fixture's default belongs to the first
    // client's session.
    TRemoteCursor cursor = OpenRemote(*admin, "Konto", admin->OpenDatabase("testdb"));
    EXPECT_EQ(
        AtPosition(*admin, cursor, REQUEST_EXPORTTABLE, TextFileParams("../admin.txt", false)).Code,
        ErrNotAuthorized);
    EXPECT_FALSE(fs::exists(File("admin.txt")));
  }
  // Inside the folder, an export never writes over the engine's own files.
  const auto size = fs::file_size(FFolder + "/Konto.dat");
  // The names cover an existing table file, another with its letters in upper case, one for a
  // table that does not exist, and the lock file. So the check goes by the kind of name and not by
  // whether the file is there.
  for (const std::string name : {"Konto.dat", "KONTO.IDX", "Ny.blb", "morvat.lck", "Konto.dbk"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AtPosition(*client, remote, REQUEST_EXPORTTABLE, TextFileParams(name, false)).Code,
              ErrNotAuthorized);
  }
  // An unchanged size shows that the table file was not cut to nothing before the refusal.
  EXPECT_EQ(fs::file_size(FFolder + "/Konto.dat"), size);
  EXPECT_FALSE(fs::exists(FFolder + "/Ny.blb"));
  for (const std::string& name : {std::string("../ind.txt"), std::string("..\\outside\\ind.txt"),
                                  File("outside/ind.txt"), std::string("link/ind.txt")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AtPosition(*client, into, REQUEST_IMPORTTABLE, TextFileParams(name, false)).Code,
              ErrNotAuthorized);
  }
  EXPECT_EQ(ServerCursor(*client, into).RecordCount(), 0);

  // The client's in-memory database has no folder: its files are refused.
  const std::int32_t memory = client->OpenDatabase("MEMORY");
  {
    TMORVATServerSession* session = Manager().AcquireServerSession(client->SessionHandle, false);
    ASSERT_NE(session, nullptr);
    MakeKonto(*session->FindDatabase(memory), "Mem", {{"M", 1, ""}});
  }
  TRemoteCursor inMemory = OpenRemote(*client, "Mem", memory);
  EXPECT_EQ(AtPosition(*client, inMemory, REQUEST_EXPORTTABLE, TextFileParams("m.txt", false)).Code,
            ErrNotAuthorized);
  EXPECT_EQ(AtPosition(*client, inMemory, REQUEST_IMPORTTABLE, TextFileParams("m.txt", false)).Code,
            ErrNotAuthorized);
  EXPECT_FALSE(fs::exists(FFolder + "/m.txt"));
}

// The column list is checked before the file is opened, which is why the last line looks for the
// output file after all the cases.
TEST_F(StreamFilterHandlersTest, DefinitionListsAreBoundedBeforeTheyAreRead) {
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  const TBytes definition = Definition(Local("Konto").GetFieldDefinition(1));
  TBytes shortDefinition(FieldDefinitionSize - 1, 0);
  // The columns member replaces both the count and the definitions. The file name, delimiter and
  // formats around it are valid, so the error can come from nothing else.
  struct Case {
    const char* what;
    TBytes columns;
    TMORVATErrorCode code;
  };
  const Case cases[] = {
      {"1025 columns", ParamWord(1025), ErrInvalidRequest},
      {"a definition of 767 bytes",
       Concat({ParamWord(1), Param(shortDefinition.data(), shortDefinition.size())}),
       ErrUncompressing},
      {"fewer definitions than counted", Concat({ParamWord(2), definition}), ErrUncompressing},
  };
  // The first case has no definitions behind its count of 1025, yet it is answered as an invalid
  // request and not as a damaged one: the count is refused before any definition is read. In the
  // last case the date format stands where the second definition should be.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AtPosition(*client, remote, REQUEST_EXPORTTABLE,
                         Concat({ParamString("ud.txt"), ParamByte(';'), c.columns, Formats(false)}))
                  .Code,
              c.code);
  }
  EXPECT_FALSE(fs::exists(FFolder + "/ud.txt"));
}

// ---- BLOBs

TEST_F(StreamFilterHandlersTest, BlobRequestsAnswerAsTheLocalCursor) {
  // Keeps one BLOB open on both sides and makes the same calls on each, so every step depends on
  // the value left by the one before: 6 bytes, then 10, 3 and 5.
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  TMORVATCursor& local = Local("Konto");
  // The first record (Konto A, Notat "abcdef") opened for writing on both.
  const TReply block = client->Request(REQUEST_READFIRSTRECORDBLOCK,
                                       Concat({ParamInteger(remote.Handle), ParamInteger(1)}));
  ASSERT_EQ(block.Code, 0);
  const TReply opened = client->Request(
      REQUEST_OPENBLOB, Concat({ParamInteger(remote.Handle), ParamWord(3),
                                Param(block.Params[12].data(), block.Params[12].size()),
                                ParamByte(BlobOpenWrite), ParamBool(false), ParamBool(false)}));
  ASSERT_EQ(opened.Code, 0);
  // The returned record and not the one sent: it carries the handle of the opened BLOB, and the
  // later requests need it to find the value.
  TBytes remoteRecord = opened.Params[0];
  TBytes localRecord = TBytes(static_cast<std::size_t>(local.RecordSize()));
  TBytes bookmark(static_cast<std::size_t>(local.BookmarkSize()));
  std::int32_t one = 1;
  local.ReadFirstRecordBlock(one, localRecord.data(), bookmark.data());
  local.OpenBlob(3, localRecord.data(), BlobOpenWrite);

  // Supplies what these requests share: the cursor, field 3 and the record in front, a flag at the
  // end. Params holds what lies between, and is empty for the size request.
  const auto request = [&](std::uint16_t Code, const TBytes& Params) {
    return client->Request(
        Code, Concat({ParamInteger(remote.Handle), ParamWord(3),
                      Param(remoteRecord.data(), remoteRecord.size()), Params, ParamBool(false)}));
  };
  // Reads from both sides and compares the counts before the bytes. The local buffer is cut to the
  // count returned, so asking for 100 bytes at offset 4 of "abcdef" compares two bytes.
  const auto read = [&](std::int32_t Offset, std::int32_t Count) {
    const TReply reply =
        request(REQUEST_GETBLOB, Concat({ParamInteger(Offset), ParamInteger(Count)}));
    EXPECT_EQ(reply.Code, 0);
    TBytes bytes(static_cast<std::size_t>(Count));
    const std::int32_t got = local.GetBlob(3, localRecord.data(), Offset, bytes.data(), Count);
    bytes.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(reply.Int(0), got);
    // A reply without a bytes parameter is accepted and read as an empty value, as long as its
    // count agrees with the local one.
    if (reply.Params.size() == 2) {
      EXPECT_EQ(reply.Params[1], bytes);
    }
    return reply.Params.size() == 2 ? reply.Params[1] : TBytes{};
  };
  // Asks both sides each time, so every later check of the size is also a comparison with the
  // local cursor.
  const auto size = [&] {
    const TReply reply = request(REQUEST_GETBLOBSIZE, {});
    EXPECT_EQ(reply.Code, 0);
    EXPECT_EQ(reply.Int(0), local.GetBlobSize(3, localRecord.data()));
    return reply.Int(0);
  };
  EXPECT_EQ(size(), 6);
  EXPECT_EQ(read(0, 100), Text("abcdef"));
  EXPECT_EQ(read(1, 3), Text("bcd"));
  EXPECT_EQ(read(4, 100), Text("ef")) << "at most what follows the offset";
  EXPECT_EQ(read(6, 10), TBytes{}) << "at the end";
  EXPECT_EQ(read(100, 10), TBytes{}) << "past the end";

  // Writing past the end grows the value, zero-filled.
  TReply written =
      request(REQUEST_PUTBLOB, Concat({ParamInteger(8), ParamInteger(2), Param("XY", 2)}));
  ASSERT_EQ(written.Code, 0);
  local.PutBlob(3, localRecord.data(), 8, "XY", 2);
  EXPECT_EQ(written.Params.at(0), localRecord) << "the record with the field's handle";
  EXPECT_EQ(size(), 10);
  // The value ended at 6 and the write began at 8, so the bytes at 6 and 7 are the gap. Two bytes
  // at 8 make the new size 10.
  EXPECT_EQ(read(0, 100), (TBytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 0, 'X', 'Y'}));
  // Truncating shrinks and grows.
  for (std::int32_t newSize : {3, 5}) {
    ASSERT_EQ(request(REQUEST_TRUNCATEBLOB, ParamInteger(newSize)).Code, 0);
    local.TruncateBlob(3, localRecord.data(), newSize);
    EXPECT_EQ(size(), newSize);
  }
  EXPECT_EQ(read(0, 100), (TBytes{'a', 'b', 'c', 0, 0}));

  // Refusals leave the value as it is.
  struct Case {
    const char* what;
    std::uint16_t code;
    TBytes params;
    TMORVATErrorCode error;
  };
  // The first two differ in arithmetic: 0x7FFFFFF0 + 2 still fits a signed 32-bit integer, while
  // 0x7FFFFFFF + 2 does not. A check done in 32 bits could wrap to a negative end and let the
  // second one pass.
  const Case cases[] = {
      {"write past the frame cap", REQUEST_PUTBLOB,
       Concat({ParamInteger(0x7FFFFFF0), ParamInteger(2), Param("XY", 2)}), ErrSaveStream},
      {"write whose end passes 2^31", REQUEST_PUTBLOB,
       Concat({ParamInteger(0x7FFFFFFF), ParamInteger(2), Param("XY", 2)}), ErrSaveStream},
      {"truncate past the frame cap", REQUEST_TRUNCATEBLOB, ParamInteger(300 * 1024 * 1024),
       ErrSaveStream},
      {"negative offset", REQUEST_GETBLOB, Concat({ParamInteger(-1), ParamInteger(2)}),
       ErrInvalidRequest},
      {"negative count", REQUEST_PUTBLOB,
       Concat({ParamInteger(0), ParamInteger(-2), Param("XY", 2)}), ErrInvalidRequest},
      {"negative size", REQUEST_TRUNCATEBLOB, ParamInteger(-1), ErrInvalidRequest},
      {"count unlike its bytes", REQUEST_PUTBLOB,
       Concat({ParamInteger(0), ParamInteger(5), Param("XY", 2)}), ErrUncompressing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request(c.code, c.params).Code, c.error);
    // Checked after each case and not once at the end, so a refusal that changed the value is
    // reported under its own name.
    EXPECT_EQ(size(), 5);
  }
  EXPECT_EQ(read(0, 100), (TBytes{'a', 'b', 'c', 0, 0}));
}

// ---- Text index and filters

TEST_F(StreamFilterHandlersTest, TextIndexParametersAreTheTables) {
  // The reply has the number of stop words, the words in order, then the space and the include
  // characters. That is one parameter in front and two behind, hence the count plus 3.
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  TMORVATCursor& local = Local("Konto");
  // Called before the lists are read, so that the local cursor holds the table's own parameters
  // for the comparison.
  local.GetTextIndexParams();
  const TReply reply = client->Request(REQUEST_TEXTINDEXPARAMS, ParamInteger(remote.Handle));
  ASSERT_EQ(reply.Code, 0);
  const TMORVATLocaleStringList& words = local.TextStopWords();
  ASSERT_EQ(reply.Int(0), words.Count());
  ASSERT_EQ(reply.Params.size(), static_cast<std::size_t>(words.Count()) + 3);
  for (int i = 0; i < words.Count(); ++i)
    EXPECT_EQ(reply.Params[static_cast<std::size_t>(i) + 1], Text(words[i]));
  EXPECT_EQ(reply.Params[reply.Params.size() - 2], Text(CharSetToStr(local.TextSpaceChars())));
  EXPECT_EQ(reply.Params.back(), Text(CharSetToStr(local.TextIncludeChars())));
}

// Follows one filter through its life: added, activated, deactivated, dropped. Adding alone shows
// nothing, so the records are compared after the activation.
TEST_F(StreamFilterHandlersTest, AnExpressionFilterShowsTheLocalRecords) {
  TMORVATCursor& local = Local("Konto");
  // The column's size in the hand-made tree is the table's.
  ASSERT_EQ(local.GetFieldDefinition(1).DataSize, 11);
  const TBytes tree = TKontoIsA().Packed();
  // Checks the hand-computed layout. If a literal or an item changes, this fails here instead of
  // as a puzzling refusal by the server.
  ASSERT_EQ(tree.size(), 362u);
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  const TReply added = client->Request(REQUEST_ADDEXPRFILTER,
                                       Concat({ParamInteger(remote.Handle), FilterParams(tree)}));
  ASSERT_EQ(added.Code, 0);
  ASSERT_EQ(added.Params.size(), 2u) << "handle, optimise level";
  EXPECT_EQ(added.Int(0), 1);
  // Stays good for the rest of the test, as the requests work on the same server cursor. It gives
  // the optimise level that the reply must repeat and the record count after deactivation.
  TMORVATCursor& server = ServerCursor(*client, remote);
  EXPECT_EQ(added.Params[1],
            TBytes{static_cast<std::uint8_t>(server.FindFilter(1).OptimizeLevel())});
  const TReply activated =
      AtPosition(*client, remote, REQUEST_ACTIVATEFILTER, ParamInteger(added.Int(0)));
  ASSERT_EQ(activated.Code, 0);
  ASSERT_EQ(activated.Params.size(), 11u) << "execution time, state block";
  EXPECT_EQ(activated.Params[0].size(), 8u);

  const std::int32_t filter = local.AddFilter("Konto = 'A'");
  local.ActivateFilter(filter);
  // The two "A" rows pass and "AB" does not. Without this number, two equally wrong filters would
  // still agree with each other.
  EXPECT_EQ(local.RecordCount(), 2);
  EXPECT_EQ(RemoteRecords(*client, remote), LocalRecords(local));

  // Deactivated, every record shows; dropped, the handle is free again.
  ASSERT_EQ(AtPosition(*client, remote, REQUEST_DEACTIVATEFILTER, ParamInteger(1)).Code, 0);
  EXPECT_EQ(server.RecordCount(), 5);
  ASSERT_EQ(AtPosition(*client, remote, REQUEST_DROPFILTER, ParamInteger(1)).Code, 0);
  // Using the dropped handle again shows that the filter is gone and not merely inactive.
  EXPECT_EQ(AtPosition(*client, remote, REQUEST_ACTIVATEFILTER, ParamInteger(1)).Code,
            ErrInvalidFilterHandle);
}

// Starts each case from a fresh valid tree and alters one thing, so the code can be laid to that
// change. Three answers are told apart: 10051 for a readable tree that does not fit the cursor or
// a filter, 15002 for bytes that do not match the layout, and 11308 for values out of range.
TEST_F(StreamFilterHandlersTest, TreesThatDoNotFitTheCursorOrAreDamagedAreRefused) {
  struct Case {
    const char* what;
    // Change works on the nodes before packing and damage on the packed bytes after it. The bytes
    // can thus be broken in ways that Packed would not produce.
    std::function<void(TKontoIsA&)> change;
    std::function<void(TBytes&)> damage;
    TMORVATErrorCode code;
  };
  const auto none = [](TBytes&) {};
  // The case without a right operand also cuts the tree to 246 bytes. With the constant still
  // there the answer would be 15002 for bytes after the tree, and the missing operand would not be
  // reached. The case with a four-byte kind puts three zeros in front of the kind at offset 9 and
  // raises its length at offset 5 to 4.
  const Case cases[] = {
      {"unknown column", [](TKontoIsA& T) { T.Column.FieldName = "Kont"; }, none, ErrFilterError},
      {"column of another number", [](TKontoIsA& T) { T.Column.FieldNumber = 2; }, none,
       ErrFilterError},
      {"column of another type", [](TKontoIsA& T) { T.Column.DataType = dtInteger; }, none,
       ErrFilterError},
      {"column of another size", [](TKontoIsA& T) { T.Column.Value = TBytes(50, 0); }, none,
       ErrFilterError},
      {"root not boolean", [](TKontoIsA& T) { T.Root.DataType = dtString; }, none, ErrFilterError},
      {"comparison without its right operand", [](TKontoIsA& T) { T.Root.Right = 0; },
       [](TBytes& B) { B.resize(114 + 132); }, ErrFilterError},
      {"unary node with two operands", [](TKontoIsA& T) { T.Root.Kind = etUNARY; }, none,
       ErrFilterError},
      {"constant with an operand", [](TKontoIsA& T) { T.Root.Kind = etCONST; }, none,
       ErrFilterError},
      {"binary node of a function operator", [](TKontoIsA& T) { T.Root.Operator = eoUPPER; }, none,
       ErrFilterError},
      {"aggregate",
       [](TKontoIsA& T) {
         T.Root = {.Literal = "SUM",
                   .Kind = etFUNC,
                   .Operator = eoSUM,
                   .Value = {0, 0},
                   .DataType = dtBoolean,
                   .Left = 114,
                   .Right = 246};
       },
       none, ErrFilterError},
      {"tuple node", [](TKontoIsA& T) { T.Root.Kind = etTUPLE; }, none, ErrFilterError},
      {"tree cut short", [](TKontoIsA&) {}, [](TBytes& B) { B.pop_back(); }, ErrUncompressing},
      {"bytes after the tree", [](TKontoIsA&) {}, [](TBytes& B) { B.push_back(0); },
       ErrUncompressing},
      {"kind of four bytes", [](TKontoIsA&) {},
       [](TBytes& B) {
         B.insert(B.begin() + 9, {0, 0, 0});
         StoreLE<std::uint32_t>(&B[5], 4);
       },
       ErrUncompressing},
      {"unknown kind", [](TKontoIsA& T) { T.Root.Kind = 9; }, none, ErrInvalidRequest},
      {"unknown operator", [](TKontoIsA& T) { T.Root.Operator = 110; }, none, ErrInvalidRequest},
      {"negative argument count", [](TKontoIsA& T) { T.Root.Arguments = -1; }, none,
       ErrInvalidRequest},
      {"argument count past every node", [](TKontoIsA& T) { T.Root.Arguments = 1000000; }, none,
       ErrInvalidRequest},
      {"negative value size",
       [](TKontoIsA& T) {
         T.Constant.DataSize = -1;
         T.Constant.Value = {};
       },
       none, ErrInvalidRequest},
  };
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  const auto add = [&](const TBytes& Tree) {
    return client->Request(REQUEST_ADDEXPRFILTER,
                           Concat({ParamInteger(remote.Handle), FilterParams(Tree)}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TKontoIsA tree;
    c.change(tree);
    TBytes packed = tree.Packed();
    c.damage(packed);
    EXPECT_EQ(add(packed).Code, c.code);
  }
  // A tree deeper than the limit: NOT over NOT ... over a boolean constant.
  TBytes deep;
  // Pre-order puts each NOT directly before its operand. The limit's number of NOT nodes and the
  // constant below them make the depth one more than is allowed.
  for (std::int32_t i = 0; i < MaxExprTreeDepth; ++i) {
    const TBytes node = TNode{.Literal = "NOT",
                              .Kind = etUNARY,
                              .Operator = eoNOT,
                              .Value = {0, 0},
                              .DataType = dtBoolean,
                              .Left = 1}
                            .Packed();
    deep.insert(deep.end(), node.begin(), node.end());
  }
  const TBytes leaf =
      TNode{.Literal = "TRUE", .Kind = etCONST, .Value = {1, 0}, .DataType = dtBoolean}.Packed();
  deep.insert(deep.end(), leaf.begin(), leaf.end());
  EXPECT_EQ(add(deep).Code, ErrInvalidRequest);
  // A tree size unlike the tree's bytes, and a negative one.
  const TBytes good = TKontoIsA().Packed();
  EXPECT_EQ(client
                ->Request(REQUEST_ADDEXPRFILTER,
                          Concat({ParamInteger(remote.Handle), ParamInteger(363),
                                  Param(good.data(), good.size()), ParamBool(false),
                                  ParamBool(false), ParamBool(false)}))
                .Code,
            ErrUncompressing);
  EXPECT_EQ(client
                ->Request(REQUEST_ADDEXPRFILTER,
                          Concat({ParamInteger(remote.Handle), ParamInteger(-1), Param("", 0),
                                  ParamBool(false), ParamBool(false), ParamBool(false)}))
                .Code,
            ErrInvalidRequest);
  // None of them left a filter behind: the good tree gets the first handle.
  EXPECT_TRUE(ServerCursor(*client, remote).Filters().Filters().empty());
  // Handle 1 shows that the refused trees used up no handle, and that the cursor still accepts a
  // filter after all of them.
  const TReply added = add(good);
  ASSERT_EQ(added.Code, 0);
  EXPECT_EQ(added.Int(0), 1);
}

// The rule is Belob of at least 20, which passes four of the five rows. The client and the local
// handler apply the same function to the record bytes, and both the order of the questions and the
// records shown must agree.
TEST_F(StreamFilterHandlersTest, ACallbackFilterAsksTheClientAboutEachRecord) {
  TMORVATCursor& local = Local("Konto");
  const std::uint16_t belob = local.GetFieldDefinition(2).Offset;
  const auto passes = [belob](const std::uint8_t* Record) {
    // The value starts one byte after the field's offset in the record, hence the 1.
    return LoadLE<std::int32_t>(Record + belob + 1) >= 20;
  };
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  const TReply added = AddCallbackFilter(*client, remote);
  ASSERT_EQ(added.Code, 0);
  ASSERT_EQ(added.Params.size(), 1u);
  // Collects the record numbers in the order of the questions, for comparison with the local
  // order.
  std::vector<std::int32_t> asked;
  std::string memo;
  const TReply activated = AtPosition(
      *client, remote, REQUEST_ACTIVATEFILTER, ParamInteger(added.Int(0)),
      [&](std::uint16_t Type, const TReply& Callback) -> std::optional<TBytes> {
        EXPECT_EQ(Type, 1);
        EXPECT_EQ(Callback.Params.size(), 4u) << "record, record number, cursor handle";
        EXPECT_EQ(Callback.Int(3), remote.Handle);
        asked.push_back(Callback.Int(2));
        TBytes record = Callback.Params[1];
        // Done for the first record alone, which is enough to show that the server serves other
        // requests of this client while it waits for a callback's answer. The first row's memo is
        // "abcdef", and two bytes from offset 2 add "/cd".
        if (asked.size() == 1) {
          // The judge reads the memo of the record it judges.
          const TReply opened = client->Request(
              REQUEST_OPENBLOB, Concat({ParamInteger(remote.Handle), ParamWord(3),
                                        Param(record.data(), record.size()), ParamByte(1),
                                        ParamBool(false), ParamBool(false)}));
          EXPECT_EQ(opened.Code, 0);
          if (opened.Code == 0) {
            const TReply part = client->Request(
                REQUEST_GETBLOB, Concat({ParamInteger(remote.Handle), ParamWord(3),
                                         Param(opened.Params[0].data(), opened.Params[0].size()),
                                         ParamInteger(2), ParamInteger(2), ParamBool(false)}));
            EXPECT_EQ(part.Code, 0);
            memo = std::string(opened.Params[2].begin(), opened.Params[2].end());
            if (part.Code == 0)
              memo += "/" + std::string(part.Params[1].begin(), part.Params[1].end());
            // The BLOB is freed before the question is answered, so the judged record leaves
            // nothing open on the server's cursor when the activation goes on.
            EXPECT_EQ(client
                          ->Request(REQUEST_FREEBLOB,
                                    Concat({ParamInteger(remote.Handle), ParamWord(3),
                                            Param(opened.Params[0].data(), opened.Params[0].size()),
                                            ParamBool(false), ParamBool(false)}))
                          .Code,
                      0);
          }
        }
        // The answer goes out after the nested requests have read their replies. The server takes
        // the next callback answer as the one for this record.
        return ParamBool(passes(record.data()));
      });
  ASSERT_EQ(activated.Code, 0);
  EXPECT_EQ(memo, "abcdef/cd");

  // Asked as a local cursor asks its handler: each record as the filter is
  // built, then the record the cursor stands on.
  std::vector<std::int32_t> localAsked;
  local.ActivateFilter(local.AddFilter(
      "", nullptr,
      [&](TMORVATCursor&, std::int32_t, const std::uint8_t* Record, std::int32_t RecordNum) {
        localAsked.push_back(RecordNum);
        return passes(Record);
      }));
  // Equal lists mean the same number of questions too, so a record asked about twice on one side
  // alone would fail.
  EXPECT_EQ(asked, localAsked);
  ASSERT_GE(asked.size(), 5u);
  EXPECT_EQ(std::vector<std::int32_t>(asked.begin(), asked.begin() + 5),
            (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(local.RecordCount(), 4);
  // Reading asks again about the records it meets.
  EXPECT_EQ(RemoteRecords(*client, remote,
                          [&](std::uint16_t Type, const TReply& Callback) -> std::optional<TBytes> {
                            EXPECT_EQ(Type, 1);
                            return ParamBool(passes(Callback.Params.at(1).data()));
                          }),
            LocalRecords(local));
}

// A callback filter outlives the connection it was added over. The test adds it on the first
// connection, drops that, resumes the session on a second one and activates the filter there.
TEST_F(StreamFilterHandlersTest, AfterAReconnectACallbackFilterAsksOverTheNewConnection) {
  auto client = LoggedIn();
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  const TReply added = AddCallbackFilter(*client, remote);
  ASSERT_EQ(added.Code, 0);
  // Copied before the client is destroyed, since the reconnect needs both to find the session
  // again.
  const std::int32_t session = client->SessionHandle;
  const std::string uniqueID = client->UniqueID;
  // The first connection is lost, and the server has seen it go.
  client.reset();
  // The server notices a closed connection in its own time. The loop waits up to 2000 times 5 ms,
  // ten seconds, and ends as soon as no session is connected.
  for (int i = 0; i < 2000 && Manager().GetConnectedServerSessionCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Manager().GetConnectedServerSessionCount(), 0);
  TClient again(Manager().MainServer().LocalPort());
  ASSERT_EQ(again
                .Request(REQUEST_RECONNECT, Concat({mtest::ParamInt64(45100), ParamInteger(session),
                                                    ParamBool(false), ParamString("HOST-1:100"),
                                                    ParamInteger(1), ParamString(uniqueID)}))
                .Code,
            0);
  std::int32_t asked = 0;
  const TReply activated =
      AtPosition(again, remote, REQUEST_ACTIVATEFILTER, ParamInteger(added.Int(0)),
                 [&](std::uint16_t Type, const TReply& Callback) -> std::optional<TBytes> {
                   EXPECT_EQ(Type, 1);
                   EXPECT_EQ(Callback.Int(3), remote.Handle);
                   ++asked;
                   return ParamBool(true);
                 });
  EXPECT_EQ(activated.Code, 0);
  EXPECT_GE(asked, 5) << "each record asked over the new connection";
}

// Installs an old handler in some places and leaves others empty, then sets the new handlers for
// the whole session. A handler is replaced where there was one and not added where there was none.
TEST_F(StreamFilterHandlersTest, DatabaseEventHandlersTakeThePlaceOfWhatIsInstalled) {
  TMORVATCursor& cursor = Local("Konto");
  // The old and new handlers write different names, so the list shows which of them answered and
  // in what order.
  std::vector<std::string> calls;
  const std::int32_t judged = cursor.AddFilter(
      "", nullptr, [&](TMORVATCursor&, std::int32_t, const std::uint8_t*, std::int32_t) {
        calls.push_back("old judge");
        return false;
      });
  // An expression filter judges records by itself and has no callback. It is the counterpart to
  // the filter above and must stay without one.
  const std::int32_t expression = cursor.AddFilter("Belob >= 20");
  cursor.OnProgress = [&](std::uint8_t) { calls.push_back("old progress"); };
  TMORVATStatementManager statement(*FDatabase);
  statement.OnAbortProgress = [&](std::uint8_t, bool&) { calls.push_back("old abort"); };
  statement.OnDataLost = [&](TDataLossCause, const std::string&, bool&, bool&) {
    calls.push_back("old data lost");
  };
  FDatabase->OnSteppedProgress = [&](const std::string&, std::uint8_t) {
    calls.push_back("old step");
  };
  const TMORVATDatabaseEventHandlers handlers{
      .Filter =
          [&](TMORVATCursor&, std::int32_t, const std::uint8_t*, std::int32_t) {
            calls.push_back("judge");
            return true;
          },
      .AbortProgress = [&](std::uint8_t, bool&) { calls.push_back("abort"); },
      .DataLost = [&](TDataLossCause, const std::string&, bool&,
                      bool&) { calls.push_back("data lost"); },
      .Progress = [&](std::uint8_t) { calls.push_back("progress"); },
      .Log = [&](const std::string&) { calls.push_back("log"); },
      .SteppedProgress = [&](const std::string&, std::uint8_t) { calls.push_back("step"); }};
  FLocal->SetDatabaseEventHandlers(handlers);

  // What was installed answers through the new handlers.
  EXPECT_TRUE(cursor.FindFilter(judged).OnFilter()(cursor, 0, nullptr, 1));
  // Each call goes through the place where the old handler was installed. An "old" entry in the
  // list would mean that the replacement missed that place.
  cursor.OnProgress(10);
  bool flag = false;
  statement.OnAbortProgress(10, flag);
  statement.OnDataLost(dlUnknown, "", flag, flag);
  FDatabase->OnSteppedProgress("Step", 10);
  EXPECT_EQ(calls, (std::vector<std::string>{"judge", "progress", "abort", "data lost", "step"}));
  // What nobody installed stays so: no callback goes out unasked.
  EXPECT_FALSE(cursor.FindFilter(expression).OnFilter());
  EXPECT_FALSE(cursor.OnLog);
  EXPECT_FALSE(cursor.OnSteppedProgress);
  EXPECT_FALSE(cursor.OnDataLost);
  EXPECT_FALSE(statement.OnProgress);
  EXPECT_FALSE(statement.OnSteppedProgress);
  EXPECT_FALSE(statement.OnLog);
  EXPECT_FALSE(FDatabase->OnLog);
  // A filter keeps its judge when none is given.
  FLocal->SetDatabaseEventHandlers({});
  EXPECT_TRUE(cursor.FindFilter(judged).OnFilter());
  // The database lives on until TearDown, while its handler refers to the local list of calls, so
  // it is removed before the list is gone.
  FDatabase->OnSteppedProgress = nullptr;
}

// The same filter is sent by clients of several versions and must show the same records. What
// varies is the packing: the numbers of two node kinds, one more parameter, and the execution time
// in the answer to an activation.
TEST_F(StreamFilterHandlersTest, OlderClientsFollowTheirVersion) {
  TMORVATCursor& local = Local("Konto");
  const std::int32_t localFilter = local.AddFilter("Konto = 'A'");
  local.ActivateFilter(localFilter);
  struct Case {
    std::int64_t version;
    bool legacyKinds;
    bool extraParameter;
    // 10 is the state block alone, 11 the block with the execution time in front of it.
    std::size_t activateParams;
  };
  const Case cases[] = {
      {40500, true, true, 10},    // old kinds converted; the state block only
      {40600, false, true, 11},   // the execution time
      {41000, false, true, 11},   // the extra parameter still read
      {41100, false, false, 11},  // no extra parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A new session for each version, as the version is fixed when the client connects. The client
    // of the round before ends with its round.
    auto client = LoggedIn("alice", c.version);
    TRemoteCursor remote = OpenRemote(*client, "Konto");
    TKontoIsA tree;
    if (c.legacyKinds) {
      // The old numbers for a column and for a constant. The root keeps its kind, so the server
      // has to convert these two and leave the rest of the tree alone.
      tree.Column.Kind = 4;
      tree.Constant.Kind = 5;
    }
    const TReply added = client->Request(
        REQUEST_ADDEXPRFILTER,
        Concat({ParamInteger(remote.Handle), FilterParams(tree.Packed(), c.extraParameter)}));
    ASSERT_EQ(added.Code, 0);
    const TReply activated =
        AtPosition(*client, remote, REQUEST_ACTIVATEFILTER, ParamInteger(added.Int(0)));
    ASSERT_EQ(activated.Code, 0);
    EXPECT_EQ(activated.Params.size(), c.activateParams);
    EXPECT_EQ(RemoteRecords(*client, remote), LocalRecords(local));
  }
  // A 4.16 client names no stream mode: mode 0.
  auto client = LoggedIn("alice", 41600);
  TRemoteCursor remote = OpenRemote(*client, "Konto");
  // The flag is all that follows the position. If the server expected a mode here, it would take
  // the flag for it and find nothing left for the flag.
  const TReply saved = AtPosition(*client, remote, REQUEST_SAVETOSTREAM, ParamBool(false));
  ASSERT_EQ(saved.Code, 0);
  // The server's new cursor has no filter, so the local one is taken off before the streams of the
  // whole table are compared.
  local.DeactivateFilter(0);
  EXPECT_EQ(saved.Params.at(1), Stream(local, 0));
}

}  // namespace
}  // namespace morvat::stream_filter_handlers_test
