// The server's key, table and index requests end to end: frames made by hand
// over loopback to a server engine dispatching as the database server does,
// the outcome compared with the same operation on a local session over the
// same folder.
#include "engine/server/table_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/locale_compare.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/cursor.h"
#include "engine/server/server_session.h"
#include "engine/server/server_test_client.h"
#include "engine/server/server_test_fixture.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/remote_codes.h"
#include "engine/storage/session_manager.h"

namespace morvat::table_handlers_test {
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
using mtest::TReply;
using testing::ElementsAre;

using mtest::RAll;
using mtest::RAlter;
using mtest::RCreate;
using mtest::RDelete;
using mtest::RDrop;
using mtest::RInsert;
using mtest::RMaintain;
using mtest::RRead;
using mtest::RRename;
using mtest::RUpdate;

// Low byte first, as the message has it: 768 is 0x0300 and becomes 0, 3.
void Put16(TBytes& Bytes, std::size_t At, std::uint16_t Value) {
  Bytes[At] = static_cast<std::uint8_t>(Value);
  Bytes[At + 1] = static_cast<std::uint8_t>(Value >> 8);
}
// Writes a length byte and then the characters, with no terminator. "Konto" at 2 gives 5 at offset
// 2 and the letters at 3 to 7. The length has one byte, so longer texts than 255 do not fit.
void PutText(TBytes& Bytes, std::size_t At, std::string_view Text) {
  Bytes[At] = static_cast<std::uint8_t>(Text.size());
  std::copy(Text.begin(), Text.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(At + 1));
}

// A 768-byte field definition by the layout: number (0), name (2), data
// type (164), length (166); every other byte zero.
TBytes FieldImage(std::int16_t Number, std::string_view Name, std::uint8_t DataType,
                  std::uint16_t Length) {
  // Starting from zeros leaves every attribute not written below at zero. Field 1, "Konto", type
  // 1, length 10 thus sets bytes 0, 2 to 7, 164 and 166 only.
  TBytes bytes(768, 0);
  Put16(bytes, 0, static_cast<std::uint16_t>(Number));
  PutText(bytes, 2, Name);
  bytes[164] = DataType;
  Put16(bytes, 166, Length);
  return bytes;
}
// A 768-byte index definition: name (0), key field count (130), key fields
// (259, Words); zero for none.
TBytes IndexImage(std::string_view Name, std::vector<std::int16_t> Fields) {
  // An empty name with no fields gives 768 zero bytes, which the tests send for a position without
  // an index.
  TBytes bytes(768, 0);
  PutText(bytes, 0, Name);
  bytes[130] = static_cast<std::uint8_t>(Fields.size());
  // For the one key field 2, byte 130 is 1, byte 259 is 2 and byte 260 is 0.
  for (std::size_t i = 0; i < Fields.size(); ++i)
    Put16(bytes, 259 + 2 * i, static_cast<std::uint16_t>(Fields[i]));
  return bytes;
}

// The two-field table of the tests: Konto (a string of 10), Belob (an
// integer), a secondary index ByBelob on Belob.
TBytes KontoFields() {
  // The count 2 has to match the two definitions after it, since the server reads exactly as many
  // as the count says. Each definition is a parameter of its own with a length of 768.
  return Concat({ParamWord(2), Param(FieldImage(1, "Konto", 1, 10).data(), 768),
                 Param(FieldImage(2, "Belob", 6, 0).data(), 768)});
}
TBytes KontoIndexes() {
  // The count is 1 but three definitions follow: the empty primary position, ByBelob, and the
  // empty text index that is sent last whatever the count.
  return Concat({ParamByte(1), Param(IndexImage("", {}).data(), 768),
                 Param(IndexImage("ByBelob", {2}).data(), 768),
                 Param(IndexImage("", {}).data(), 768)});
}
// The text-index parameters: no stop-word list (-1) or the words, the space
// and include characters as strings of members.
TBytes TextParams(std::int32_t Count, const std::vector<std::string>& Words = {},
                  std::string_view Spaces = " ", std::string_view Includes = "") {
  // The count is sent as given and not taken from Words, so a test can claim words that it does
  // not send.
  TBytes bytes = ParamInteger(Count);
  for (const std::string& word : Words)
    bytes = Concat({bytes, ParamString(word)});
  return Concat({bytes, ParamString(Spaces), ParamString(Includes)});
}
// A create request (470): cursor, name, temporary, locale, user versions,
// encryption and password, description, page and block sizes, last
// auto-increment, text-index parameters, OverwriteExisting, definitions.
TBytes CreateParams(std::int32_t Cursor, std::string_view Name, const TBytes& Text,
                    bool Overwrite = false, const TBytes& Fields = KontoFields(),
                    const TBytes& Indexes = KontoIndexes()) {
  // The order has to follow the server's reading in CreateTable. Fixed here are a table that is
  // not temporary, locale 0, user version 1.2, no encryption, page size 4096 and block size 512;
  // the local KontoTable has the same version, description and sizes, so that the two tables can
  // be compared.
  return Concat({ParamInteger(Cursor), ParamString(Name), Boolean(false), ParamInteger(0),
                 ParamWord(1), ParamWord(2), Boolean(false), ParamString(""), ParamString("Konti"),
                 ParamInteger(4096), ParamInteger(512), ParamInteger(0), Text, Boolean(Overwrite),
                 Fields, Indexes});
}

// The local definitions of the same table.
TMORVATNewTable KontoTable(std::vector<TMORVATFieldDefinition>& Fields) {
  // The caller passes the vector in and keeps it until the table has been created, so the fields
  // have an owner outside the returned structure.
  Fields = {{.FieldNum = 1, .FieldName = TFieldName("Konto"), .DataType = dtString, .Length = 10},
            {.FieldNum = 2, .FieldName = TFieldName("Belob"), .DataType = dtInteger}};
  TMORVATNewTable table;
  table.NewUserMajorVersion = 1;
  table.NewUserMinorVersion = 2;
  table.NewDescription = "Konti";
  table.NewIndexPageSize = 4096;
  table.NewBlobBlockSize = 512;
  table.FieldDefinitions = Fields;
  table.IndexDefinitions = {};
  // One secondary index, at position 1. Position 0 stays at its default, as there is no primary
  // index.
  table.NumberOfIndexes = 1;
  table.IndexDefinitions[1].IndexName = TIndexName("ByBelob");
  table.IndexDefinitions[1].KeyFieldCount = 1;
  table.IndexDefinitions[1].KeyFields[0] = 2;
  return table;
}

// Runs a server and reaches its data in two ways: FClient sends requests over loopback, and FLocal
// works on the same folder with a session of its own. A test does something through one and looks
// at the outcome through the other. ServerCursor gives a third view, the server's own cursor
// object, to read its position and counts directly.
class TableHandlersTest : public mtest::ServerTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the configuration and the engine used below come from
    // it. Databases, the user and the rights are then in place before the server starts and the
    // client logs in.
    ServerTest::SetUp();
    FData = Dir() + "/data";
    bool directoryError = false;
    ASSERT_TRUE(Config().AddDatabase("Data", "", directoryError, FData));
    ASSERT_TRUE(Config().AddDatabase("Other", "", directoryError, Dir() + "/other"));
    ASSERT_TRUE(Config().AddUser("alice", "pw", 10, false, ""));
    ASSERT_TRUE(Config().AddDatabaseUser("Data", "alice", RAll));
    ASSERT_TRUE(Config().AddDatabaseUser("Other", "alice", RAll));
    // Both request handlers are installed before the server starts, so no client can connect
    // before they are there.
    Manager().ServeRequests();
    Manager().DispatchOthers();
    Manager().StartMainServer();
    FClient = std::make_unique<TClient>(Manager().MainServer().LocalPort());
    ASSERT_EQ(FClient->Connect().Code, 0);
    ASSERT_EQ(FClient->Login("alice", "pw").Code, 0);
    FDatabase = OpenDatabase("Data");
    FCursor = NewCursor(FDatabase);
    // A session manager of its own on the same engine, separate from the session that the client
    // has on the server.
    FLocal = std::make_unique<TMORVATSessionManager>(Engine());
  }
  void TearDown() override {
    // The local session goes first, while the engine it was made with still exists.
    FLocal.reset();
    // The server lets go of the session before the engine goes.
    if (FClient) {
      // The logout is sent without waiting for a reply; the closed connection, awaited for up to
      // 10 seconds, is the sign that the server is done with it.
      FClient->Send(REQUEST_LOGOUT);
      EXPECT_TRUE(FClient->Raw().WaitClosed(10000));
    }
    FClient.reset();
    Manager().StopMainServer();
    ServerTest::TearDown();
  }

  std::int32_t OpenDatabase(std::string_view Name) {
    const TReply reply =
        FClient->Request(REQUEST_OPENDATADIR, Concat({ParamString(Name), Boolean(false)}));
    EXPECT_EQ(reply.Code, 0) << Name;
    // A failed open may carry no parameters, so 0 is returned instead of reading a missing one.
    // The failure itself is already noted by the expectation above.
    return reply.Params.empty() ? 0 : static_cast<std::int32_t>(reply.Number(0));
  }
  std::int32_t NewCursor(std::int32_t Database) {
    const TReply reply = FClient->Request(REQUEST_CREATECURSOR, ParamInteger(Database));
    EXPECT_EQ(reply.Code, 0);
    return static_cast<std::int32_t>(reply.Number(0));
  }
  // Opens the server cursor on the table: its state block's bookmark.
  TReply OpenCursor(std::int32_t Cursor, std::string_view Table, bool Exclusive = false,
                    TClient* Client = nullptr) {
    // Without a client of its own a test uses FClient. The handle must belong to the same client,
    // as the server looks cursors up by session.
    return (Client != nullptr ? *Client : *FClient)
        .Request(REQUEST_OPENCURSOR, Concat({ParamInteger(Cursor), ParamString(Table),
                                             Boolean(Exclusive), Boolean(false)}));
  }
  // The server cursor of the handle.
  TMORVATCursor& ServerCursor(std::int32_t Handle, const TClient* Client = nullptr) {
    // The server runs in the test's process, so its session can be found by the client's handle.
    // No lock is taken; the tests use the cursor between requests, when the client has its reply
    // and has sent nothing new.
    TMORVATServerSession* session = Manager().AcquireServerSession(
        (Client != nullptr ? *Client : *FClient).Handle, /*Lock=*/false);
    EXPECT_NE(session, nullptr);
    auto* cursor = dynamic_cast<TMORVATCursor*>(session->FindCursor(Handle));
    EXPECT_NE(cursor, nullptr);
    return *cursor;
  }
  // The position parameters of the cursor as it stands.
  static TBytes PositionOf(TMORVATCursor& C) {
    // Gives the three parameters that a request with a position carries: the bookmark at the
    // cursor's width, then whether it stands at the beginning or the end. Take it afresh before a
    // request if an earlier one may have moved the cursor.
    TBytes bookmark(C.BookmarkSize());
    C.GetBookmark(bookmark.data());
    return Concat(
        {Param(bookmark.data(), bookmark.size()), Boolean(C.IsBOF()), Boolean(C.IsEOF())});
  }
  void SetRights(std::uint32_t Rights, std::string_view Database = "Data") {
    // Takes effect for the client already logged in: the tests change rights between two requests
    // and expect the second to be judged by the new ones.
    ASSERT_TRUE(Config().ModifyDatabaseUser(Database, "alice", Rights));
  }
  // The local database of a folder, its cursor on a table.
  TMORVATDatabaseManager& Local(const std::string& Folder = {}) {
    // Without a folder this is the folder of "Data", the one the server's database is configured
    // on.
    const std::string folder = Folder.empty() ? FData : Folder;
    return *FLocal->OpenDatabase(folder, folder, false, false);
  }
  std::unique_ptr<TMORVATCursor> LocalCursor(std::string_view Table,
                                             const std::string& Folder = {}) {
    // Each call makes and opens a new cursor, so it reads the table as it is now and not as an
    // earlier cursor saw it.
    auto cursor = std::make_unique<TMORVATCursor>(Local(Folder));
    cursor->SetTableName(Table);
    cursor->OpenCursor();
    return cursor;
  }
  bool TableFile(const std::string& Folder, std::string_view Table) {
    // Looks at the disk and not through the engine, so it also shows a file that was made in the
    // wrong folder.
    return fs::exists(Folder + "/" + std::string(Table) + ".dat");
  }
  // Creates the Konto table with the server and fills it locally.
  void MakeKonti(std::string_view Name,
                 const std::vector<std::pair<std::string, std::int32_t>>& Rows) {
    // An ASSERT in a helper ends the helper and not the test, so after a failure here the test
    // goes on and fails again at what it does next.
    ASSERT_EQ(
        FClient->Request(REQUEST_CREATETABLE, CreateParams(FCursor, Name, TextParams(-1))).Code, 0);
    auto cursor = LocalCursor(Name);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor->RecordSize()));
    for (const auto& [konto, belob] : Rows) {
      // The buffer is used for all rows, so it is reset each time; otherwise a row would start
      // with the values of the one before.
      cursor->InitRecord(record.data());
      cursor->PutField(1, record.data(), konto.c_str());
      // The field is an integer, so its value is passed by address, where the string field above
      // takes its characters.
      cursor->PutField(2, record.data(), &belob);
      cursor->AppendRecord(record.data(), false, true, false, false, false);
    }
    cursor->CloseCursor(true);
  }
  // Reads the reply of a request, answering its callbacks by Answer; the
  // callbacks' parameters into Callbacks.
  TReply Exchange(std::uint16_t Code, const TBytes& Params,
                  std::vector<TReply>* Callbacks = nullptr,
                  const std::function<TBytes(const TReply&)>& Answer = {}) {
    // Callbacks may come before the final reply, and a question among them needs an answer before
    // the server can go on. A test without Answer therefore fits only operations that ask nothing.
    return FClient->RequestAnswering(Code, Params, Callbacks, Answer);
  }

  // The folder of "Data" on disk, also the one local cursors use when no folder is given.
  std::string FData;
  std::unique_ptr<TClient> FClient;
  std::int32_t FDatabase = 0;
  // No test opens this cursor on a table through the server. It carries the requests that name
  // their table themselves, such as create, alter, repair and delete.
  std::int32_t FCursor = 0;
  std::unique_ptr<TMORVATSessionManager> FLocal;
};

