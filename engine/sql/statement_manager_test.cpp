// The statement's life cycle, its parameters and bad input.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/expr/expr_parser.h"
#include "engine/sql/sql_test_fixture.h"
#include "engine/storage/session_manager.h"

namespace mtest {
namespace {

using namespace morvat;

using StatementTest = SqlTest;

TSqlError ExecutionError(std::string Message) {
  // ExecuteError passes a database name and a message but no place in the text, so both numbers
  // are 0. Tests that care about the database name compare it separately.
  return {ErrSQLExecution, std::move(Message), 0, 0, {}};
}

// ---------------------------------------------------------------------------
// Life cycle

TEST_F(StatementTest, TheDatabaseListsItsStatements) {
  // The one statement already listed is the fixture's own. The constructor adds the second and
  // delete takes it off again.
  EXPECT_EQ(Database->StatementManagerCount(), 1);
  auto* other = new TMORVATStatementManager(*Database);
  EXPECT_EQ(Database->StatementManagerCount(), 2);
  delete other;
  EXPECT_EQ(Database->StatementManagerCount(), 1);
  // A database frees the statements left on it.
  TMORVATDatabaseManager* memory = OpenMemory();
  auto* left = new TMORVATStatementManager(*memory);
  // Gives the statement a query with a subquery to release. A parse opens no table, so t and u
  // need not exist in this database. The statement is not deleted here, since closing the database
  // frees it and a delete would free it twice.
  left->ParseStatement("SELECT a FROM t WHERE a IN (SELECT b FROM u)");
  Session->CloseDatabase(memory);
}

TEST_F(StatementTest, EachPrepareParsesIntoANewQuery) {
  TMORVATQueryManager& first = Prepare("SELECT a, b FROM t, u WHERE a = ? AND b = ?");
  EXPECT_EQ(Statement->ParametersCount(), 2);
  // This prepare destroys the query manager that first refers to, so first must not be read from
  // here on.
  TMORVATQueryManager& second = Prepare("SELECT c FROM v");
  EXPECT_EQ(second.ResultFields().size(), 1u);
  EXPECT_EQ(second.SourceTables().size(), 1u);
  // The count and the list are separate members and both have to drop from 2 to 0. A marker left
  // in the list would point into the destroyed trees.
  EXPECT_EQ(Statement->ParametersCount(), 0);
  EXPECT_EQ(Statement->ConstantParameters().Count(), 0);
  (void)first;
}

TEST_F(StatementTest, AFailedPrepareLeavesTheStatementUnprepared) {
  Prepare("SELECT a FROM t WHERE a = ?");
  EXPECT_TRUE(Statement->Prepared());
  // The marker is parsed before the error is met, so the failing prepare has a marker and a query
  // manager to throw away. ORDER fills columns 29 to 33 and the missing BY is reported at column
  // 34, just behind it.
  const TSqlError error = PrepareError("SELECT a FROM t WHERE a = ? ORDER");
  EXPECT_EQ(error, ParseError("Missing BY in SELECT SQL statement", 1, 34));
  EXPECT_EQ(error.DatabaseName, Database->ProperDatabaseName());
  EXPECT_FALSE(Statement->Prepared());
  EXPECT_EQ(Statement->QueryManager(), nullptr);
  EXPECT_EQ(Statement->StatementType(), sqlNone);
  EXPECT_EQ(Statement->ParametersCount(), 0);
  EXPECT_EQ(Statement->ConstantParameters().Count(), 0);

  // Running, reading parameters and saving are expected to give this same error, as each of them
  // needs a prepared statement.
  const TSqlError unprepared = ExecutionError("The statement is not prepared");
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); }),
            unprepared);
  std::vector<TMORVATFieldDefinition> definitions;
  std::vector<std::uint8_t> buffer;
  std::uint16_t blobCount = 0;
  std::vector<TMORVATBlobHolder*> blobs;
  EXPECT_EQ(
      SqlErrorOf([&] { Statement->GetStatementParameters(definitions, buffer, blobCount, blobs); }),
      unprepared);
  const TSqlError saving = SqlErrorOf([&] { Statement->SaveResultToTable("", "kopi"); });
  EXPECT_EQ(saving, unprepared);
  EXPECT_EQ(saving.DatabaseName, Database->ProperDatabaseName());

  // It prepares again.
  EXPECT_EQ(Prepare("SELECT b FROM u").ResultFields()[0]->FieldName(), "b");
  // A failed prepare keeps the parser and the verifier, unlike Reset, and that is why the same
  // statement can be prepared again.
  EXPECT_TRUE(Statement->Prepared());
}

