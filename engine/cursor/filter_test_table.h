#pragma once

// Test fixture of filter conditions: tables made on disk with the fields and
// indexes given, records written straight into the data file with their keys
// added to every index through the tree (as an insert will add them), filter
// texts made into prepared trees as a filter prepares them, and the records
// of a tree found by evaluating it record by record.
//
//   TMORVATCursor& cursor = MakeAndOpen("Kunder", {FieldDef("N", dtInteger)},
//                                       {Index("N", {1})});
//   AddRecord(cursor, [&](std::uint8_t* Record) { PutInt(cursor, Record, 1, 7); });
//   Tree filter(Prepare(cursor, "N > 5"));
//   EXPECT_EQ(RecordsByEvaluation(cursor, *filter), (TRecordSet{1}));

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/base/index_definition.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/index_scan.h"
#include "engine/expr/expr_evaluator.h"
#include "engine/expr/expr_parser.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/expr/expr_tree.h"
#include "engine/expr/expr_verifier.h"
#include "engine/expr/filter_preparation.h"

namespace mtest {

using TRecordSet = std::set<std::int32_t>;

inline TRecordSet BitsOf(morvat::TMORVATSparseBitmap& Bitmap) {
  TRecordSet bits;
  for (std::int32_t bit = 0; Bitmap.NextBitSet(bit);)
    bits.insert(bit);
  return bits;
}

class FilterTableTest : public CursorTest {
 protected:
  // Makes the table (the automatic primary index, the secondary indexes
  // given and the full-text index on TextFields) and opens an exclusive
  // cursor on it, on its primary index.
  morvat::TMORVATCursor& MakeAndOpen(
      std::string_view Name, std::vector<morvat::TMORVATFieldDefinition> Fields,
      std::initializer_list<morvat::TMORVATIndexDefinition> Secondary, std::int32_t LocaleID = 0,
      std::initializer_list<std::int16_t> TextFields = {}) {
    MakeFieldTable(Name, std::move(Fields), {}, Secondary, LocaleID, TextFields);
    return Open(Name, [](morvat::TMORVATCursor& Cursor) { Cursor.SetExclusive(true); });
  }

  // ---- Records

  static void PutInt(morvat::TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t FieldNum,
                     std::int32_t Value) {
    Cursor.PutField(FieldNum, Record, &Value);
  }
  // The empty text makes the field NULL.
  static void PutText(morvat::TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t FieldNum,
                      std::string_view Value) {
    std::string text(Value);
    Cursor.PutField(FieldNum, Record, text.c_str());
  }
  static void PutNull(morvat::TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t FieldNum) {
    Cursor.PutField(FieldNum, Record, nullptr);
  }