// The create request of a two-field table with a secondary index, byte by
// byte as the client sends it.
TEST_F(TableHandlersTest, ACreateRequestMadeByHandMakesTheTableALocalCreateMakes) {
  // Each parameter is a 4-byte length, low byte first, and then its bytes: the handle is 4, 0, 0,
  // 0 and four bytes, a false is 1, 0, 0, 0, 0. The page size 4096 is 0x1000 and so 0, 0x10, 0, 0.
  // Only the low byte of the cursor's handle is filled in, so the handle has to be below 256.
  const TBytes golden = {// cursor, "Konti", temporary false, locale 0, user version 1.2
                         4, 0, 0, 0, static_cast<std::uint8_t>(FCursor), 0, 0, 0, 5, 0, 0, 0, 'K',
                         'o', 'n', 't', 'i', 1, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1,
                         0, 2, 0, 0, 0, 2, 0,
                         // not encrypted, no password, description "Konti"
                         1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'K', 'o', 'n', 't', 'i',
                         // page size 4096, block size 512, last auto-increment 0
                         4, 0, 0, 0, 0, 0x10, 0, 0, 4, 0, 0, 0, 0, 2, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                         // no stop-word list (-1), space characters " ", no include characters
                         4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, ' ', 0, 0, 0, 0,
                         // OverwriteExisting false, two fields
                         1, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0};
  // The fixed part ends with the field count 2; the definitions are appended with their length
  // bytes written out.
  TBytes params = golden;
  for (const TBytes& definition : {FieldImage(1, "Konto", 1, 10), FieldImage(2, "Belob", 6, 0)}) {
    const TBytes length = {0, 3, 0, 0};  // 768
    params.insert(params.end(), length.begin(), length.end());
    params.insert(params.end(), definition.begin(), definition.end());
  }
  // One secondary index: positions 0 and 1, then 31.
  const TBytes count = {1, 0, 0, 0, 1};
  params.insert(params.end(), count.begin(), count.end());
  for (const TBytes& definition :
       {IndexImage("", {}), IndexImage("ByBelob", {2}), IndexImage("", {})}) {
    const TBytes length = {0, 3, 0, 0};
    params.insert(params.end(), length.begin(), length.end());
    params.insert(params.end(), definition.begin(), definition.end());
  }
  // Ties the helper to the hand-made bytes. The other tests build their requests with
  // CreateParams, so they rest on this comparison.
  EXPECT_EQ(params, CreateParams(FCursor, "Konti", TextParams(-1)));
  const TReply reply = FClient->Request(REQUEST_CREATETABLE, params);
  ASSERT_EQ(reply.Code, 0);
  EXPECT_TRUE(reply.Params.empty());

  std::vector<TMORVATFieldDefinition> fields;
  // The same table made without the server, in the same folder under another name, as the measure
  // for the remote one.
  TMORVATCursor local(Local());
  local.SetTableName("Lokal");
  local.SetExclusive(true);
  TMORVATCharSet spaces{};
  // The request sends " " as its space characters, so the local create has to be given the same
  // set for the two to agree.
  spaces = StrToCharSet(" ");
  local.CreateTable(KontoTable(fields), {.TextIndexSpaceChars = spaces});

  auto remote = LocalCursor("Konti");
  auto made = LocalCursor("Lokal");
  ASSERT_EQ(remote->PhysicalFieldCount(), made->PhysicalFieldCount());
  // Field numbers start at 1, so the loop runs up to and including the count.
  for (std::int32_t i = 1; i <= remote->PhysicalFieldCount(); ++i)
    EXPECT_EQ(remote->GetPhysicalFieldDefinition(i), made->GetPhysicalFieldDefinition(i)) << i;
  EXPECT_EQ(remote->IndexCount(), made->IndexCount());
  // The same three positions that the request carried: the empty primary one, ByBelob and the text
  // index.
  for (std::uint8_t pos : {std::uint8_t{0}, std::uint8_t{1}, TextIndexPos})
    EXPECT_EQ(remote->GetIndexDefinition(pos), made->GetIndexDefinition(pos)) << int(pos);
  // The headers are compared by chosen members and not as a whole. The user version is held
  // against the numbers 1 and 2 themselves, so a mistake shared by both tables would show.
  TMORVATDataHeader remoteHeader, madeHeader;
  std::string password;
  remote->GetDataHeader(remoteHeader, password);
  made->GetDataHeader(madeHeader, password);
  EXPECT_EQ(remoteHeader.RecordLength, madeHeader.RecordLength);
  EXPECT_EQ(remoteHeader.FieldCount, madeHeader.FieldCount);
  EXPECT_EQ(remoteHeader.Description, madeHeader.Description);
  EXPECT_EQ(remoteHeader.UserMajorVersion, 1);
  EXPECT_EQ(remoteHeader.UserMinorVersion, 2);
  EXPECT_EQ(remote->TextStopWords().Count(), made->TextStopWords().Count());
  EXPECT_EQ(remote->TextSpaceChars(), made->TextSpaceChars());
  EXPECT_EQ(remote->TextIncludeChars(), made->TextIncludeChars());
}