TEST_F(StatementTest, AfterResetOnlyFreeing) {
  Prepare("SELECT a FROM t WHERE a = ?");
  Statement->Reset();
  // The second call meets a null parser and an absent query manager and has to pass over both.
  Statement->Reset();
  EXPECT_TRUE(Statement->Released());
  EXPECT_EQ(Statement->QueryManager(), nullptr);
  EXPECT_EQ(Statement->ExpressionParser(), nullptr);
  // The statement is also unprepared by now, but the message about the reset must win, because
  // that state cannot be repaired by another prepare.
  const TSqlError released = ExecutionError("The statement has been reset and can only be freed");
  EXPECT_EQ(PrepareError("SELECT a FROM t"), released);
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] { Statement->ExecuteStatement(result, {}, {}, false, plan); }),
            released);
  EXPECT_EQ(SqlErrorOf([&] { Statement->SetStatementParameters({}, {}); }), released);
  EXPECT_EQ(SqlErrorOf([&] { Statement->SaveResultToTable("", "kopi"); }), released);
}

TEST_F(StatementTest, TheDatabaseResetsItsStatementsBeforeTheyAreFreed) {
  Prepare("SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b = ?)");
  // The statement is emptied but the object lives on and the fixture still owns it. Its destructor
  // later takes it off the list and calls Reset again.
  Database->Reset(/*AResetCursors=*/false);
  EXPECT_TRUE(Statement->Released());
  // Freeing it resets it once more, finding nothing left.
  Statement.reset();
  EXPECT_EQ(Database->StatementManagerCount(), 0);
}

TEST_F(StatementTest, ExecutionChecksTheParametersFirst) {
  Prepare("SELECT a FROM t WHERE a = ?");
  TMORVATFieldDefinition integer;
  integer.FieldName = "Param_0";
  integer.DataType = dtInteger;
  // An integer takes 4 bytes. The 4-byte buffer below matches this definition, with one has-value
  // byte and 3 bytes of data, so the size is the one thing left to refuse.
  integer.DataSize = 3;
  const std::array<std::uint8_t, 4> buffer{1, 2, 3, 4};
  TMORVATCursor* result = nullptr;
  std::string plan;
  EXPECT_EQ(SqlErrorOf([&] {
              Statement->ExecuteStatement(result, std::span(&integer, 1), buffer, false, plan);
            }),
            ExecutionError("Invalid parameter Param_0 (data size 3 does not suit data type 6)"));
  // ExecuteStatement sets the cursor to nil before it looks at the parameters, and the refusal
  // comes before any run.
  EXPECT_EQ(result, nullptr);
}