  // Appends a record, its fields put by Fill, with the next record ID, and
  // adds its key to every index; returns its number.
  static std::int32_t AddRecord(morvat::TMORVATCursor& Cursor,
                                const std::function<void(std::uint8_t* Record)>& Fill) {
    using namespace morvat;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()), 0);
    Cursor.ClearRecord(record.data());
    Fill(record.data());
    Cursor.SetRecordID(record.data(), /*Increment=*/false);
    Cursor.SetRecordID(record.data(), /*Increment=*/true);
    const std::int32_t number = Cursor.PhysicalRecordsUsed() + 1;
    {
      TMORVATBufferPin pin;
      EXPECT_TRUE(Cursor.TableManager()->GetRecord(&Cursor, number, false, ReadAheadNone, pin));
      std::memcpy(pin->Buffer(), record.data(),
                  static_cast<std::size_t>(Cursor.PhysicalRecordSize()));
      pin->SetIsDirty(true);
    }
    Cursor.TableManager()->DataFile().IncRecordCount();
    ForEachIndex(Cursor, [&](std::uint8_t* Key) {
      Cursor.GetKeyValues(record.data(), Key);
      Cursor.Tree().AddKey(Key, static_cast<std::uint32_t>(number));
    });
    return number;
  }

  // Deletes the record: its keys leave every index and its slot is marked
  // deleted.
  static void DeleteRecord(morvat::TMORVATCursor& Cursor, std::int32_t Number) {
    using namespace morvat;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()), 0);
    Cursor.ReadRecordIntoBuffer(Number, record.data());
    ForEachIndex(Cursor, [&](std::uint8_t* Key) {
      Cursor.GetKeyValues(record.data(), Key);
      Cursor.Tree().RemoveKey(Key);
    });
    TMORVATBufferPin pin;
    EXPECT_TRUE(Cursor.TableManager()->GetRecord(&Cursor, Number, false, ReadAheadNone, pin));
    pin.As<TMORVATRecord>().SetStatus(RecordStatusDeleted);
    Cursor.TableManager()->DataFile().DecRecordCount();
  }

  // ---- Filter trees

  // The filter text parsed, checked and prepared as a filter does; the
  // caller frees the tree.
  static morvat::TMORVATExprToken* Prepare(morvat::TMORVATCursor& Cursor, std::string_view Text,
                                           bool CaseInsensitive = false,
                                           bool NoPartialMatch = false) {
    using namespace morvat;
    TMORVATExprParser parser(nullptr);
    parser.SetErrorCode(ErrFilterError);
    parser.SetErrorContext("filter expression");
    parser.SetExpression(Text);
    parser.NextToken();
    Tree parsed(parser.ParseCompleteExpression({pmAllowExtPredicates}));
    TMORVATExprVerifier verifier;
    verifier.SetErrorCode(ErrFilterError);
    verifier.SetErrorContext("filter expression");
    verifier.SetOnVerifyField(
        [&Cursor](TMORVATExprToken& Token) { return ResolveFilterField(Cursor, Token); });
    verifier.VerifyExpression(parsed.Get(), /*TransformBooleans=*/true,
                              /*AllowUnknownTypes=*/true, /*SetupParameters=*/false);
    return PrepareFilterTree(parsed.Get(), static_cast<std::uint32_t>(Cursor.LocaleID()),
                             CaseInsensitive, NoPartialMatch, FieldReader(Cursor));
  }

  // The column callback of a filter: the field's value of the record, a
  // string up to its terminator, NULL for a blank field.
  static morvat::TMORVATEvaluateFieldEvent FieldReader(morvat::TMORVATCursor& Cursor) {
    return [&Cursor](const void* RecordData, morvat::TMORVATExprToken& Token) {
      using namespace morvat;
      const auto* record = static_cast<const std::uint8_t*>(RecordData);
      const TMORVATFieldDefinition& field =
          Cursor.GetPhysicalFieldDefinitionByNumber(Token.FieldNumber());
      const std::uint8_t* value = record + field.Offset + 1;
      Token.SetIsNull(record[field.Offset] == 0);
      if (field.DataType == dtString) {
        const std::size_t length = strnlen(reinterpret_cast<const char*>(value), field.DataSize);
        Token.SetDataSize(static_cast<std::int32_t>(length + 1));
        std::memcpy(Token.Value(), value, length);
        Token.Value()[length] = 0;
      } else {
        Token.SetDataSize(static_cast<std::int32_t>(field.DataSize));
        std::memcpy(Token.Value(), value, field.DataSize);
      }
    };
  }

  // Whether the condition holds for the record read into Record.
  static bool Holds(morvat::TMORVATCursor& Cursor, morvat::TMORVATExprToken& Condition,
                    const std::uint8_t* Record) {
    morvat::EvaluateExprTree(&Condition, Record, static_cast<std::uint32_t>(Cursor.LocaleID()),
                             FieldReader(Cursor));
    return morvat::LoadLE<std::uint16_t>(Condition.Value()) != 0;
  }

  // The records that are not deleted and for which the condition holds.
  static TRecordSet RecordsByEvaluation(morvat::TMORVATCursor& Cursor,
                                        morvat::TMORVATExprToken& Condition) {
    TRecordSet records;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(Cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Cursor.PhysicalRecordsUsed(); ++n) {
      Cursor.ReadRecordIntoBuffer(n, record.data());
      if (record[0] == morvat::RecordStatusDeleted) continue;
      if (Holds(Cursor, Condition, record.data())) records.insert(n);
    }
    return records;
  }

  // The filter's record-by-record testing, as the filter will do it (without
  // its batches of read locks); counts the records it tests.
  class RecordEvaluator : public morvat::TMORVATFilterRecordEvaluator {
   public:
    explicit RecordEvaluator(morvat::TMORVATCursor& Cursor) : FCursor(Cursor) {}
    void EvaluateFilterRecords(morvat::TMORVATSparseBitmap& Bitmap,
                               morvat::TMORVATExprToken& Condition,
                               morvat::TMORVATExprOperator UpperOperator) override {
      ++Calls;
      if (UpperOperator != morvat::eoAND) Bitmap.SetBits();
      std::vector<std::uint8_t> record(static_cast<std::size_t>(FCursor.RecordSize()));
      for (std::int32_t n = 0; Bitmap.NextBitSet(n);) {
        ++Tested;
        FCursor.ReadRecordIntoBuffer(n, record.data());
        if (record[0] == morvat::RecordStatusDeleted || !Holds(FCursor, Condition, record.data()))
          Bitmap.ClearBit(n);
      }
    }
    int Calls = 0;
    int Tested = 0;

   private:
    morvat::TMORVATCursor& FCursor;
  };

 private:
  // Calls Body with a key buffer once on each index (primary and
  // secondary), the index active; the cursor's index is kept.
  static void ForEachIndex(morvat::TMORVATCursor& Cursor,
                           const std::function<void(std::uint8_t* Key)>& Body) {
    const std::uint8_t kept = Cursor.IndexPos();
    std::vector<std::uint8_t> key(morvat::MaxKeyBufferSize);
    const std::uint8_t count = Cursor.TableManager()->IndexFile().IndexCount();
    for (std::uint8_t pos = 0; pos <= count; ++pos) {
      Cursor.SwitchIndex(pos);
      Body(key.data());
    }
    Cursor.SwitchIndex(kept);
  }
};

}  // namespace mtest