// 710 gives the stop words of a create back, and the sets as the strings of
// their members: -1 the engine's defaults, 0 none, else the words given.
TEST_F(TableHandlersTest, StopWordsOfACreateComeBackThroughTheTextIndexParameters) {
  struct TCase {
    const char* Table;
    TBytes Text;
    std::function<void(const TReply&)> Check;
  };
  // A table made locally with no text parameters at all shows how many stop words the engine gives
  // by itself.
  TMORVATCursor defaults(Local());
  defaults.SetTableName("Standard");
  defaults.SetExclusive(true);
  std::vector<TMORVATFieldDefinition> fields;
  defaults.CreateTable(KontoTable(fields));
  auto standard = LocalCursor("Standard");
  const std::int32_t defaultCount = standard->TextStopWords().Count();
  // With no default words the cases -1 and 0 would both expect 0, and the test could not tell them
  // apart.
  ASSERT_GT(defaultCount, 0);
  const TCase cases[] = {
      {"Ingen", TextParams(-1), [&](const TReply& R) { EXPECT_EQ(R.Number(0), defaultCount); }},
      {"Tom", TextParams(0), [](const TReply& R) { EXPECT_EQ(R.Number(0), 0); }},
      {"To", TextParams(2, {"og", "eller"}, " -", "@"),
       [](const TReply& R) {
         // The count, two words and two sets make five. Inside this lambda the ASSERT only leaves
         // the lambda.
         ASSERT_EQ(R.Params.size(), 5u);
         EXPECT_EQ(R.Number(0), 2);
         // The words may come back in another order than they were sent, so only their presence
         // counts.
         EXPECT_THAT((std::vector<std::string>{R.Text(1), R.Text(2)}),
                     testing::UnorderedElementsAre("og", "eller"));
         EXPECT_EQ(R.Text(3), " -");
         EXPECT_EQ(R.Text(4), "@");
       }},
  };
  for (const TCase& test : cases) {
    ASSERT_EQ(
        FClient->Request(REQUEST_CREATETABLE, CreateParams(FCursor, test.Table, test.Text)).Code, 0)
        << test.Table;
    // The create does not leave its table open, so a second cursor is opened on it to ask for the
    // parameters.
    const std::int32_t cursor = NewCursor(FDatabase);
    ASSERT_EQ(OpenCursor(cursor, test.Table).Code, 0);
    const TReply reply = FClient->Request(REQUEST_TEXTINDEXPARAMS, ParamInteger(cursor));
    ASSERT_EQ(reply.Code, 0) << test.Table;
    test.Check(reply);
  }
}