TEST_F(StatementTest, EventsFireOnlyWhenAssigned) {
  const TMORVATQueryManager& query = Prepare("SELECT a FROM t");
  bool abort = false;
  // The flags start at the values that mean carry on, and the handlers below turn each of them
  // round. An unchanged flag therefore shows that no handler has answered.
  bool goOn = true;
  bool stopAsking = false;
  // None assigned: nothing happens.
  query.DoAbortProgress(10, abort);
  query.DoProgress(20);
  query.DoSteppedProgress("Trin", 30);
  query.DoDataLost(dlFieldDeletion, "Navn", goOn, stopAsking);
  query.DoLog("linje");
  EXPECT_FALSE(abort);
  EXPECT_TRUE(goOn);

  std::vector<std::string> fired;
  // The handlers are assigned after the prepare and the same query manager is used again, so it
  // has to look them up in the statement each time an event fires.
  Statement->OnAbortProgress = [&](std::uint8_t Percent, bool& Abort) {
    fired.push_back("abort " + std::to_string(Percent));
    Abort = true;
  };
  Statement->OnProgress = [&](std::uint8_t Percent) {
    fired.push_back("progress " + std::to_string(Percent));
  };
  Statement->OnSteppedProgress = [&](const std::string& Step, std::uint8_t Percent) {
    fired.push_back(Step + " " + std::to_string(Percent));
  };
  Statement->OnDataLost = [&](TDataLossCause Cause, const std::string& Context, bool& Continue,
                              bool& StopAsking) {
    fired.push_back("lost " + std::to_string(Cause) + " " + Context);
    Continue = false;
    StopAsking = true;
  };
  Statement->OnLog = [&](const std::string& Line) { fired.push_back("log " + Line); };
  query.DoAbortProgress(10, abort);
  query.DoProgress(20);
  query.DoSteppedProgress("Trin", 30);
  query.DoDataLost(dlFieldDeletion, "Navn", goOn, stopAsking);
  query.DoLog("linje");
  // The comparison fixes the order as well and shows that each handler ran once. The 3 is the
  // numeric value of dlFieldDeletion.
  EXPECT_EQ(fired, (std::vector<std::string>{"abort 10", "progress 20", "Trin 30", "lost 3 Navn",
                                             "log linje"}));
  EXPECT_TRUE(abort);
  EXPECT_FALSE(goOn);
  EXPECT_TRUE(stopAsking);
}

// ---------------------------------------------------------------------------
// Parameters

class ParameterTest : public SqlTest {
 protected:
  void PrepareMarkers(std::string_view Sql) { Prepare(Sql); }
  // The token belongs to the trees of the prepared query, so the reference is good until the next
  // prepare or Reset.
  TMORVATExprToken& Marker(std::int32_t Index) {
    return *static_cast<TMORVATExprToken*>(Statement->ConstantParameters().GetObject(Index));
  }
  // Size counts the terminating zero, so Text has to be shorter than Size. Zeroing the whole value
  // first leaves zero bytes behind a short text, which the slot comparisons depend on.
  static void SetText(TMORVATExprToken& Token, std::string_view Text, std::int32_t Size,
                      TMORVATSubType SubType = sbNone) {
    Token.SetDataType(dtString);
    Token.SetSubType(SubType);
    Token.SetDataSize(Size);
    std::memset(Token.Value(), 0, static_cast<std::size_t>(Size));
    std::memcpy(Token.Value(), Text.data(), Text.size());
    Token.SetIsNull(false);
  }
  // Blobs points into holders that the statement owns and replaces, so a test has to use the
  // pointers of its latest Get.
  void Get() { Count = Statement->GetStatementParameters(Definitions, Buffer, BlobCount, Blobs); }

  std::uint16_t Count = 0;
  std::vector<TMORVATFieldDefinition> Definitions;
  std::vector<std::uint8_t> Buffer;
  std::uint16_t BlobCount = 0;
  std::vector<TMORVATBlobHolder*> Blobs;
};

// The 768-byte image of a parameter definition, written by hand from the
// layout: FieldNum at 0, the name length-prefixed at 2, DataType at 164,
// SubType at 165, DataSize at 169-170, DataDecimals at 171, Offset at
// 172-173.
std::array<std::uint8_t, FieldDefinitionSize> GoldenDefinition(
    std::uint8_t Number, std::uint8_t DataType, std::uint8_t SubType, std::uint8_t DataSizeLow,
    std::uint8_t Decimals, std::uint8_t OffsetLow) {
  // The bytes not set below stay zero, so the comparison also demands that the stored image has
  // nothing in its other positions.
  std::array<std::uint8_t, FieldDefinitionSize> bytes{};
  // FieldNum counts from 1 while the name counts from 0: marker 0 is field 1 and is called
  // Param_0.
  bytes[0] = static_cast<std::uint8_t>(Number + 1);
  // The length of Param_ and one digit, so Number must stay below 10.
  bytes[2] = 7;
  std::memcpy(&bytes[3], "Param_", 6);
  bytes[9] = static_cast<std::uint8_t>('0' + Number);
  bytes[164] = DataType;
  bytes[165] = SubType;
  // Sizes and offsets are two bytes wide and only the low one is written here, which limits the
  // golden values to 255.
  bytes[169] = DataSizeLow;
  bytes[171] = Decimals;
  bytes[172] = OffsetLow;
  return bytes;
}

