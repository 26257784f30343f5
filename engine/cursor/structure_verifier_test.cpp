/*
 * Tests the structure verifier by building small table structures, breaking or altering them one
 * way at a time and comparing the outcome with literal values. Customers gives a valid structure,
 * a row's function changes a fresh copy, and Raised turns the engine error, if one comes, into a
 * code and names that a test can compare. The tests of normalisation read the same structure after
 * Verify, because verification writes trimmed names, sizes and offsets back into it. The tests of
 * page size, renumbering and field changes call free functions that raise nothing here, so their
 * structures need not be verified first.
 */
#include "engine/cursor/structure_verifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/storage/data_file.h"
#include "engine/storage/test_engine.h"

namespace morvat::test::structure_verifier_test {
namespace {

constexpr std::int32_t Danish = 1030;
// The locale rows set this one to be refused and Danish to be accepted; the other structures keep
// LocaleID 0, which passes.
constexpr std::int32_t NoSuchLocale = 0x7FFF0000;

// What a call raised: the code (0 for none) and the names of the error.
struct TRaised {
  TMORVATErrorCode Code = 0;
  std::string Field;
  std::string Index;
};

// Only engine errors are turned into a result; another exception leaves the function and fails the
// test. The table's and database's names are checked here, once for all the callers, so a verifier
// whose calls go through Raised must be made with "Kunder" and "Tolva". The checks are EXPECT and
// not ASSERT, since ASSERT can't be used in a function that returns a value.
template <class TAction>
TRaised Raised(TAction&& Action) {
  try {
    Action();
  } catch (const EMORVATEngineError& e) {
    EXPECT_EQ(e.ErrorTableName(), "Kunder");
    EXPECT_EQ(e.ErrorDatabaseName(), "Tolva");
    return {e.ErrorCode(), e.ErrorFieldName(), e.ErrorIndexName()};
  }
  return {};
}

// A field as a caller proposes it: no data size or offset yet.
TMORVATFieldDefinition Field(std::int16_t Number, std::string_view Name, TMORVATDataType DataType,
                             std::uint16_t Length = 0, TMORVATSubType SubType = sbNone) {
  // Length is passed on even for types that have none: verification is what sets it to 0, and the
  // normalisation test depends on being able to give an integer the length 7.
  return {.FieldNum = Number,
          .FieldName = TFieldName(Name),
          .DataType = DataType,
          .SubType = SubType,
          .Length = Length};
}

// One key field as Index takes it: {2} is field number 2 ascending, {2, true} the same field
// descending.
struct TKeyField {
  std::int16_t FieldNum;
  bool Descending = false;
};

// Fills the key fields from entry 0 without a gap and leaves the entries after them at their
// default. KeySize and KeyFieldCount are not set, so a test that needs them must run Verify first.
// The list must not be longer than the definition's key field array.
TMORVATIndexDefinition Index(std::string_view Name, std::initializer_list<TKeyField> Fields,
                             bool Unique = true) {
  TMORVATIndexDefinition index{.IndexName = TIndexName(Name), .KeyUnique = Unique};
  std::size_t i = 0;
  for (const TKeyField& field : Fields) {
    index.KeyFields[i] = field.FieldNum;
    index.KeyDescendingFields[i] = field.Descending;
    ++i;
  }
  return index;
}

// A table's structure as CreateTable receives it.
struct TStructure {
  std::int32_t LocaleID = 0;
  bool Encrypted = false;
  std::string Password;
  bool AllowExpressionFields = false;
  // A page of 4096 admits keys up to (4096 - 13) div 3 = 1361 bytes, so a row about longer keys
  // has to raise the page size as well.
  std::int32_t IndexPageSize = 4096;
  std::int32_t BlobBlockSize = 512;
  std::vector<TMORVATFieldDefinition> Fields;
  // The braces empty all the slots. A structure that leaves slot 0 alone therefore gets the
  // automatic primary index on the record ID when it is verified.
  TMORVATIndexDefinitions Indexes{};
  std::int32_t IndexCount = 0;

  // Appends a field numbered by its position.
  TMORVATFieldDefinition& Add(std::string_view Name, TMORVATDataType DataType,
                              std::uint16_t Length = 0, TMORVATSubType SubType = sbNone) {
    Fields.push_back(
        Field(static_cast<std::int16_t>(Fields.size() + 1), Name, DataType, Length, SubType));
    // The reference is for changing the new field at once, as in Add(...).Decimals = 2. The next
    // Add may move the vector's elements, and the reference is then no longer valid.
    return Fields.back();
  }
  // Appends fields until there are Count, named Prefix and their number.
  void AddUpTo(std::size_t Count, std::string_view Prefix, TMORVATDataType DataType,
               std::uint16_t Length = 0) {
    // Count is the total and includes the fields already there: on the four of Customers,
    // AddUpTo(1025) adds 1021, named from "F5" on. Nothing is added when the structure already has
    // Count fields.
    while (Fields.size() < Count)
      Add(std::string(Prefix) + std::to_string(Fields.size() + 1), DataType, Length);
  }
  TMORVATFieldDefinition& Named(std::string_view Name) {
    for (TMORVATFieldDefinition& field : Fields)
      if (field.FieldName.View() == Name) return field;
    // A name that no field has must stop the test: a row that changed nothing would otherwise look
    // like an alteration without effect.
    throw std::logic_error("no field " + std::string(Name));
  }
};

// Nummer integer, Navn string(20), Notat memo, Belob BCD(2); the primary
// index on Nummer, "Navn" on Navn (not unique), "Belob" on Belob and Navn
// descending, the full-text index on Notat.
TStructure Customers() {
  // The rows rely on this layout. Fields[i] has the number i + 1, so Navn is Fields[1] but key
  // field 2, and Notat, the one BLOB field, is Fields[2] and key field 3. A field put in between
  // would shift both.
  TStructure s;
  s.Add("Nummer", dtInteger);
  s.Add("Navn", dtString, 20);
  s.Add("Notat", dtBlob, 0, sbMemo);
  s.Add("Belob", dtBCD).Decimals = 2;
  s.Indexes[0] = Index("", {{1}});
  s.Indexes[1] = Index("Navn", {{2}}, /*Unique=*/false);
  s.Indexes[2] = Index("Belob", {{4}, {2, true}});
  s.Indexes[TextIndexPos] = Index("", {{3}});
  // Counts the secondary indexes only, neither the primary nor the full-text index. An index
  // written to slot 3 or later is not looked at until this is raised too.
  s.IndexCount = 2;
  return s;
}

// Passes a TStructure's members to the verifier in the order its long parameter list wants, so
// that the tests name only what they change.
class StructureVerifierTest : public mtest::EngineTest {
 protected:
  // S is not const because its Fields and Indexes are normalised in place; tests read them after
  // the call.
  void Verify(TStructure& S, bool RenumberFields = false) const {
    verifier.VerifyTableStructure(S.LocaleID, S.Encrypted, S.AllowExpressionFields, S.Indexes,
                                  S.IndexCount, S.Fields, S.BlobBlockSize, S.IndexPageSize,
                                  S.Password, RenumberFields);
  }
  // Runs without renumbering. A failure leaves S normalised up to the failing check, so the tests
  // build a new S for each call.
  TRaised VerifyRaised(TStructure& S) const {
    return Raised([&] { Verify(S); });
  }