// Counts, widths and names a client may get wrong: each refused with its
// code before any file is made.
TEST_F(TableHandlersTest, BadDefinitionListsAreRefusedBeforeAnythingIsMade) {
  // Says one field and sends its definition one byte short of 768, so the count passes and the
  // width fails.
  TBytes shortField = Concat({ParamWord(1), Param(FieldImage(1, "Konto", 1, 10).data(), 767)});
  struct TCase {
    const char* Name;
    TBytes Params;
    std::uint16_t Expected;
  };
  // Each request has one mistake. The lists of 1025 fields and 31 indexes consist of the count
  // alone, which is enough because the count is refused before any definition is read. The
  // stop-word count of 1048576 likewise fails against what is left of the message. The last case
  // uses a handle 100 above the client's own, which the server never gave it.
  const TCase cases[] = {
      {"1025 fields", CreateParams(FCursor, "A", TextParams(-1), false, ParamWord(1025)),
       ErrInvalidRequest},
      {"31 indexes",
       CreateParams(FCursor, "A", TextParams(-1), false, KontoFields(), ParamByte(31)),
       ErrInvalidRequest},
      {"a definition of 767 bytes", CreateParams(FCursor, "A", TextParams(-1), false, shortField),
       ErrUncompressing},
      {"a stop-word count of -2", CreateParams(FCursor, "A", TextParams(-2)), ErrInvalidRequest},
      {"more stop words than bytes", CreateParams(FCursor, "A", TextParams(1 << 20)),
       ErrInvalidRequest},
      {"a cursor of no one", CreateParams(FCursor + 100, "A", TextParams(-1)), ErrInvalidRequest},
  };
  for (const TCase& test : cases) {
    EXPECT_EQ(FClient->Request(REQUEST_CREATETABLE, test.Params).Code, test.Expected) << test.Name;
    // All cases ask for the same table name, so a file made by any of them would show here.
    EXPECT_FALSE(TableFile(FData, "A")) << test.Name;
  }
}

// A table name with a path names the table of the request's database: in
// create, rename and copy alike.
TEST_F(TableHandlersTest, TableNamesWithPathsStayInTheRequestsDatabase) {
  // If the path were followed, the file would land in Dir(), the folder above the database's. Both
  // places are looked at, to show where it went and where it did not.
  ASSERT_EQ(
      FClient->Request(REQUEST_CREATETABLE, CreateParams(FCursor, "../x", TextParams(-1))).Code, 0);
  EXPECT_TRUE(TableFile(FData, "x"));
  EXPECT_FALSE(TableFile(Dir(), "x"));
  // The old name and the new name both carry a path here, since the server reduces them
  // separately.
  ASSERT_EQ(FClient
                ->Request(REQUEST_RENAMETABLE, Concat({ParamInteger(FCursor), ParamString("../x"),
                                                       ParamString("../../y")}))
                .Code,
            0);
  EXPECT_TRUE(TableFile(FData, "y"));
  EXPECT_FALSE(TableFile(FData, "x"));
  EXPECT_FALSE(TableFile(Dir(), "y"));
  // A copy works from an open table, so it needs a cursor that has been opened on y, unlike the
  // create and the rename.
  const std::int32_t cursor = NewCursor(FDatabase);
  ASSERT_EQ(OpenCursor(cursor, "y").Code, 0);
  // No database is named, and the copy is then expected in the folder of the cursor's own
  // database. The flags ask for the indexes, no progress and the data.
  ASSERT_EQ(FClient
                ->Request(REQUEST_COPYTABLE,
                          Concat({ParamInteger(cursor), ParamString(""), ParamString("../z"),
                                  Boolean(true), Boolean(false), Boolean(true)}))
                .Code,
            0);
  EXPECT_TRUE(TableFile(FData, "z"));
  EXPECT_FALSE(TableFile(Dir(), "z"));
}