TEST_F(ParameterTest, DefinitionsAndSlotsGoldenBytes) {
  PrepareMarkers("SELECT a FROM t WHERE a = ? AND b = ? AND c = ?");
  TMORVATExprToken& integer = Marker(0);
  integer.SetDataType(dtInteger);
  integer.SetDataSize(4);
  // Four different bytes make the order visible: stored little-endian, the value appears in the
  // slot as 04 03 02 01.
  StoreLE<std::int32_t>(integer.Value(), 0x01020304);
  integer.SetIsNull(false);
  SetText(Marker(1), "abc", 11);
  TMORVATExprToken& bcd = Marker(2);
  bcd.SetDataType(dtBCD);
  bcd.SetDataSize(34);
  bcd.SetDataDecimals(2);
  // The bytes run from A0 to C1 without a repeat, so a shifted or shortened copy would show.
  for (int i = 0; i < 34; ++i)
    bcd.Value()[i] = static_cast<std::uint8_t>(0xA0 + i);
  bcd.SetIsNull(false);

  Get();
  ASSERT_EQ(Count, 3);
  ASSERT_EQ(Definitions.size(), 3u);
  EXPECT_EQ(BlobCount, 0);
  EXPECT_TRUE(Blobs.empty());
  // The last argument is the slot's offset: the integer starts at 0, the string at 1 + 4 = 5 and
  // the BCD at 5 + 1 + 11 = 17.
  const std::array<std::uint8_t, FieldDefinitionSize> golden[] = {
      GoldenDefinition(0, 6, 0, 4, 0, 0),
      GoldenDefinition(1, 1, 0, 11, 0, 5),
      GoldenDefinition(2, 8, 0, 34, 2, 17),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::array<std::uint8_t, FieldDefinitionSize> image{};
    Definitions[i].Store(image, TFieldDefinitionImage::AllMembers);
    EXPECT_EQ(image, golden[i]);
  }
  std::vector<std::uint8_t> slots = {1, 0x04, 0x03, 0x02, 0x01,  // integer
                                     1, 'a',  'b',  'c',  0,    0, 0, 0, 0, 0, 0, 0};
  slots.push_back(1);
  for (int i = 0; i < 34; ++i)
    slots.push_back(static_cast<std::uint8_t>(0xA0 + i));
  // The sizes are compared too: 5 + 12 + 35 = 52 bytes, with no padding between the slots or after
  // the last.
  EXPECT_EQ(Buffer, slots);
}

TEST_F(ParameterTest, BlankAndNullTextsHaveNoValue) {
  PrepareMarkers("SELECT a FROM t WHERE a = ? AND a = ? AND a = ? AND a = ? AND a = ?");
  SetText(Marker(0), "ab  ", 6);
  SetText(Marker(1), "   ", 6);
  SetText(Marker(2), "", 6);
  SetText(Marker(3), "  ", 6, sbFixed);
  SetText(Marker(4), "x", 6);
  // The null mark outweighs the text: the has-value byte becomes 0, although the x is still copied
  // into the slot.
  Marker(4).SetIsNull(true);
  Get();
  ASSERT_EQ(Count, 5);
  // Each slot has 7 bytes, the has-value byte and the 6 of the data size, however short the text
  // is. Cut blanks turn into zero bytes and do not shorten the slot.
  const std::vector<std::uint8_t> expected = {
      1, 'a', 'b', 0, 0, 0, 0,   // trailing blanks cut
      0, 0,   0,   0, 0, 0, 0,   // blanks only: NULL
      0, 0,   0,   0, 0, 0, 0,   // empty: NULL
      1, ' ', ' ', 0, 0, 0, 0,   // fixed length keeps its blanks
      0, 'x', 0,   0, 0, 0, 0};  // NULL
  EXPECT_EQ(Buffer, expected);
}