  // One object serves a whole test, since verifying changes nothing in it. Its names are the ones
  // Raised expects in each error.
  const TMORVATStructureVerifier verifier{"Kunder", "Tolva"};
};

// ---------------------------------------------------------------------------
// VerifyTableStructure: one fault a row

struct TFaultCase {
  const char* Name;
  // Applied to a fresh Customers structure; a row that needs a different one replaces it in here.
  std::function<void(TStructure&)> Fault;
  TMORVATErrorCode Code;  // 0: passes
  // The names the error must carry, left empty where it has none. They are not compared for a row
  // that passes.
  std::string Field = {};
  std::string Index = {};
};

// Strings of 512 characters take 514 bytes of a record; the last field
// brings the record to End bytes before rounding.
void FillRecordTo(TStructure& S, std::int64_t End) {
  // Drops the Customers fields and indexes, so only the strings added here count towards the
  // record, and the index checks meet nothing but an automatic primary index. For End 65528: 65528
  // - 25 = 65503 = 127 x 514 + 225, which gives 127 full strings and a "Rest" of 223 characters.
  // That passes because 65528 is a multiple of 8, while 65529 rounds up to 65536, above the limit
  // of 65534.
  S = TStructure();
  std::int64_t end = RecordHeaderSize;
  // With exactly 514 bytes to go the loop stops, so that "Rest" can take them with 512 characters.
  // End must leave "Rest" at least 3 bytes, since a string of 0 characters is refused.
  while (End - end > 514) {
    S.Add("Lang" + std::to_string(S.Fields.size() + 1), dtString, 512);
    end += 514;
  }
  // The 2 are the string's terminator and its not-null byte, the same that make 514 of 512.
  S.Add("Rest", dtString, static_cast<std::uint16_t>(End - end - 2));
}

// Count string fields in the one secondary index, each of 512 characters
// (514 bytes of key) but the last.
void KeyOfStrings(TStructure& S, std::size_t Count, std::uint16_t LastLength) {
  // On this page size the page allows (16384 - 13) div 3 = 5457 bytes, so the fixed limit of 4106
  // is the one that decides. On 4096 the page's 1361 would refuse both rows.
  S.IndexPageSize = 16384;
  S.Indexes[1] = Index("Lang", {});
  for (std::size_t i = 0; i < Count; ++i) {
    const bool last = i + 1 == Count;
    S.Add("Tekst" + std::to_string(i), dtString, last ? LastLength : 512);
    // Add has just appended the field, so the size is its number: on top of the four Customers
    // fields the strings get 5, 6 and so on.
    S.Indexes[1].KeyFields[i] = static_cast<std::int16_t>(S.Fields.size());
  }
  // Leaves the "Belob" index of Customers, still in slot 2, out of the checks.
  S.IndexCount = 1;
}

// The rows are built on the first call and then shared, so a function in them must change only the
// structure it is given. Limits come in pairs where they can, the last value that passes beside
// the first that is refused, such as 1024 and 1025 fields. A new limit should get both.
const std::vector<TFaultCase>& FaultCases() {
  static const std::vector<TFaultCase> cases = {
      {"valid", [](TStructure&) {}, 0},
      // Table level, in the order of the checks.
      {"password blank",
       [](TStructure& s) {
         s.Encrypted = true;
         // Blanks are trimmed before the length is taken, so this counts as 0 characters.
         s.Password = "   ";
       },
       ErrInvalidPassword},
      {"password of 129",
       [](TStructure& s) {
         s.Encrypted = true;
         s.Password = std::string(129, 'x');
       },
       ErrInvalidPassword},
      {"password of 128 in blanks",
       [](TStructure& s) {
         s.Encrypted = true;
         // 131 characters as given, 128 once trimmed: the limit applies to the trimmed password.
         s.Password = "  " + std::string(128, 'x') + " ";
       },
       0},
      {"password of an unencrypted table", [](TStructure& s) { s.Password = ""; }, 0},
      {"unknown locale", [](TStructure& s) { s.LocaleID = NoSuchLocale; }, ErrLocaleNotAvailable},
      {"Danish locale", [](TStructure& s) { s.LocaleID = Danish; }, 0},
      {"no fields",
       [](TStructure& s) {
         // The indexes go as well, so that no key field names a missing field and the field count
         // stays the only fault.
         s.Fields.clear();
         s.IndexCount = 0;
         s.Indexes = {};
       },
       ErrFieldLimits},
      {"1025 fields", [](TStructure& s) { s.AddUpTo(1025, "F", dtInteger); }, ErrFieldLimits},
      {"1024 fields", [](TStructure& s) { s.AddUpTo(1024, "F", dtInteger); }, 0},
      {"page 1016", [](TStructure& s) { s.IndexPageSize = 1016; }, ErrIndexLimits},
      {"page 16392", [](TStructure& s) { s.IndexPageSize = 16392; }, ErrIndexLimits},
      {"page 1024", [](TStructure& s) { s.IndexPageSize = 1024; }, 0},
      {"page 16384", [](TStructure& s) { s.IndexPageSize = 16384; }, 0},
      {"31 secondary indexes",
       [](TStructure& s) {
         // Slot 31 belongs to the full-text index, and the last round overwrites it. That does no
         // harm here, because the count is refused before an index is looked at.
         for (std::int32_t i = 1; i <= 31; ++i)
           s.Indexes[i] = Index("I" + std::to_string(i), {{1}});
         s.IndexCount = 31;
       },
       ErrIndexLimits},
      {"30 secondary indexes",
       [](TStructure& s) {
         // Fills each secondary slot and leaves the full-text index in slot 31 as it was. The
         // names must differ, but the keys may be the same: all of them are on Nummer.
         for (std::int32_t i = 1; i <= 30; ++i)
           s.Indexes[i] = Index("I" + std::to_string(i), {{1}});
         s.IndexCount = 30;
       },
       0},
      {"block 56", [](TStructure& s) { s.BlobBlockSize = 56; }, ErrBlobLimits},
      {"block 65544", [](TStructure& s) { s.BlobBlockSize = 65544; }, ErrBlobLimits},
      {"block 64", [](TStructure& s) { s.BlobBlockSize = 64; }, 0},
      {"block 65536", [](TStructure& s) { s.BlobBlockSize = 65536; }, 0},
      // Fields.
      {"empty name", [](TStructure& s) { s.Fields[1].FieldName = ""; }, ErrDuplicateFieldName},
      {"blank name", [](TStructure& s) { s.Fields[1].FieldName = "   "; }, ErrDuplicateFieldName},
      {"RecordID", [](TStructure& s) { s.Fields[1].FieldName = " recordID"; },
       ErrDuplicateFieldName, "recordID"},
      {"RecordHash", [](TStructure& s) { s.Fields[1].FieldName = "RECORDHASH"; },
       ErrDuplicateFieldName, "RECORDHASH"},
      {"digit first", [](TStructure& s) { s.Fields[1].FieldName = "2Navn"; }, ErrDuplicateFieldName,
       "2Navn"},
      {"8-bit letter first",
       [](TStructure& s) {
         // The literal is split because a hex escape takes all the hex digits after it, and the b
         // of "ble" is one: unsplit, the escape would read C6b, which doesn't fit a char.
         s.Fields[1].FieldName =
             "\xC6"
             "ble";
       },
       0},
      {"byte 255 first",
       [](TStructure& s) {
         // Being above 127 is not enough to start an identifier: byte C6 passes above and FF is
         // refused.
         s.Fields[1].FieldName =
             "\xFF"
             "x";
       },
       ErrDuplicateFieldName,
       "\xFF"
       "x"},
      {"underscore first", [](TStructure& s) { s.Fields[1].FieldName = "_Navn"; }, 0},
      // The first of the two raises.
      {"names differing in case and blanks",
       [](TStructure& s) { s.Fields[3].FieldName = " nAVN  "; }, ErrDuplicateFieldName, "Navn"},
      {"number twice", [](TStructure& s) { s.Fields[3].FieldNum = 2; }, ErrInvalidFieldDefinition,
       "Navn"},
      {"-1 twice",
       [](TStructure& s) {
         // The numbers -1 and -2 are exempt from the rule that a number occurs once, so two fields
         // may both carry -1.
         s.Add("A", dtInteger).FieldNum = -1;
         s.Add("B", dtInteger).FieldNum = -1;
       },
       0},
      {"no data type", [](TStructure& s) { s.Fields[1].DataType = dtUnknown; },
       ErrInvalidFieldDefinition, "Navn"},
      {"string of 600", [](TStructure& s) { s.Fields[1].Length = 600; }, ErrInvalidFieldDefinition,
       "Navn"},
      {"string of 512", [](TStructure& s) { s.Fields[1].Length = 512; }, 0},
      {"string of 0", [](TStructure& s) { s.Fields[1].Length = 0; }, ErrInvalidFieldDefinition,
       "Navn"},
      {"wide string of 300",
       [](TStructure& s) {
         // 300 characters would pass for an ordinary string, whose limit is 512; the sub-type
         // lowers it to 256.
         s.Fields[1].SubType = sbWide;
         s.Fields[1].Length = 300;
       },
       ErrInvalidFieldDefinition, "Navn"},
      {"wide string of 256",
       [](TStructure& s) {
         s.Fields[1].SubType = sbWide;
         s.Fields[1].Length = 256;
       },
       0},
      {"bytes of 513", [](TStructure& s) { s.Add("Data", dtBytes, 513); },
       ErrInvalidFieldDefinition, "Data"},
      {"varbytes of 0", [](TStructure& s) { s.Add("Data", dtVarBytes, 0); },
       ErrInvalidFieldDefinition, "Data"},
      {"integer default abc", [](TStructure& s) { s.Fields[0].Default = "abc"; },
       ErrInvalidFieldConstraint, "Nummer"},
      {"date minimum 2024-02-30",
       [](TStructure& s) { s.Add("Dato", dtDate).Minimum = "2024-02-30"; },
       ErrInvalidFieldConstraint, "Dato"},
      {"date default CURRENT_DATE",
       [](TStructure& s) { s.Add("Dato", dtDate).Default = "CURRENT_DATE"; }, 0},
      {"BLOB maximum", [](TStructure& s) { s.Fields[2].Maximum = "x"; }, ErrInvalidFieldConstraint,
       "Notat"},
      {"compression on an integer", [](TStructure& s) { s.Fields[0].Compression = 5; },
       ErrInvalidFieldDefinition, "Nummer"},
      {"BLOB compression 10", [](TStructure& s) { s.Fields[2].Compression = 10; },
       ErrInvalidFieldDefinition, "Notat"},
      {"BLOB compression 9", [](TStructure& s) { s.Fields[2].Compression = 9; }, 0},
      {"expression field",
       [](TStructure& s) { s.Add("Beregnet", dtInteger).ExpressionField = true; },
       ErrInvalidFieldDefinition, "Beregnet"},
      {"expression field allowed",
       [](TStructure& s) {
         // Without this flag the same field raises ErrInvalidFieldDefinition, as in the row
         // before.
         s.AllowExpressionFields = true;
         s.Add("Beregnet", dtInteger).ExpressionField = true;
       },
       0},
      {"257 BLOB fields", [](TStructure& s) { s.AddUpTo(4 + 256, "B", dtBlob); }, ErrBlobLimits},
      {"256 BLOB fields", [](TStructure& s) { s.AddUpTo(4 + 255, "B", dtBlob); }, 0},
      {"256 BLOB fields and an expression BLOB",
       [](TStructure& s) {
         // Notat is already a BLOB field, so 255 more make the 256 that may be stored. The
         // expression BLOB added next would be the 257th if it counted, but it is not stored.
         s.AddUpTo(4 + 255, "B", dtBlob);
         s.AllowExpressionFields = true;
         s.Add("Beregnet", dtBlob).ExpressionField = true;
       },
       0},
      {"record of 65,529 bytes", [](TStructure& s) { FillRecordTo(s, 65529); }, ErrMaxRecordSize},
      {"record of 65,528 bytes", [](TStructure& s) { FillRecordTo(s, 65528); }, 0},
      {"expression fields past the record",
       [](TStructure& s) {
         // The stored fields fill the record to its limit. Were the expression field's 514 bytes
         // added, the record would reach 66042; it passes because an expression field takes no
         // part of the stored record.
         FillRecordTo(s, 65528);
         s.AllowExpressionFields = true;
         s.Add("Beregnet", dtString, 512).ExpressionField = true;
       },
       0},
      // Indexes.
      {"index name blank", [](TStructure& s) { s.Indexes[1].IndexName = "  "; },
       ErrInvalidIndexName},
      {"index name digit first", [](TStructure& s) { s.Indexes[1].IndexName = " 9Navn"; },
       ErrInvalidIndexName, "", "9Navn"},
      {"index names differing in case and blanks",
       [](TStructure& s) { s.Indexes[2].IndexName = "NAVN "; }, ErrIndexExists, "", "Navn"},
      {"index name equal to one beyond the count",
       [](TStructure& s) { s.Indexes[3] = Index("Navn", {{1}}); }, 0},
      {"unknown key field", [](TStructure& s) { s.Indexes[1].KeyFields[0] = 9; },
       ErrInvalidIndexFieldNumber, "9", "Navn"},
      {"unknown primary key field", [](TStructure& s) { s.Indexes[0].KeyFields[1] = 9; },
       ErrInvalidIndexFieldNumber, "9", "Primary"},
      // Any field number after the 0 that ends the list, not only the next
      // entry: the index file would refuse the definition when it opens.
      {"gap in key fields", [](TStructure& s) { s.Indexes[2].KeyFields[4] = 1; },
       ErrInvalidIndexFieldNumber, "0", "Belob"},
      {"BLOB key field before a gap",
       [](TStructure& s) {
         // Two faults at once: a BLOB field in entry 0 and a number after a 0 entry. The BLOB
         // field's error is expected, so the gap must not be reported before the entries ahead of
         // it have been checked.
         s.Indexes[2] = Index("Belob", {{3}, {0}, {0}, {1}});
       },
       ErrInvalidIndexField, "Notat", "Belob"},
      {"BLOB key field", [](TStructure& s) { s.Indexes[2].KeyFields[1] = 3; }, ErrInvalidIndexField,
       "Notat", "Belob"},
      {"record ID and hash key fields",
       [](TStructure& s) {
         // Neither number belongs to a field in the list; both are accepted as key fields by
         // themselves.
         s.Indexes[1] = Index("Navn", {{-1}, {-2}});
       },
       0},
      {"no key fields", [](TStructure& s) { s.Indexes[1] = Index("Navn", {}); }, ErrInvalidKeySize,
       "", "Navn"},
      // (1024 - 13) div 3 = 337: Navn's key is its length + 2.
      {"key of 338 on pages of 1024",
       [](TStructure& s) {
         s.IndexPageSize = 1024;
         s.IndexCount = 1;
         s.Fields[1].Length = 336;
       },
       ErrInvalidKeySize, "", "Navn"},
      {"key of 337 on pages of 1024",
       [](TStructure& s) {
         // 335 + 2 = 337 is just allowed. The index is not unique, and its 4-byte record ID tail
         // would make 341, so the row also shows that the tail is left out of the comparison. The
         // count of 1 is needed: the "Belob" index holds Navn too, and its 9 + 337 bytes would be
         // refused.
         s.IndexPageSize = 1024;
         s.IndexCount = 1;
         s.Fields[1].Length = 335;
       },
       0},
      {"primary key of 338 on pages of 1024",
       [](TStructure& s) {
         // The primary index is held to the same limit. Having no name of its own, it appears in
         // the error as "Primary".
         s.IndexPageSize = 1024;
         s.IndexCount = 0;
         s.Fields[1].Length = 336;
         s.Indexes[0] = Index("", {{2}});
       },
       ErrInvalidKeySize, "", "Primary"},
      // 7 x 514 + 508 = 4,106.
      {"key of 4,107", [](TStructure& s) { KeyOfStrings(s, 8, 507); }, ErrInvalidKeySize, "",
       "Lang"},
      {"key of 4,106", [](TStructure& s) { KeyOfStrings(s, 8, 506); }, 0},
      {"full-text index on an integer", [](TStructure& s) { s.Indexes[31].KeyFields[1] = 1; },
       ErrInvalidIndexField, "Nummer", "Sys Text"},
      {"full-text index on the record ID", [](TStructure& s) { s.Indexes[31].KeyFields[0] = -1; },
       ErrInvalidIndexField, "RecordID", "Sys Text"},
      {"full-text index on an unknown field", [](TStructure& s) { s.Indexes[31].KeyFields[1] = 9; },
       ErrInvalidIndexFieldNumber, "9", "Sys Text"},
      {"full-text index with a gap", [](TStructure& s) { s.Indexes[31].KeyFields[3] = 2; },
       ErrInvalidIndexFieldNumber, "0", "Sys Text"},
      {"full-text index on a string and a memo",
       [](TStructure& s) { s.Indexes[31].KeyFields[1] = 2; }, 0},
  };
  return cases;
}

// Each row starts from a new Customers structure, so no change carries over from one row to the
// next. The trace puts the row's name in a failure's message.
TEST_F(StructureVerifierTest, EachFaultRaisesItsCode) {
  for (const TFaultCase& c : FaultCases()) {
    SCOPED_TRACE(c.Name);
    TStructure s = Customers();
    c.Fault(s);
    const TRaised raised = VerifyRaised(s);
    EXPECT_EQ(raised.Code, c.Code);
    if (c.Code == 0) continue;
    EXPECT_EQ(raised.Field, c.Field);
    EXPECT_EQ(raised.Index, c.Index);
  }
}

// Every fault from row k on at once raises row k's code: the checks run in
// this order.
TEST_F(StructureVerifierTest, FaultsRaiseInTheirOrder) {
  // The rows stand in the order of the checks, and a new check belongs at its place among them.
  // ErrBlobLimits occurs twice, first for the block size and later for the number of BLOB fields,
  // so a code alone does not tell which check raised it.
  const std::vector<std::pair<TMORVATErrorCode, std::function<void(TStructure&)>>> faults = {
      {ErrInvalidPassword, [](TStructure& s) { s.Encrypted = true; }},
      {ErrLocaleNotAvailable, [](TStructure& s) { s.LocaleID = NoSuchLocale; }},
      {ErrFieldLimits, [](TStructure& s) { s.AddUpTo(1025, "F", dtInteger); }},
      {ErrIndexLimits, [](TStructure& s) { s.IndexPageSize = 512; }},
      {ErrBlobLimits, [](TStructure& s) { s.BlobBlockSize = 32; }},
      {ErrDuplicateFieldName, [](TStructure& s) { s.Fields[0].FieldName = "RecordID"; }},
      {ErrInvalidFieldDefinition, [](TStructure& s) { s.Fields[1].Length = 600; }},
      {ErrInvalidFieldConstraint, [](TStructure& s) { s.Fields[3].Default = "abc"; }},
      {ErrBlobLimits, [](TStructure& s) { s.AddUpTo(s.Fields.size() + 257, "B", dtBlob); }},
      {ErrMaxRecordSize,
       [](TStructure& s) { s.AddUpTo(s.Fields.size() + 130, "S", dtString, 512); }},
      {ErrInvalidIndexName, [](TStructure& s) { s.Indexes[1].IndexName = "1Navn"; }},
      {ErrIndexExists, [](TStructure& s) { s.Indexes[3].IndexName = "BELOB"; }},
      {ErrInvalidIndexFieldNumber, [](TStructure& s) { s.Indexes[3].KeyFields[0] = 99; }},
      {ErrInvalidIndexField, [](TStructure& s) { s.Indexes[4].KeyFields[0] = 3; }},
      {ErrInvalidKeySize, [](TStructure& s) { s.Indexes[5].KeyFields[0] = 0; }},
      {ErrInvalidIndexField, [](TStructure& s) { s.Indexes[31].KeyFields[1] = 1; }},
  };
  // Runs one round more than there are faults. In the last, none is applied and the structure must
  // pass, which shows that the errors of the other rounds come from the faults and not from the
  // extra indexes.
  for (std::size_t first = 0; first <= faults.size(); ++first) {
    SCOPED_TRACE(first);
    TStructure s = Customers();
    // The index faults need indexes of their own to break, so that each one is met after the one
    // before: slot 3 takes a duplicate name and an unknown key field, slot 4 a BLOB field, slot 5
    // an empty key.
    for (std::int32_t i = 3; i <= 5; ++i)
      s.Indexes[i] = Index("Ekstra" + std::to_string(i), {{1}});
    s.IndexCount = 5;
    // The later faults stay in place on purpose: a check moved ahead of its turn would meet its
    // own fault first and raise the wrong code.
    for (std::size_t i = first; i < faults.size(); ++i)
      faults[i].second(s);
    EXPECT_EQ(VerifyRaised(s).Code, first < faults.size() ? faults[first].first : 0);
  }
}

// ---------------------------------------------------------------------------
// Normalisation

TEST_F(StructureVerifierTest, FieldsGetTrimmedNamesSizesAndOffsets) {
  TStructure s;
  // An integer has neither a length nor decimals; the 7 and the 3 are there to be set to 0.
  s.Add("  Nummer ", dtInteger, 7).Decimals = 3;
  s.Add("Navn", dtString, 20);
  s.Add("By", dtString, 10, sbWide);
  s.Add("Notat", dtBlob, 0, sbMemo);
  s.Add("Belob", dtBCD).Decimals = 2;
  s.Add("Dato", dtDate);
  s.Add("Aktiv", dtBoolean);
  s.Add("Data", dtBytes, 7);
  s.Add("Tid", dtTimestamp);
  s.Add("Antal", dtSmallInt);
  s.Add("Stor", dtLargeInt);
  // Stale values that no field should end up with: they show that size and offset are computed
  // afresh and not kept from the caller.
  for (TMORVATFieldDefinition& field : s.Fields) {
    field.DataSize = 999;
    field.Offset = 999;
  }
  Verify(s);

  struct TExpected {
    const char* Name;
    std::uint16_t Length;
    std::uint8_t Decimals;
    std::uint16_t DataSize;
    std::uint16_t Offset;
  };
  // Each field takes its not-null byte and its data size from offset 25.
  const TExpected expected[] = {
      {"Nummer", 0, 0, 4, 25}, {"Navn", 20, 0, 21, 30}, {"By", 10, 0, 21, 52},
      {"Notat", 0, 0, 8, 74},  {"Belob", 0, 2, 34, 83}, {"Dato", 0, 0, 4, 118},
      {"Aktiv", 0, 0, 2, 123}, {"Data", 7, 0, 7, 126},  {"Tid", 0, 0, 8, 134},
      {"Antal", 0, 0, 2, 143}, {"Stor", 0, 0, 8, 146},
  };
  // Traced: Nummer at 25 takes 1 + 4, so Navn is at 30; Navn takes 1 + 21, so By is at 52. By has
  // 10 wide characters and is as large as 20 ordinary ones, 21 bytes with the terminator. Stor
  // ends at 146 + 1 + 8 = 155, which rounds up to the 160 expected at the end.
  ASSERT_EQ(s.Fields.size(), std::size(expected));
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    const TMORVATFieldDefinition& field = s.Fields[i];
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(field.FieldName.View(), expected[i].Name);
    EXPECT_EQ(field.Length, expected[i].Length);
    EXPECT_EQ(field.Decimals, expected[i].Decimals);
    EXPECT_EQ(field.DataDecimals, expected[i].Decimals);
    EXPECT_EQ(field.DataSize, expected[i].DataSize);
    EXPECT_EQ(field.Offset, expected[i].Offset);
  }
  // The record is what the data file will compute for these fields.
  EXPECT_EQ(RequiredRecordLength(s.Fields), 160);
}

TEST_F(StructureVerifierTest, IndexesGetNamesKeySizesAndCounts) {
  TStructure s = Customers();
  s.Add("Antal", dtInteger);
  // A primary index has no name and is always unique, so verification must undo both of these
  // settings.
  s.Indexes[0].IndexName = "Egen";
  s.Indexes[0].KeyUnique = false;
  s.Indexes[1].IndexName = "  Navn ";
  // Wrong on purpose: the count and the size must come from the key fields and not from what the
  // caller left here.
  s.Indexes[1].KeyFieldCount = 7;
  s.Indexes[1].KeySize = 1;
  s.Indexes[3] = Index("Antal", {{5}}, /*Unique=*/false);
  s.IndexCount = 3;
  // The full-text index has a fixed name, so this one must be replaced.
  s.Indexes[31].IndexName = "Tekst";
  s.Indexes[31].KeyFields[1] = 2;
  Verify(s);

  const auto& ix = s.Indexes;
  EXPECT_TRUE(ix[0].IndexName.Empty());
  EXPECT_TRUE(ix[0].KeyUnique);
  EXPECT_EQ(ix[0].KeySize, 5);  // integer 4 and its not-null byte
  EXPECT_EQ(ix[0].KeyFieldCount, 1);
  EXPECT_EQ(ix[1].IndexName.View(), "Navn");
  EXPECT_EQ(ix[1].KeySize, 22 + 4);  // string(20) and its terminator, not-null byte, record ID
  EXPECT_EQ(ix[1].KeyFieldCount, 1);
  // Belob's 8 key bytes and not-null byte, then Navn's 22. The index is unique, so no record ID
  // follows.
  EXPECT_EQ(ix[2].KeySize, 9 + 22);  // a BCD key is 8 bytes
  EXPECT_EQ(ix[2].KeyFieldCount, 2);
  EXPECT_EQ(ix[3].KeySize, 4 + 1 + 4);
  EXPECT_EQ(ix[31].IndexName.View(), "Sys Text");
  EXPECT_EQ(ix[31].KeySize, 68);
  EXPECT_EQ(ix[31].KeyCompressionType, icFull);
  EXPECT_TRUE(ix[31].NoKeyStatistics);
  EXPECT_EQ(ix[31].KeyFieldCount, 2);
}

TEST_F(StructureVerifierTest, EmptyPrimaryIndexBecomesTheRecordIDIndex) {
  TStructure s = Customers();
  TMORVATIndexDefinition& primary = s.Indexes[0];
  // No key fields, and nearly each other setting filled in, to show that the automatic index
  // replaces the caller's settings instead of merging with them.
  primary = TMORVATIndexDefinition{.IndexName = TIndexName("P"),
                                   .KeySize = 77,
                                   .KeyDescending = true,
                                   .KeyCaseInsensitive = true,
                                   .KeyCompressionType = icTrailing,
                                   .KeyFieldCount = 3,
                                   .NoKeyStatistics = true,
                                   .IndexChanged = true};
  primary.KeyDescendingFields[0] = true;
  Verify(s);

  // IndexChanged is expected to be true, as it was set above, while name, direction, case,
  // compression and key statistics must be back at their defaults. The comparison takes in the
  // whole definition.
  TMORVATIndexDefinition expected{
      .KeySize = 5, .KeyUnique = true, .KeyFieldCount = 1, .IndexChanged = true};
  expected.KeyFields[0] = -1;
  EXPECT_EQ(primary, expected);
}

// The data file requires each field's number to be its position.
TEST_F(StructureVerifierTest, RenumberingFieldsByPositionCarriesTheKeyFields) {
  TStructure s = Customers();
  // None of these numbers is also a position from 1 to 4, so a key field that was not carried over
  // can't be mistaken for one that was.
  const std::int16_t numbers[] = {10, 20, 30, 40};
  for (std::size_t i = 0; i < 4; ++i)
    s.Fields[i].FieldNum = numbers[i];
  s.Indexes[0] = Index("", {{10}});
  s.Indexes[1] = Index("Navn", {{20}, {-1}}, /*Unique=*/false);
  s.Indexes[2] = Index("Belob", {{40}, {20, true}});
  s.Indexes[31] = Index("", {{30}, {20}});

  // Copied before the first Verify, because both calls write to the structure they get.
  TStructure kept = s;
  Verify(kept, /*RenumberFields=*/false);
  EXPECT_EQ(kept.Fields[3].FieldNum, 40);
  EXPECT_EQ(kept.Indexes[2].KeyFields[0], 40);

  Verify(s, /*RenumberFields=*/true);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(s.Fields[i].FieldNum, static_cast<int>(i + 1));
  // Compares whole arrays, so the entries after the last key field are checked too. The record
  // ID's -1 in the next index must come through unchanged.
  EXPECT_EQ(s.Indexes[0].KeyFields, Index("", {{1}}).KeyFields);
  EXPECT_EQ(s.Indexes[1].KeyFields, Index("", {{2}, {-1}}).KeyFields);
  EXPECT_EQ(s.Indexes[2].KeyFields, Index("", {{4}, {2}}).KeyFields);
  // Directions belong to the entry and not to the field number, so renumbering leaves them where
  // they are.
  EXPECT_TRUE(s.Indexes[2].KeyDescendingFields[1]);
  EXPECT_EQ(s.Indexes[31].KeyFields, Index("", {{3}, {2}}).KeyFields);
}

// ---------------------------------------------------------------------------
// The field list of a result set

TEST_F(StructureVerifierTest, ExpressionFieldsFollowTheRecord) {
  struct TCase {
    const char* Name;
    std::int32_t RecordSize;
    std::vector<std::uint16_t> ExpressionLengths;  // strings
    std::int32_t Result;                           // 0: 9477
  };
  // A string of length L takes L + 2 bytes: 65520 + 15 = 65535 still fits and 65520 + 16 does not.
  // The last row needs 48 + 128 x 514 = 65840 bytes; a sum kept in 16 bits would wrap to 304 and
  // appear to fit.
  const TCase cases[] = {
      {"none", 48, {}, 48},
      {"two", 48, {10, 3}, 48 + 12 + 5},
      {"up to 65,535", 65520, {13}, 65535},
      {"past 65,535", 65520, {14}, 0},
      {"many past 65,535", 48, std::vector<std::uint16_t>(128, 512), 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TMORVATFieldDefinition> fields = {Field(1, "Nummer", dtInteger)};
    // Set by hand, because a field mapping assigns no offsets to stored fields and must leave this
    // one alone.
    fields[0].Offset = 25;
    for (const std::uint16_t length : c.ExpressionLengths) {
      fields.push_back(Field(static_cast<std::int16_t>(fields.size() + 1),
                             "X" + std::to_string(fields.size()), dtString, length));
      fields.back().ExpressionField = true;
    }
    std::int32_t size = 0;
    const TRaised raised =
        Raised([&] { size = verifier.VerifyFieldMapping(fields, c.RecordSize); });
    // The size must be refused before the first offset is written: with a failure, each expression
    // field still has the 0 it started with.
    if (c.Result == 0) {
      EXPECT_EQ(raised.Code, ErrMaxRecordSize);
      for (std::size_t i = 1; i < fields.size(); ++i)
        EXPECT_EQ(fields[i].Offset, 0);
      continue;
    }
    EXPECT_EQ(raised.Code, 0);
    EXPECT_EQ(size, c.Result);
    EXPECT_EQ(fields[0].Offset, 25);  // a stored field keeps its place
    // Follows the expected layout from the end of the record. In "two" the fields lie at 48 and 48
    // + 12 = 60, and the buffer ends at 65.
    std::int32_t offset = c.RecordSize;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].Offset, offset);
      offset += fields[i].DataSize + 1;
    }
  }
}