// Replacing a table needs the right to drop it; making one the right to
// create; copies go to configured databases or to folders of the cursor's.
TEST_F(TableHandlersTest, RightsAndTargetsOfCreatesAndCopies) {
  MakeKonti("Konti", {{"A", 1}, {"B", 2}});
  // "Gammel" is there to be replaced by a create, "Mal" to be the existing target of a copy.
  ASSERT_EQ(
      FClient->Request(REQUEST_CREATETABLE, CreateParams(FCursor, "Gammel", TextParams(-1))).Code,
      0);
  ASSERT_EQ(
      FClient->Request(REQUEST_CREATETABLE, CreateParams(FCursor, "Mal", TextParams(-1))).Code, 0);
  // The folder that the last case copies into has to exist beforehand.
  fs::create_directories(FData + "/sub");
  const std::int32_t source = NewCursor(FDatabase);
  ASSERT_EQ(OpenCursor(source, "Konti").Code, 0);
  // Only the target varies between the copy cases; the source cursor and the flags stay the same.
  const auto copy = [&](std::string_view Database, std::string_view Table) {
    return Concat({ParamInteger(source), ParamString(Database), ParamString(Table), Boolean(true),
                   Boolean(false), Boolean(true)});
  };
  struct TCase {
    const char* Name;
    std::uint32_t DataRights;
    std::uint32_t OtherRights;
    std::uint16_t Code;
    TBytes Params;
    std::uint16_t Expected;
  };
  const std::uint32_t reader = RRead;
  // The refused cases stand before those that succeed, and the checks after the loop read the sum
  // of them all. The same copies and overwrites thus appear twice, first without and then with the
  // right. "sub/" with its delimiter is taken as a folder, while "Other" is looked up as the name
  // of a configured database. RAll & ~RDrop means every right but that one.
  const TCase cases[] = {
      {"create without the right", reader, RAll, REQUEST_CREATETABLE,
       CreateParams(FCursor, "Ny", TextParams(-1)), ErrNotAuthorized},
      {"overwrite without the right to drop", RAll & ~RDrop, RAll, REQUEST_CREATETABLE,
       CreateParams(FCursor, "Gammel", TextParams(-1), true), ErrNotAuthorized},
      {"copy over a table without the right to drop", RAll & ~RDrop, RAll, REQUEST_COPYTABLE,
       copy("", "Mal"), ErrNotAuthorized},
      {"copy into a database without the right to create", RAll, reader, REQUEST_COPYTABLE,
       copy("Other", "Kopi"), ErrNotAuthorized},
      {"copy into a database the server lacks", RAll, RAll, REQUEST_COPYTABLE,
       copy("Nowhere", "Kopi"), ErrDatabaseNotFound},
      {"copy into a folder outside", RAll, RAll, REQUEST_COPYTABLE, copy("../other", "Kopi"),
       ErrNotAuthorized},
      {"copy into a folder without the right to create", RAll & ~RCreate, RAll, REQUEST_COPYTABLE,
       copy("sub", "Kopi"), ErrNotAuthorized},
      {"overwrite with the right to drop", RAll, RAll, REQUEST_CREATETABLE,
       CreateParams(FCursor, "Gammel", TextParams(-1), true), 0},
      {"copy into a configured database", RAll, RCreate | RRead, REQUEST_COPYTABLE,
       copy("Other", "Kopi"), 0},
      {"copy into a folder below", RAll, RAll, REQUEST_COPYTABLE, copy("sub/", "Kopi"), 0},
  };
  for (const TCase& test : cases) {
    // Both databases are set anew for each case, so nothing carries over from the case before.
    SetRights(test.DataRights);
    SetRights(test.OtherRights, "Other");
    EXPECT_EQ(FClient->Request(test.Code, test.Params).Code, test.Expected) << test.Name;
  }
  // Outcomes on disk, as a reply code alone does not show that nothing was made: the refused "Ny"
  // is missing and both permitted copies are there.
  EXPECT_FALSE(TableFile(FData, "Ny"));
  EXPECT_TRUE(TableFile(Dir() + "/other", "Kopi"));
  EXPECT_TRUE(TableFile(FData + "/sub", "Kopi"));
  EXPECT_EQ(LocalCursor("Kopi", FData + "/sub")->RecordCount(), 2);
  // "Mal" was created empty and the copy over it was refused. Two records here would mean that the
  // copy had gone through.
  EXPECT_EQ(LocalCursor("Mal")->RecordCount(), 0);
}

// A copy to "Memory" lands in the client's own in-memory database, which
// the client then opens; the host's in-memory database stays without it.
TEST_F(TableHandlersTest, ACopyToMemoryLandsInTheClientsOwnMemoryDatabase) {
  MakeKonti("Konti", {{"A", 1}, {"B", 2}, {"C", 3}});
  const std::int32_t source = NewCursor(FDatabase);
  ASSERT_EQ(OpenCursor(source, "Konti").Code, 0);
  const TReply reply = FClient->Request(
      REQUEST_COPYTABLE, Concat({ParamInteger(source), ParamString("Memory"), ParamString("Kopi"),
                                 Boolean(true), Boolean(false), Boolean(true)}));
  ASSERT_EQ(reply.Code, 0);
  // A copy answers with the source cursor's state alone, ten parameters.
  EXPECT_EQ(reply.Params.size(), 10u);  // the state block
  // Opened by the same client, since the copy lies in the memory database of its own session.
  const std::int32_t memory = OpenDatabase("Memory");
  const std::int32_t cursor = NewCursor(memory);
  const TReply opened = OpenCursor(cursor, "Kopi");
  ASSERT_EQ(opened.Code, 0);
  // The state block after the description: its record count.
  EXPECT_EQ(opened.Number(opened.Params.size() - 11 + 2), 3);
  // The local session shares the engine with the server, so a copy put in a common memory database
  // would be found here.
  TMORVATDatabaseManager* host = FLocal->OpenDatabase("Memory", "", false, false);
  EXPECT_FALSE(host->TableExists("Kopi", false, false));
}

// An alteration that would lose data asks the client; its answer not to go
// on leaves the table as it was.
TEST_F(TableHandlersTest, AnAlterThatLosesDataAsksAndStopsWhenTheClientSaysSo) {
  MakeKonti("Konti", {{"A", 1}, {"B", 2}});
  // Belob goes: only Konto (field 1) stays, without the index on Belob.
  const TBytes fields = Concat({ParamWord(1), Param(FieldImage(1, "Konto", 1, 10).data(), 768)});
  // No secondary index, yet two definitions: the primary position and the text index are sent even
  // for a count of 0.
  const TBytes indexes = Concat(
      {ParamByte(0), Param(IndexImage("", {}).data(), 768), Param(IndexImage("", {}).data(), 768)});
  // Follows the order of AlterTable: there is no temporary flag after the name, and the three
  // flags before the definitions are no backups, progress and data loss. With the last one false
  // the client would not be asked at all.
  const TBytes params =
      Concat({ParamInteger(FCursor), ParamString("Konti"), ParamInteger(0), ParamWord(1),
              ParamWord(2), Boolean(false), ParamString(""), ParamString("Konti"),
              ParamInteger(4096), ParamInteger(512), ParamInteger(-1), TextParams(-1),
              Boolean(true), Boolean(true), Boolean(true), fields, indexes});
  std::vector<TReply> callbacks;
  // The first parameter of a callback is its kind, and 6 is the question about lost data. The
  // answer is two flags, go on and stop asking, both false here. Progress callbacks need no
  // content in return.
  const TReply reply = Exchange(REQUEST_ALTERTABLE, params, &callbacks, [](const TReply& R) {
    return R.Number(0) == 6 ? Concat({Boolean(false), Boolean(false)}) : TBytes{};
  });
  // Stopping at the client's wish is no error: the reply has code 0, and only the table shows that
  // nothing was changed.
  ASSERT_EQ(reply.Code, 0);
  std::vector<std::int64_t> types;
  for (const TReply& callback : callbacks)
    types.push_back(callback.Number(0));
  // Without this the checks below would also pass if the alteration had ended before it asked
  // anything.
  EXPECT_THAT(types, testing::Contains(6));
  auto cursor = LocalCursor("Konti");
  // Both fields, both records and ByBelob are still there, so the alteration was given up as a
  // whole.
  EXPECT_EQ(cursor->PhysicalFieldCount(), 2);
  EXPECT_EQ(cursor->RecordCount(), 2);
  EXPECT_EQ(cursor->IndexCount(), 1);
}