TEST_F(ParameterTest, SetAndGetRoundTripValuesMemosAndBlobs) {
  PrepareMarkers("SELECT a FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ?");
  Marker(0).SetDataType(dtInteger);
  Marker(0).SetDataSize(4);
  SetText(Marker(1), "", 11);
  Marker(2).SetDataType(dtBlob);
  Marker(2).SetSubType(sbMemo);
  Marker(2).SetDataSize(1);
  Marker(3).SetDataType(dtBlob);
  Marker(3).SetDataSize(0);
  Marker(4).SetDataType(dtFloat);
  Marker(4).SetDataSize(8);
  Get();
  ASSERT_EQ(BlobCount, 2);
  ASSERT_EQ(Blobs.size(), 2u);
  // The integer and string slots take 5 + 12 = 17 bytes. A BLOB's slot takes 9 whatever its
  // length, made up of the has-value byte, a 4-byte length and a 4-byte pointer word, so the next
  // one starts at 26 and the float at 35.
  ASSERT_EQ(Definitions[2].Offset, 17);
  ASSERT_EQ(Definitions[3].Offset, 26);

  // The caller's values: 7, "hej", a memo and a BLOB of its own bytes, NULL.
  Buffer[0] = 1;
  StoreLE<std::int32_t>(&Buffer[1], 7);
  Buffer[5] = 1;
  std::memcpy(&Buffer[6], "hej", 3);
  const std::string memo = "en lang tekst";
  // The zero byte in front would end a text at once, so these bytes arrive whole only if the
  // length from the slot is used.
  const std::array<std::uint8_t, 4> bytes{0, 1, 2, 255};
  Buffer[17] = 1;
  // The slot holds the memo's length without a terminating zero, here 13.
  StoreLE<std::uint32_t>(&Buffer[18], static_cast<std::uint32_t>(memo.size()));
  *Blobs[0] = memo.data();
  Buffer[26] = 1;
  StoreLE<std::uint32_t>(&Buffer[27], static_cast<std::uint32_t>(bytes.size()));
  *Blobs[1] = bytes.data();
  Buffer[35] = 0;
  // The slots' pointer words stay zero.
  EXPECT_EQ(LoadLE<std::uint32_t>(&Buffer[22]), 0u);
  // No holders are passed, so the bytes come through the statement's own, which the two
  // assignments through Blobs have pointed at the caller's data.
  EXPECT_EQ(Statement->SetStatementParameters(Definitions, Buffer), 0);

  EXPECT_EQ(LoadLE<std::int32_t>(Marker(0).Value()), 7);
  EXPECT_STREQ(reinterpret_cast<const char*>(Marker(1).Value()), "hej");
  // A memo gets room for a terminating zero, 13 + 1 = 14 bytes, while the plain BLOB below keeps
  // exactly its 4.
  EXPECT_EQ(Marker(2).DataSize(), static_cast<std::int32_t>(memo.size()) + 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(Marker(2).Value()), memo.c_str());
  EXPECT_EQ(Marker(3).DataSize(), 4);
  EXPECT_EQ(std::memcmp(Marker(3).Value(), bytes.data(), 4), 0);
  EXPECT_TRUE(Marker(4).IsNull());
  EXPECT_FALSE(Marker(0).IsNull());

  // Read back, the values are the statement's copies.
  const std::vector<std::uint8_t> sent = Buffer;
  Get();
  // The first 17 bytes are the integer and string slots. The BLOBs are compared by length and
  // content instead.
  EXPECT_EQ(std::vector<std::uint8_t>(Buffer.begin(), Buffer.begin() + 17),
            std::vector<std::uint8_t>(sent.begin(), sent.begin() + 17));
  ASSERT_EQ(BlobCount, 2);
  EXPECT_EQ(LoadLE<std::uint32_t>(&Buffer[18]), memo.size());
  // A different address shows that the statement made a copy, so the caller's bytes need not
  // outlive the Set call.
  EXPECT_NE(*Blobs[0], static_cast<const void*>(memo.data()));
  EXPECT_EQ(std::memcmp(*Blobs[0], memo.data(), memo.size()), 0);
  EXPECT_EQ(LoadLE<std::uint32_t>(&Buffer[27]), 4u);
  EXPECT_EQ(std::memcmp(*Blobs[1], bytes.data(), 4), 0);
  EXPECT_EQ(Buffer[35], 0);
}