TEST_F(StructureVerifierTest, ResultFieldListsAreChecked) {
  // The two names are equal once the blank is trimmed and case is ignored.
  std::vector<TMORVATFieldDefinition> fields = {Field(1, "Nummer", dtInteger),
                                                Field(2, "nummer ", dtInteger)};
  EXPECT_EQ(Raised([&] { verifier.VerifyFieldMapping(fields, 32); }).Code, ErrDuplicateFieldName);

  fields.clear();
  // One field more than the 1024 a result set may show.
  for (std::int16_t i = 1; i <= 1025; ++i)
    fields.push_back(Field(i, "F" + std::to_string(i), dtInteger));
  EXPECT_EQ(Raised([&] { verifier.VerifyFieldMapping(fields, 32); }).Code, ErrFieldLimits);
}

// ---------------------------------------------------------------------------
// Index page size

TEST_F(StructureVerifierTest, MaxPageSizeFollowsTheLargestKey) {
  struct TCase {
    const char* Name;
    std::function<void(TStructure&)> Build;
    std::int32_t PageSize;
  };
  // A unique key on a string of length L is L + 2 bytes.
  const auto key_on_string = [](std::uint16_t Length, bool Unique) {
    // Captures by copy, since the returned function runs long after Length and Unique have gone
    // out of scope.
    return [=](TStructure& s) {
      s.Add("Navn", dtString, Length);
      s.Indexes[1] = Index("Navn", {{1}}, Unique);
      s.IndexCount = 1;
    };
  };
  // These structures go straight to GetMaxPageSize without being verified, so a string of 600,
  // which verification refuses, can serve in the first row: being in no key, it must not affect
  // the result. The rows on either side of 256 and 512 fix the limits.
  const TCase cases[] = {
      {"record ID only", [](TStructure& s) { s.Add("Navn", dtString, 600); }, 4096},
      {"key of 256", key_on_string(254, true), 4096},
      {"key of 257", key_on_string(255, true), 8192},
      {"key of 300", key_on_string(298, true), 8192},
      {"key of 512", key_on_string(510, true), 8192},
      {"key of 513", key_on_string(511, true), 16384},
      {"non-unique key of 252 + 4", key_on_string(250, false), 4096},
      {"non-unique key of 253 + 4", key_on_string(251, false), 8192},
      {"primary key of 256, always unique",
       [](TStructure& s) {
         // 254 + 2 = 256 bytes. If the false flag were believed, the record ID tail would make 260
         // and the result 8192.
         s.Add("Navn", dtString, 254);
         s.Indexes[0] = Index("", {{1}}, /*Unique=*/false);
       },
       4096},
      // 28 x 9 = 252: BCD keys are 8 bytes, not the 34 of the value.
      {"28 BCD fields",
       [](TStructure& s) {
         s.Indexes[1] = Index("Belob", {});
         for (std::int16_t i = 1; i <= 28; ++i) {
           s.Add("B" + std::to_string(i), dtBCD);
           s.Indexes[1].KeyFields[static_cast<std::size_t>(i - 1)] = i;
         }
         s.IndexCount = 1;
       },
       4096},
      {"index beyond the count",
       [](TStructure& s) {
         // The 513 bytes of this key would call for 16384 if the index in slot 2 were counted.
         s.Add("Navn", dtString, 511);
         s.Indexes[2] = Index("Navn", {{1}});
         s.IndexCount = 1;
       },
       4096},
      {"key fields after a 0",
       [](TStructure& s) {
         // The first 0 ends the list, so the long string after it is not part of the key and the
         // primary index counts as empty.
         s.Add("Navn", dtString, 511);
         s.Indexes[0] = Index("", {{0}, {1}});
       },
       4096},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStructure s;
    c.Build(s);
    // The fields have no data size yet and must be left that way: the sizes are worked out from
    // type and length without being stored.
    const std::vector<TMORVATFieldDefinition> before = s.Fields;
    EXPECT_EQ(GetMaxPageSize(s.Fields, s.IndexCount, s.Indexes), c.PageSize);
    EXPECT_EQ(s.Fields, before);
  }
}