// Repair and upgrade tell their steps and log lines in the order a local
// repair tells them, and the repair its result.
TEST_F(TableHandlersTest, RepairAndUpgradeReportStepsAndLinesInTheLocalOrder) {
  MakeKonti("Konti", {{"A", 1}, {"B", 2}, {"C", 3}});
  // Log lines and steps go into one list, so that their order among each other is compared and not
  // only each kind by itself.
  std::vector<std::string> local;
  {
    // The block ends the local cursor before the server's repair, which needs the table
    // exclusively, as this one did.
    TMORVATCursor cursor(Local());
    cursor.SetTableName("Konti");
    cursor.SetExclusive(true);
    cursor.OnLog = [&](const std::string& Line) { local.push_back("log " + Line); };
    cursor.OnSteppedProgress = [&](const std::string& Step, std::uint8_t Percent) {
      local.push_back("step " + Step + " " + std::to_string(Percent));
    };
    EXPECT_TRUE(cursor.RepairTable(false, false, false, false, false));
  }
  // The local database is closed as well, so that the local session does not hold the folder
  // during the remote repair.
  FLocal->CloseDatabase(&Local());
  std::vector<TReply> callbacks;
  // The flags are repair and not only verify, leave blob signatures, send progress, send log
  // lines, no forced rebuild. Apart from the two sending flags they match the local call above.
  const TReply reply =
      Exchange(REQUEST_REPAIRTABLE,
               Concat({ParamInteger(FCursor), ParamString("Konti"), Boolean(false), Boolean(false),
                       Boolean(true), Boolean(true), Boolean(false)}),
               &callbacks);
  ASSERT_EQ(reply.Code, 0);
  ASSERT_EQ(reply.Params.size(), 1u);
  EXPECT_EQ(reply.Number(0), 1);
  std::vector<std::string> remote;
  for (const TReply& callback : callbacks) {
    // Kind 5 is a log line with its text; kind 4 is a step with its name and percentage. They are
    // written the same way as the local entries, so the lists can be compared directly.
    if (callback.Number(0) == 5)
      remote.push_back("log " + callback.Text(1));
    else if (callback.Number(0) == 4)
      remote.push_back("step " + callback.Text(1) + " " + std::to_string(callback.Number(2)));
  }
  EXPECT_EQ(remote, local);
  // Two empty lists would be equal too, so at least one callback is required.
  EXPECT_FALSE(remote.empty());

  // An upgrade of a current table only logs.
  callbacks.clear();
  const TReply upgraded =
      Exchange(REQUEST_UPGRADETABLE,
               Concat({ParamInteger(FCursor), ParamString("Konti"), Boolean(true), Boolean(true)}),
               &callbacks);
  ASSERT_EQ(upgraded.Code, 0);
  ASSERT_FALSE(callbacks.empty());
  // Progress was asked for as well, yet the last callback has to be a log line.
  EXPECT_EQ(callbacks.back().Number(0), 5);
}

// Key searches, locate and ranges give what the same calls give locally,
// and refuse counts, lengths and widths beyond the cursor's.
TEST_F(TableHandlersTest, KeysLocateAndRangesAnswerAsLocally) {
  // The amounts are out of step with the names: by Belob the order is Bo 10, Dorte 20, Carl 30,
  // Anna 40. A search through the wrong index would therefore stand on another record.
  MakeKonti("Konti", {{"Anna", 40}, {"Bo", 10}, {"Carl", 30}, {"Dorte", 20}});
  const std::int32_t cursor = NewCursor(FDatabase);
  ASSERT_EQ(OpenCursor(cursor, "Konti").Code, 0);
  // The cursor stays the same object on the server during the test, so the pointer serves all the
  // requests below.
  TMORVATCursor* server = &ServerCursor(cursor);
  // Through ByBelob.
  ASSERT_EQ(
      FClient
          ->Request(REQUEST_SETINDEXNAME,
                    Concat({ParamInteger(cursor),
                            Param(TBytes(server->BookmarkSize()).data(), server->BookmarkSize()),
                            Boolean(true), Boolean(false), ParamString("ByBelob")}))
          .Code,
      0);
  // Evaluated at each use, so every request carries the place where the server's cursor stands at
  // that moment.
  const auto position = [&] { return PositionOf(*server); };
  auto local = LocalCursor("Konti");
  // The local cursor gets the same index, or its key size and its answers would belong to another
  // order.
  local->SetIndexName("ByBelob");
  std::vector<std::uint8_t> record(static_cast<std::size_t>(local->RecordSize()));
  std::vector<std::uint8_t> key(local->KeySize());
  // Builds a key as the engine does, from a record that has only Belob filled in. The shared
  // buffer is returned as a copy, so a later call does not change a key made earlier.
  const auto keyOf = [&](std::int32_t Belob) {
    local->InitRecord(record.data());
    local->PutField(2, record.data(), &Belob);
    local->GetKeyValues(record.data(), key.data());
    return key;
  };
  // A find of a missing key by a soft seek stands on the next one.
  const TBytes missing = keyOf(25);
  const TReply found = FClient->Request(
      REQUEST_FIND, Concat({ParamInteger(cursor), position(), Param(missing.data(), missing.size()),
                            ParamInteger(1), Boolean(true), ParamWord(0), Boolean(true)}));
  ASSERT_EQ(found.Code, 0);
  std::vector<std::uint8_t> localRecord(record.size());
  // The same arguments as in the request: one key field, soft seek, no partial length.
  const bool localFound = local->Find(true, missing.data(), 1, true, 0, localRecord.data());
  // The reply starts with the result, then the state block, whose first value is the record
  // number. The wanted record comes last, whether or not there was a match.
  EXPECT_EQ(found.Number(0), localFound ? 1 : 0);
  EXPECT_EQ(found.Number(1), local->RecordNumber());
  EXPECT_EQ(found.Params.back(), TBytes(localRecord.begin(), localRecord.end()));

  // A locate of Konto "carl" without regard to case, through the filter.
  local->InitRecord(record.data());
  local->PutField(1, record.data(), "carl");
  // A locate always sends 128 Words, 256 bytes. Here the first one is field 1 and the rest are
  // unused zeros.
  TBytes fields(256, 0);
  fields[0] = 1;
  const TReply located = FClient->Request(
      REQUEST_LOCATE,
      Concat({ParamInteger(cursor), position(), ParamWord(1), Param(fields.data(), fields.size()),
              Param(record.data(), record.size()), Boolean(true), ParamWord(0), Boolean(false)}));
  ASSERT_EQ(located.Code, 0);
  const std::int16_t konto = 1;
  // The local locate is run inside the expectation, and the record number compared on the next
  // line depends on it.
  EXPECT_EQ(located.Number(0), local->Locate({&konto, 1}, record.data(), true, 0, nullptr) ? 1 : 0);
  EXPECT_EQ(located.Number(1), local->RecordNumber());
  // One result and ten state values; no record was asked for.
  EXPECT_EQ(located.Params.size(), 11u);

  // A range from 20 to past the largest amount.
  const TBytes begin = keyOf(20);
  const TBytes end = keyOf(1000);
  const TReply ranged = FClient->Request(
      REQUEST_SETRANGE, Concat({ParamInteger(cursor), position(), Param(begin.data(), begin.size()),
                                ParamInteger(1), Param(end.data(), end.size()), ParamInteger(1)}));
  ASSERT_EQ(ranged.Code, 0);
  EXPECT_EQ(server->RecordCount(), 3);
  EXPECT_EQ(ranged.Number(2), 3);
  const TReply reset =
      FClient->Request(REQUEST_RESETRANGE, Concat({ParamInteger(cursor), position()}));
  ASSERT_EQ(reset.Code, 0);
  // Without the range the count is back to all four records.
  EXPECT_EQ(reset.Number(2), 4);

  struct TCase {
    const char* Name;
    std::uint16_t Code;
    TBytes Params;
    std::uint16_t Expected;
  };
  // The table has two fields, so 3 is the first number past its end.
  TBytes unknown = fields;
  unknown[0] = 3;
  // The positions are taken once, when this array is built, and hold for all cases only because a
  // refused request does not move the cursor. Most values lie just past their limit: a key one
  // byte short or long, 129 fields for 128, a partial length of 11 for a field of 10. Key field
  // count 9 stands against an index with one field.
  const TCase cases[] = {
      {"a key of another width", REQUEST_FIND,
       Concat({ParamInteger(cursor), position(), Param(missing.data(), missing.size() - 1),
               ParamInteger(1), Boolean(true), ParamWord(0), Boolean(false)}),
       ErrUncompressing},
      {"a partial length past the key", REQUEST_FIND,
       Concat({ParamInteger(cursor), position(), Param(missing.data(), missing.size()),
               ParamInteger(0), Boolean(true), ParamWord(60000), Boolean(false)}),
       ErrInvalidRequest},
      {"more key fields than the index has", REQUEST_FIND,
       Concat({ParamInteger(cursor), position(), Param(missing.data(), missing.size()),
               ParamInteger(9), Boolean(true), ParamWord(0), Boolean(false)}),
       ErrInvalidRequest},
      {"a range key of another width", REQUEST_SETRANGE,
       Concat({ParamInteger(cursor), position(),
               Param(TBytes(begin.size() + 1).data(), begin.size() + 1), ParamInteger(1),
               Param(end.data(), end.size()), ParamInteger(0)}),
       ErrUncompressing},
      {"no locate fields", REQUEST_LOCATE,
       Concat({ParamInteger(cursor), position(), ParamWord(0), Param(fields.data(), 256),
               Param(record.data(), record.size()), Boolean(true), ParamWord(0), Boolean(false)}),
       ErrInvalidRequest},
      {"129 locate fields", REQUEST_LOCATE,
       Concat({ParamInteger(cursor), position(), ParamWord(129), Param(fields.data(), 256),
               Param(record.data(), record.size()), Boolean(true), ParamWord(0), Boolean(false)}),
       ErrInvalidRequest},
      {"a field the table lacks", REQUEST_LOCATE,
       Concat({ParamInteger(cursor), position(), ParamWord(1), Param(unknown.data(), 256),
               Param(record.data(), record.size()), Boolean(true), ParamWord(0), Boolean(false)}),
       ErrInvalidRequest},
      {"a partial length past the field", REQUEST_LOCATE,
       Concat({ParamInteger(cursor), position(), ParamWord(1), Param(fields.data(), 256),
               Param(record.data(), record.size()), Boolean(true), ParamWord(11), Boolean(false)}),
       ErrInvalidRequest},
  };
  const std::int32_t standing = server->RecordNumber();
  for (const TCase& test : cases) {
    EXPECT_EQ(FClient->Request(test.Code, test.Params).Code, test.Expected) << test.Name;
    // A request refused for its parameters must fail before it touches the cursor, so the record
    // number stays as it was.
    EXPECT_EQ(server->RecordNumber(), standing) << test.Name;
  }
}