TEST_F(ParameterTest, SetRefusesBadDefinitionsBeforeChangingAnything) {
  PrepareMarkers("SELECT a FROM t WHERE a = ? AND b = ?");
  Marker(0).SetDataType(dtInteger);
  Marker(0).SetDataSize(4);
  Marker(1).SetDataType(dtBlob);
  Marker(1).SetSubType(sbMemo);
  Marker(1).SetDataSize(1);
  Get();
  // 5 bytes for the integer and 9 for the memo. Everything set up from here to the table is valid,
  // so each case below fails through its own change alone.
  ASSERT_EQ(Buffer.size(), 14u);
  const std::string memo = "tekst";
  *Blobs[0] = memo.data();
  Buffer[0] = 1;
  Buffer[5] = 1;
  StoreLE<std::uint32_t>(&Buffer[6], 5);

  struct TCase {
    const char* Name;
    // The lambdas capture nothing and so convert to this plain function pointer. Definitions and
    // buffer are copies made for each case, but the holders are the statement's own and have to be
    // put right after every case.
    void (*Spoil)(std::vector<TMORVATFieldDefinition>&, std::vector<std::uint8_t>&,
                  std::vector<TMORVATBlobHolder*>&);
    const char* Message;
  };
  const TCase cases[] = {
      {"unknown type", [](auto& D, auto&, auto&) { D[0].DataType = 13; },
       "Invalid parameter Param_0 (unknown data type 13)"},
      {"short integer", [](auto& D, auto&, auto&) { D[0].DataSize = 2; },
       "Invalid parameter Param_0 (data size 2 does not suit data type 6)"},
      {"long integer", [](auto& D, auto&, auto&) { D[0].DataSize = 8; },
       "Invalid parameter Param_0 (data size 8 does not suit data type 6)"},
      {"empty string",
       [](auto& D, auto&, auto&) {
         // A size of 0 also puts the next slot in the wrong place, at 5 where 1 would follow. The
         // error for Param_0 is still the one expected, because it comes earlier in the check.
         D[0].DataType = dtString;
         D[0].DataSize = 0;
       },
       "Invalid parameter Param_0 (data size 0 does not suit data type 1)"},
      {"string of 513 characters",
       [](auto& D, auto&, auto&) {
         // The size counts the terminating zero, so 514 bytes stand for the 513 characters in the
         // case's name.
         D[0].DataType = dtString;
         D[0].DataSize = 514;
       },
       "Invalid parameter Param_0 (data size 514 does not suit data type 1)"},
      {"gap", [](auto& D, auto&, auto&) { D[1].Offset = 6; },
       "Invalid parameter Param_1 (slot at offset 6 instead of 5)"},
      {"first not at 0", [](auto& D, auto&, auto&) { D[0].Offset = 1; },
       "Invalid parameter Param_0 (slot at offset 1 instead of 0)"},
      {"past the buffer", [](auto&, auto& B, auto&) { B.resize(13); },
       "Invalid parameter Param_1 (slot beyond the end of the parameter buffer)"},
      {"memo of 2^31 - 1 bytes",
       [](auto&, auto& B, auto&) { StoreLE<std::uint32_t>(&B[6], 0x7FFFFFFF); },
       "Invalid parameter Param_1 (BLOB length 2147483647 too large)"},
      {"BLOB of 2^31 bytes",
       [](auto& D, auto& B, auto&) {
         // A plain BLOB may be one byte longer than a memo, since it needs no terminating zero.
         // That is why the memo case fails at 2147483647 and this one needs 2147483648.
         D[1].SubType = sbNone;
         StoreLE<std::uint32_t>(&B[6], 0x80000000);
       },
       "Invalid parameter Param_1 (BLOB length 2147483648 too large)"},
      {"BLOB without bytes", [](auto&, auto&, auto& H) { *H[0] = nullptr; },
       "Invalid parameter Param_1 (BLOB value without its bytes)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TMORVATFieldDefinition> definitions = Definitions;
    std::vector<std::uint8_t> buffer = Buffer;
    c.Spoil(definitions, buffer, Blobs);
    EXPECT_EQ(SqlErrorOf([&] { Statement->SetStatementParameters(definitions, buffer); }),
              ExecutionError(c.Message));
    *Blobs[0] = memo.data();
    // Nothing was taken over.
    EXPECT_TRUE(Marker(0).IsNull());
    // 1 is the size given to the marker above. Had the memo been taken over, it would be 5 + 1 =
    // 6.
    EXPECT_EQ(Marker(1).DataSize(), 1);
  }
  // A NULL BLOB needs no bytes; the sound definitions go through.
  *Blobs[0] = nullptr;
  // With the has-value byte at 0 the length of 5 left in the slot does not count, so the missing
  // bytes are no fault.
  Buffer[5] = 0;
  Statement->SetStatementParameters(Definitions, Buffer);
  EXPECT_TRUE(Marker(1).IsNull());
  EXPECT_FALSE(Marker(0).IsNull());

  // The caller's own holders are read in place of the statement's: its
  // BLOBs need not be those the statement made.
  const std::string own = "egne bytes";
  Buffer[5] = 1;
  StoreLE<std::uint32_t>(&Buffer[6], static_cast<std::uint32_t>(own.size()));
  const TMORVATBlobHolder holders[] = {own.data()};
  // The statement's holder was set to nil above, so the same definitions and buffer fail without
  // the caller's holders and pass with them.
  EXPECT_EQ(SqlErrorOf([&] { Statement->SetStatementParameters(Definitions, Buffer); }),
            ExecutionError("Invalid parameter Param_1 (BLOB value without its bytes)"));
  Statement->SetStatementParameters(Definitions, Buffer, holders);
  EXPECT_STREQ(reinterpret_cast<const char*>(Marker(1).Value()), own.c_str());

  // All the definitions share offset 0, so the second one would be refused as well. The message
  // about the number shows that the count is tested first.
  std::vector<TMORVATFieldDefinition> tooMany(1025, Definitions[0]);
  EXPECT_EQ(SqlErrorOf([&] { Statement->SetStatementParameters(tooMany, Buffer); }),
            ExecutionError("Too many parameter definitions (1025; at most 1024)"));
}

TEST_F(ParameterTest, GetRefusesSlotsBeyondTheBuffer) {
  std::string sql = "SELECT a FROM t WHERE a IN (?";
  // Starts at 1 because the text already holds the first marker, which makes 200 in all.
  for (int i = 1; i < 200; ++i)
    sql += ",?";
  PrepareMarkers(sql + ")");
  for (std::int32_t i = 0; i < 200; ++i)
    SetText(Marker(i), "x", 513);
  // 127 slots of 514 bytes fit in 65,535 bytes, the 128th does not.
  EXPECT_EQ(SqlErrorOf([&] { Get(); }),
            ExecutionError("Parameter Param_127 does not fit in the 65535 bytes of the "
                           "parameter buffer"));
  // The slots are added up before anything is allocated, so a refused call leaves the caller's
  // vectors empty.
  EXPECT_TRUE(Definitions.empty());
  EXPECT_TRUE(Buffer.empty());
  // The 73 markers from 127 on become untyped nulls of size 0, whose slots are a single has-value
  // byte each.
  for (std::int32_t i = 127; i < 200; ++i) {
    Marker(i).SetIsNull(true);
    Marker(i).SetDataType(dtUnknown);
    Marker(i).SetDataSize(0);
  }
  Get();
  EXPECT_EQ(Count, 200);
  // 127 * 514 = 65278 bytes and 73 more make 65351, which is within 65535.
  EXPECT_EQ(Buffer.size(), 127u * 514u + 73u);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(StatementTest, BadTextFailsWhereItStartsAndThePrepareCanBeRepeated) {
  // The text ends at its first zero byte.
  const std::string zero("SELECT a FROM t\0 garbage", 24);
  // An error equal to a default TSqlError means that the prepare succeeded.
  EXPECT_EQ(PrepareError(zero), TSqlError{});
  EXPECT_EQ(Statement->QueryManager()->SourceTables().at(0)->TableName(), "t");

  // The string may not run over a line break, so the quote on the next line does not close it. The
  // error points at the opening quote in column 27.
  EXPECT_EQ(PrepareError("SELECT a FROM t WHERE a = 'abc\n'"),
            ParseError("Missing ' in SELECT SQL statement", 1, 27));
  EXPECT_EQ(PrepareError("SELECT a /* no end\n FROM t"),
            ParseError("Missing / in SELECT SQL statement", 1, 10));
  // The token after the leading keyword is read before their context is set.
  EXPECT_EQ(PrepareError("SELECT [a FROM t"), ParseError("Missing ] in SQL statement", 1, 8));
  // The comment ends with its line, so FROM on the next line is still read.
  EXPECT_EQ(Prepare("SELECT a -- note\nFROM t").SourceTables().size(), 1u);
}

TEST_F(StatementTest, NestingStaysWithinTheParserBound) {
  std::string sql;
  std::string close;
  // 1100 nested subqueries are meant to pass the parser's bound and must come back as an ordinary
  // parse error.
  for (int i = 0; i < 1100; ++i) {
    sql += "SELECT a FROM t WHERE a IN (";
    close += ")";
  }
  const TSqlError error = PrepareError(sql + "SELECT a FROM t" + close);
  // Just the code is compared, so neither the exact bound nor the wording of the message is fixed
  // here.
  EXPECT_EQ(error.Code, ErrSQLParse);
  EXPECT_FALSE(Statement->Prepared());
  EXPECT_EQ(Prepare("SELECT a FROM t").ResultFields().size(), 1u);
}

// Two threads with sessions of their own prepare at once.
TEST_F(StatementTest, TwoSessionsParseAtOnce) {
  // The text is taken by value, so each thread works on its own copy. Failures are counted through
  // a pointer and judged after the join.
  auto work = [](std::string Sql, int* Failures) {
    TMORVATSessionManager session(GetEngineManager());
    TMORVATDatabaseManager* database = session.OpenDatabase("Memory", "", false, false);
    auto statement = std::make_unique<TMORVATStatementManager>(*database);
    for (int i = 0; i < 200; ++i) {
      statement->ParseStatement(Sql);
      if (statement->QueryManager()->SourceTables().size() != 2) ++*Failures;
      // A failing parse follows each good one, so the error path and the recovery from it run in
      // both threads as well.
      const TSqlError error = SqlErrorOf([&] { statement->ParseStatement(Sql + " ORDER"); });
      if (error.Code != ErrSQLParse) ++*Failures;
    }
    // The statement goes while its database is still open. A database frees the statements left on
    // it, and this one belongs to the unique_ptr.
    statement.reset();
  };
  // One counter for each thread, so neither needs a lock.
  int failures[2] = {0, 0};
  std::thread first(work, "SELECT a, SUM(b) FROM t JOIN u ON u.k = t.k WHERE a > ? GROUP BY a",
                    &failures[0]);
  // Both texts must give two source tables: t and u for the first, v and w here. The tables of the
  // subquery and of the UNION's second SELECT do not count towards the outer query.
  std::thread second(work, "SELECT x FROM v, w WHERE x IN (SELECT y FROM z) UNION SELECT 1 FROM q",
                     &failures[1]);
  // Both threads have to end before the counters are read.
  first.join();
  second.join();
  EXPECT_EQ(failures[0], 0);
  EXPECT_EQ(failures[1], 0);
}

}  // namespace
}  // namespace mtest