// ---------------------------------------------------------------------------
// Alterations

TEST_F(StructureVerifierTest, FieldChanges) {
  struct TCase {
    const char* Name;
    // Receives both fields, since some rows need the existing one changed too, for example to make
    // both integers.
    std::function<void(TMORVATFieldDefinition& Existing, TMORVATFieldDefinition& New)> Change;
    bool Changed;
  };
  const TCase cases[] = {
      {"nothing", [](auto&, auto&) {}, false},
      {"name", [](auto&, auto& n) { n.FieldName = "Fornavn"; }, false},
      {"description", [](auto&, auto& n) { n.Description = "Kundens navn"; }, false},
      {"offset", [](auto&, auto& n) { n.Offset = 99; }, false},
      {"hidden", [](auto&, auto& n) { n.Hidden = true; }, false},
      {"number", [](auto&, auto& n) { n.FieldNum = 3; }, true},
      {"data type of the same size", [](auto&, auto& n) { n.DataType = dtBytes; }, true},
      {"data size", [](auto&, auto& n) { n.DataSize = 31; }, true},
      {"data decimals", [](auto&, auto& n) { n.DataDecimals = 1; }, true},
      {"required", [](auto&, auto& n) { n.Required = true; }, true},
      {"character case", [](auto&, auto& n) { n.CharCase = ccUpperCase; }, true},
      {"compression", [](auto&, auto& n) { n.Compression = 1; }, true},
      {"default in other case", [](auto&, auto& n) { n.Default = "HEJ"; }, false},
      {"minimum in other case", [](auto&, auto& n) { n.Minimum = "a"; }, false},
      {"maximum in other case", [](auto&, auto& n) { n.Maximum = "z"; }, false},
      {"default", [](auto&, auto& n) { n.Default = "Hej!"; }, true},
      {"minimum", [](auto&, auto& n) { n.Minimum = ""; }, true},
      {"maximum", [](auto&, auto& n) { n.Maximum = "Y"; }, true},
      {"integer to auto-increment",
       [](auto& e, auto& n) {
         // Type and size are changed on both sides, so that the sub-type is the only difference
         // left.
         e.DataType = n.DataType = dtInteger;
         e.DataSize = n.DataSize = 4;
         n.SubType = sbAutoInc;
       },
       true},
      {"auto-increment to integer",
       [](auto& e, auto& n) {
         // The reverse of the row before. Only becoming auto-increment counts; ceasing to be so
         // needs no conversion.
         e.DataType = n.DataType = dtInteger;
         e.DataSize = n.DataSize = 4;
         e.SubType = sbAutoInc;
       },
       false},
      {"string to fixed-length", [](auto&, auto& n) { n.SubType = sbFixed; }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATFieldDefinition existing = Field(2, "Navn", dtString, 20);
    // Nothing here runs the verifier, so the size it would give a string of 20 is set by hand.
    existing.DataSize = 21;
    existing.Default = "Hej";
    existing.Minimum = "A";
    existing.Maximum = "Z";
    // Starts as a copy, so what the row changes is the only difference between the two.
    TMORVATFieldDefinition changed = existing;
    c.Change(existing, changed);
    EXPECT_EQ(FieldDefinitionChanged(existing, changed), c.Changed);
  }
}

TEST_F(StructureVerifierTest, IndexChanges) {
  // Nummer integer, Navn string(20), Belob BCD; the index on Navn and
  // Nummer descending, not unique.
  TStructure table;
  table.Add("Nummer", dtInteger);
  table.Add("Navn", dtString, 20);
  table.Add("Belob", dtBCD);
  table.Indexes[1] = Index("Navn", {{2}, {1, true}}, /*Unique=*/false);
  table.IndexCount = 1;
  // Needed before comparing: it fills in the data sizes, key size and key field count that
  // IndexDefinitionChanged looks at.
  Verify(table);
  const TMORVATIndexDefinition& existing = table.Indexes[1];
  // Navn 22, Nummer 5 and the record ID 4 make 31. The "key size" row depends on this, as its 30
  // must differ from it.
  ASSERT_EQ(existing.KeySize, 22 + 5 + 4);

  struct TCase {
    const char* Name;
    std::function<void(TStructure& New)> Change;
    std::int32_t Result;  // 0 unchanged, 1 changed, else the code raised
  };
  // A row changes the new side only. Fields are matched by number and not by position or name,
  // which is why the renamed and the moved key field leave the index unchanged.
  const TCase cases[] = {
      {"nothing", [](TStructure&) {}, 0},
      {"name", [](TStructure& n) { n.Indexes[1].IndexName = "Efter navn"; }, 0},
      {"index-wide direction", [](TStructure& n) { n.Indexes[1].KeyDescending = true; }, 0},
      {"key size", [](TStructure& n) { n.Indexes[1].KeySize = 30; }, 1},
      {"key field count", [](TStructure& n) { n.Indexes[1].KeyFieldCount = 1; }, 1},
      {"case", [](TStructure& n) { n.Indexes[1].KeyCaseInsensitive = true; }, 1},
      {"unique", [](TStructure& n) { n.Indexes[1].KeyUnique = true; }, 1},
      {"compression", [](TStructure& n) { n.Indexes[1].KeyCompressionType = icDuplicate; }, 1},
      {"key statistics", [](TStructure& n) { n.Indexes[1].NoKeyStatistics = true; }, 1},
      {"key field", [](TStructure& n) { n.Indexes[1].KeyFields[1] = 3; }, 1},
      {"key field direction", [](TStructure& n) { n.Indexes[1].KeyDescendingFields[1] = false; },
       1},
      {"key field renamed", [](TStructure& n) { n.Named("Navn").FieldName = "Fornavn"; }, 0},
      {"key field moved", [](TStructure& n) { std::swap(n.Fields[1], n.Fields[2]); }, 0},
      {"key field required", [](TStructure& n) { n.Named("Navn").Required = true; }, 1},
      {"second key field's default", [](TStructure& n) { n.Named("Nummer").Default = "1"; }, 1},
      {"other field", [](TStructure& n) { n.Named("Belob").Required = true; }, 0},
      {"key field gone", [](TStructure& n) { n.Fields.erase(n.Fields.begin() + 1); },
       ErrInvalidFieldName},
      // The new index of the same size moves onto a new field By (number 9)
      // as Navn goes.
      {"key field gone and the index moved",
       [](TStructure& n) {
         // Field number 2 is gone here as well, but nothing is raised: the new index names 9 where
         // the existing one names 2, and that difference already decides. In the row before both
         // indexes still name 2, so the missing field is an error.
         n.Fields[1] = Field(9, "By", dtString, 20);
         // Field leaves the data size unset. The 21 makes By as large as Navn, so that only the
         // field number differs.
         n.Fields[1].DataSize = 21;
         n.Indexes[1].KeyFields[0] = 9;
       },
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStructure altered = table;
    c.Change(altered);
    bool changed = false;
    const TRaised raised = Raised([&] {
      changed = verifier.IndexDefinitionChanged(altered.Indexes[1], existing, altered.Fields,
                                                table.Fields);
    });
    // The error gives the missing field by its number, as text. It is "2" for the rows that raise,
    // because Navn is the field they remove.
    if (c.Result > 1) {
      EXPECT_EQ(raised.Code, c.Result);
      EXPECT_EQ(raised.Field, "2");
    } else {
      EXPECT_EQ(raised.Code, 0);
      EXPECT_EQ(changed, c.Result == 1);
    }
  }

  // The record ID needs no field.
  const TMORVATIndexDefinition byRecordID = AutoPrimaryIndexDefinition;
  // Both field lists are empty: the record ID's -1 must be accepted without looking for a field of
  // that number, which would raise an error.
  EXPECT_FALSE(verifier.IndexDefinitionChanged(byRecordID, byRecordID, {}, {}));
}

TEST_F(StructureVerifierTest, RenumberFieldsAfterAlter) {
  struct TIndexCase {
    std::uint8_t Pos;
    std::vector<std::int16_t> Before;
    std::vector<std::int16_t> After;
  };
  struct TCase {
    const char* Name;
    std::vector<std::int16_t> FieldNums;
    std::int32_t IndexCount;
    std::vector<TIndexCase> Indexes;
  };
  // In the first row 3, 7, 1 become 1, 2, 3. The key {1, 3} must become {3, 1}, so each entry has
  // to be mapped once from its old number: replacing 1 by 3 and then 3 by 1 in turn would lose one
  // of them. In the second row the field numbered 0 becomes 1, but the 0 entries that end a key
  // list must not.
  const TCase cases[] = {
      {"mapped numbers",
       {3, 7, 1},
       2,
       {{0, {7}, {2}},
        {1, {1, 3}, {3, 1}},
        {2, {-1, 9}, {-1, 9}},  // the record ID and unknown numbers stay
        {3, {7}, {7}},          // beyond the count
        {31, {3}, {1}}}},
      {"a field numbered 0 leaves the ends of the lists", {0, 5}, 0, {{0, {5}, {2}}, {31, {}, {}}}},
      {"pseudo-field numbers stay", {-2, 4}, 0, {{0, {-2, 4}, {-2, 2}}}},
      {"the first of a number", {5, 5}, 0, {{0, {5}, {1}}}},
  };
  // Pads a short list with 0 to a full key field array, so a comparison also shows that nothing
  // was written after the list's end.
  const auto keys = [](const std::vector<std::int16_t>& Numbers) {
    TMORVATKeyFields fields{};
    std::copy(Numbers.begin(), Numbers.end(), fields.begin());
    return fields;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TMORVATFieldDefinition> fields;
    for (const std::int16_t number : c.FieldNums)
      fields.push_back(Field(number, "F" + std::to_string(fields.size()), dtInteger));
    TMORVATIndexDefinitions indexes{};
    for (const TIndexCase& ix : c.Indexes)
      indexes[ix.Pos].KeyFields = keys(ix.Before);
    // Called directly, so numbers that verification would refuse, such as 5 twice, can be tried.
    RenumberFieldsAfterAlter(fields, indexes, c.IndexCount);
    for (std::size_t i = 0; i < fields.size(); ++i)
      EXPECT_EQ(fields[i].FieldNum, static_cast<std::int16_t>(i + 1));
    for (const TIndexCase& ix : c.Indexes) {
      // The cast is there because a std::uint8_t would be printed as a character in the trace.
      SCOPED_TRACE(static_cast<int>(ix.Pos));
      EXPECT_EQ(indexes[ix.Pos].KeyFields, keys(ix.After));
    }
  }
}

}  // namespace
}  // namespace morvat::test::structure_verifier_test