// A unique index over duplicate keys: 9729, not logged, the table as it
// was, for a client that does not ask to be asked; asked, the client
// decides.
TEST_F(TableHandlersTest, AUniqueIndexOverDuplicatesIsRefusedUnlessTheClientIsAsked) {
  // A and B share the amount 1, so a unique key on Belob has exactly one duplicate.
  MakeKonti("Konti", {{"A", 1}, {"B", 1}, {"C", 2}});
  const std::int32_t cursor = NewCursor(FDatabase);
  ASSERT_EQ(OpenCursor(cursor, "Konti", /*Exclusive=*/true).Code, 0);
  TMORVATCursor* server = &ServerCursor(cursor);
  // Key field 2 is Belob. The name is empty, as the definition is for the primary index.
  TBytes unique = IndexImage("", {2});
  unique[128] = 1;  // KeyUnique
  const auto position = [&] { return PositionOf(*server); };
  // Clears what making the table may have logged, so that the check below sees only the refused
  // request.
  ClearLog();
  std::vector<TReply> callbacks;
  // The two flags ask for progress but not for questions about lost data, so callbacks may come,
  // only none of kind 6.
  const TReply refused =
      Exchange(REQUEST_ADDPRIMARYINDEX,
               Concat({ParamInteger(cursor), position(), Param(unique.data(), unique.size()),
                       Boolean(true), Boolean(false)}),
               &callbacks);
  EXPECT_EQ(refused.Code, ErrDuplicateKey);
  // All three records are left, which shows that the build gave up without dropping the duplicate.
  EXPECT_EQ(server->RecordCount(), 3);
  for (const TReply& callback : callbacks)
    EXPECT_NE(callback.Number(0), 6);
  for (const TMORVATLogRecord& record : LogRecords())
    EXPECT_NE(record.Category, lcError) << record.Text.Str();

  // Asked, the client lets the duplicate go.
  callbacks.clear();
  const TReply added =
      Exchange(REQUEST_ADDPRIMARYINDEX,
               Concat({ParamInteger(cursor), position(), Param(unique.data(), unique.size()),
                       Boolean(false), Boolean(true)}),
               &callbacks, [](const TReply& R) {
                 return R.Number(0) == 6 ? Concat({Boolean(true), Boolean(false)}) : TBytes{};
               });
  ASSERT_EQ(added.Code, 0);
  // Progress is off this time and there is one duplicate, so the single question is the only
  // callback.
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].Number(0), 6);
  // Going on costs the duplicate record: 3 - 1 = 2.
  EXPECT_EQ(server->RecordCount(), 2);

  // A secondary index, then both dropped.
  TBytes secondary = IndexImage("ByKonto", {1});
  ASSERT_EQ(
      FClient
          ->Request(REQUEST_ADDSECONDARYINDEX, Concat({ParamInteger(cursor), position(),
                                                       Param(secondary.data(), secondary.size()),
                                                       Boolean(false), Boolean(false)}))
          .Code,
      0);
  EXPECT_TRUE(server->IndexExists("ByKonto"));
  ASSERT_EQ(FClient
                ->Request(REQUEST_DELETEINDEX,
                          Concat({ParamInteger(cursor), position(), ParamString("ByKonto")}))
                .Code,
            0);
  EXPECT_FALSE(server->IndexExists("ByKonto"));
  ASSERT_EQ(
      FClient->Request(REQUEST_DELETEALLINDEXES, Concat({ParamInteger(cursor), position()})).Code,
      0);
  // The primary index and ByBelob go along with it, as the request does not spare the primary one.
  EXPECT_EQ(server->IndexCount(), 0);
}

// Older clients: a 4.24 client's add-index request has no data-lost flag
// and is never asked; a 4.34 client's copy has no CopyData flag and copies
// the data.
TEST_F(TableHandlersTest, OldClientsRequestsAreReadAsTheySendThem) {
  MakeKonti("Konti", {{"A", 1}, {"B", 1}, {"C", 2}});
  struct TCase {
    std::int64_t Version;
    std::function<void(TClient&, std::int32_t Cursor)> Run;
  };
  // Each version lies just below the one that brought its flag: 42400 is under 42500 and 43400 is
  // under 43500.
  const TCase cases[] = {
      {42400,
       [&](TClient& Client, std::int32_t Cursor) {
         ASSERT_EQ(OpenCursor(Cursor, "Konti", /*Exclusive=*/true, &Client).Code, 0);
         TBytes unique = IndexImage("", {2});
         unique[128] = 1;
         // One flag follows the definition, for progress. A server that expected the second would
         // read past the end of the request.
         Client.Send(REQUEST_ADDPRIMARYINDEX,
                     Concat({ParamInteger(Cursor), PositionOf(ServerCursor(Cursor, &Client)),
                             Param(unique.data(), unique.size()), Boolean(false)}));
         // The error reply at once, no callback before it.
         EXPECT_EQ(Client.Read().Code, ErrDuplicateKey);
         // This cursor has the table exclusively, and the next case opens the same table.
         ASSERT_EQ(Client.Request(REQUEST_CLOSECURSOR, ParamInteger(Cursor)).Code, 0);
       }},
      {43400,
       [&](TClient& Client, std::int32_t Cursor) {
         ASSERT_EQ(OpenCursor(Cursor, "Konti", false, &Client).Code, 0);
         ASSERT_EQ(Client
                       .Request(REQUEST_COPYTABLE,
                                Concat({ParamInteger(Cursor), ParamString(""), ParamString("Kopi"),
                                        Boolean(true), Boolean(false)}))
                       .Code,
                   0);
         // Without the flag the server has to assume that the data is wanted; all three records
         // came along.
         EXPECT_EQ(LocalCursor("Kopi")->RecordCount(), 3);
       }},
  };
  for (const TCase& test : cases) {
    // Each version gets its own connection, since the version is given when connecting and holds
    // for the whole session.
    TClient client(Manager().MainServer().LocalPort());
    ASSERT_EQ(client.Connect(test.Version).Code, 0);
    ASSERT_EQ(client.Login("alice", "pw").Code, 0);
    const TReply database =
        client.Request(REQUEST_OPENDATADIR, Concat({ParamString("Data"), Boolean(false)}));
    ASSERT_EQ(database.Code, 0) << test.Version;
    const TReply cursor = client.Request(
        REQUEST_CREATECURSOR, ParamInteger(static_cast<std::int32_t>(database.Number(0))));
    ASSERT_EQ(cursor.Code, 0);
    test.Run(client, static_cast<std::int32_t>(cursor.Number(0)));
    client.Send(REQUEST_LOGOUT);
    // Waits for the server to let go of this session before the next case, and finally the local
    // check, use the table.
    EXPECT_TRUE(client.Raw().WaitClosed(10000));
  }
  // The refused index must not have cost the duplicate record in the first case.
  EXPECT_EQ(LocalCursor("Konti")->RecordCount(), 3);
}

// Empty, optimise and delete work as locally, each under its right.
TEST_F(TableHandlersTest, EmptyOptimiseAndDeleteWorkUnderTheirRights) {
  MakeKonti("Konti", {{"A", 3}, {"B", 1}, {"C", 2}});
  MakeKonti("Tom", {{"A", 1}});
  // Optimise by ByBelob, telling the progress.
  std::vector<TReply> callbacks;
  // The flags are no backups and send progress. The table is named in the request, so FCursor
  // serves without being opened.
  const TReply optimised = Exchange(REQUEST_OPTIMIZETABLE,
                                    Concat({ParamInteger(FCursor), ParamString("Konti"),
                                            ParamString("ByBelob"), Boolean(true), Boolean(true)}),
                                    &callbacks);
  ASSERT_EQ(optimised.Code, 0);
  ASSERT_FALSE(callbacks.empty());
  // Kind 2 is plain progress, the percentage alone; the last one has to report 100.
  EXPECT_EQ(callbacks.back().Number(0), 2);
  EXPECT_EQ(callbacks.back().Number(1), 100);
  EXPECT_EQ(LocalCursor("Konti")->RecordCount(), 3);
  const std::int32_t cursor = NewCursor(FDatabase);
  // Emptying works on the cursor's open table, so this one is opened first, and exclusively.
  ASSERT_EQ(OpenCursor(cursor, "Tom", /*Exclusive=*/true).Code, 0);
  SetRights(RAll & ~RDelete);
  EXPECT_EQ(FClient->Request(REQUEST_EMPTYTABLE, ParamInteger(cursor)).Code, ErrNotAuthorized);
  // The right is checked before EmptyTable is called, so the record is still there.
  EXPECT_EQ(ServerCursor(cursor).RecordCount(), 1);
  SetRights(RAll);
  const TReply emptied = FClient->Request(REQUEST_EMPTYTABLE, ParamInteger(cursor));
  ASSERT_EQ(emptied.Code, 0);
  // The reply is the state block alone, with the record count at place 2.
  EXPECT_EQ(emptied.Number(2), 0);
  // Closed because the delete below goes through FCursor, which needs the table for itself.
  ASSERT_EQ(FClient->Request(REQUEST_CLOSECURSOR, ParamInteger(cursor)).Code, 0);

  SetRights(RAll & ~RDrop);
  // The same bytes are sent twice, so only the rights differ between the refusal and the success.
  const TBytes drop = Concat({ParamInteger(FCursor), ParamString("Tom")});
  EXPECT_EQ(FClient->Request(REQUEST_DELETETABLE, drop).Code, ErrNotAuthorized);
  EXPECT_TRUE(TableFile(FData, "Tom"));
  SetRights(RAll);
  EXPECT_EQ(FClient->Request(REQUEST_DELETETABLE, drop).Code, 0);
  EXPECT_FALSE(TableFile(FData, "Tom"));
}

}  // namespace
}  // namespace morvat::table_handlers_test
