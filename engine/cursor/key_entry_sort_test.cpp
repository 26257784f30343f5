/*
 * Checks SortKeyEntries against a reference order that std::stable_sort makes with the key
 * builder's own CompareKeys. For each case, Select opens the record layout and loads a key
 * definition, Entries turns the case's rows into packed key entries, and the two lists of entry
 * positions must be equal. Both helpers share the fixture's layout and keys, so Select has to run
 * before Entries: it fixes the key size and therefore the stride.
 */
#include "engine/cursor/key_entry_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/cursor/cursor_test_table.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/index_file.h"
#include "engine/storage/test_engine.h"

namespace morvat::test::key_entry_sort_test {
namespace {

// Field numbers count from 1 in the order in which the constructor adds the fields; Select's
// lookup subtracts 1 to reach the table's array.
constexpr std::int16_t Nummer = 1;  // integer
constexpr std::int16_t Navn = 2;    // string of 20 characters
constexpr std::uint32_t Danish = 1030;

// Entries of keys and record numbers made from records of the test table,
// sorted by SortKeyEntries and by the plain comparison of whole keys that
// it must agree with.
class KeyEntrySortTest : public mtest::EngineTest {
 protected:
  KeyEntrySortTest() {
    table.Add("Nummer", dtInteger);
    table.Add("Navn", dtString, 20);
  }

  // An index on the fields (a negative number: the field descending).
  void Select(std::initializer_list<std::int16_t> Fields, bool Unique, std::int32_t LocaleID) {
    // One fixture serves the whole run of cases, so the layout of the previous case is closed
    // before it is opened under the next locale.
    layout.Close();
    layout.Open(table.Fields, table.RecordLength(), LocaleID);
    TMORVATIndexDefinition index;
    index.KeyUnique = Unique;
    for (const std::int16_t field : Fields) {
      // The count moves on only in the next statement, so both arrays are written at the same
      // slot: -1 gives field 1 with its descending flag set.
      index.KeyFields[index.KeyFieldCount] = static_cast<std::int16_t>(field < 0 ? -field : field);
      index.KeyDescendingFields[index.KeyFieldCount++] = field < 0;
    }
    const auto lookup = [this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return FieldNum >= 1 && FieldNum <= 2 ? &table.Fields[FieldNum - 1] : nullptr;
    };
    // A key that is not unique gets four more bytes, room for the record ID that tells equal field
    // values apart.
    index.KeySize = static_cast<std::uint16_t>(CalcKeyFieldsSize(index, lookup) + (Unique ? 0 : 4));
    keys.LoadKeyDefinition(1, index, layout);
  }

  // Each row's key (its record ID the row's place) and a record number,
  // laid out as the sort takes them.
  std::vector<std::uint8_t> Entries(const std::vector<std::pair<std::int32_t, std::string>>& Rows,
                                    const std::vector<std::uint32_t>& Records) {
    const std::size_t stride = keys.KeySize() + 4u;
    std::vector<std::uint8_t> entries(Rows.size() * stride);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(layout.RecordSize()));
    for (std::size_t i = 0; i < Rows.size(); ++i) {
      // The record buffer is reused, so without clearing it a row with an empty name would keep
      // the name of the row before.
      layout.ClearRecord(record.data());
      layout.PutField(Nummer, record.data(), LE<std::int32_t>(Rows[i].first).data());
      if (!Rows[i].second.empty()) layout.PutField(Navn, record.data(), Rows[i].second.c_str());
      PutRecordID(record.data(), static_cast<std::int32_t>(i + 1));
      keys.GetKeyValues(record.data(), entries.data() + i * stride);
      StoreLE<std::uint32_t>(entries.data() + i * stride + keys.KeySize(), Records[i]);
    }
    return entries;
  }

  // Must stay ahead of layout, whose initializer takes it: members are initialized in the order of
  // declaration.
  TTestTable table;
  TMORVATRecordLayout layout{table};
  TMORVATKeyBuilder keys;
};

TEST_F(KeyEntrySortTest, TheOrderIsThatOfWholeKeysThenRecordNumbers) {
  // Rows by number: names from a few thousand with long shared beginnings
  // and padding, so that most keys share bytes and many repeat.
  using TRows = std::vector<std::pair<std::int32_t, std::string>>;
  const auto rows = [](std::int32_t Count, const std::function<std::string(std::int32_t)>& Name,
                       const std::function<std::int32_t(std::int32_t)>& Number) {
    TRows result;
    for (std::int32_t n = 0; n < Count; ++n)
      result.emplace_back(Number(n), Name(n));
    return result;
  };
  // 4001 is prime and does not divide 7919, so values repeat only 4001 rows apart: 3000 rows give
  // distinct values, while in 5000 rows the last 999 repeat the first 999 (row 4001 gives 0, as
  // row 0 does).
  const auto scattered = [](std::int32_t N) { return N * 7919 % 4001; };
  const auto customer = [&](std::int32_t N) { return "Kunde " + std::to_string(scattered(N)); };
  struct TCase {
    const char* Name;
    std::initializer_list<std::int16_t> Fields;
    bool Unique;
    std::int32_t LocaleID;
    TRows Rows;
  } cases[] = {
      {"numbers in order",
       {Nummer},
       true,
       0,
       rows(3000, customer, [](std::int32_t N) { return N; })},
      {"numbers scattered", {Nummer}, true, 0, rows(3000, customer, scattered)},
      {"names repeating, record IDs after them", {Navn}, false, 0, rows(5000, customer, scattered)},
      {"names repeating, equal keys", {Navn}, true, 0, rows(5000, customer, scattered)},
      {"every key the same",
       {Navn},
       true,
       0,
       rows(
           500, [](std::int32_t) { return "x"; }, scattered)},
      {"names and numbers: more than twelve bytes differ",
       {Navn, Nummer},
       true,
       0,
       rows(
           5000,
           [](std::int32_t N) {
             // At most 17 letters and one digit, within the field's 20 characters. Names recur
             // every 17 * 23 * 7 = 2737 rows (rows 0 and 2737 are both "a0"), and there the number
             // has to decide.
             return std::string(1 + N % 17, static_cast<char>('a' + N % 23)) +
                    std::to_string(N % 7);
           },
           [](std::int32_t N) { return -N * 104729 % 100003; })},
      {"blank names among others",
       {Navn},
       true,
       0,
       rows(
           2000, [&](std::int32_t N) { return N % 5 == 0 ? std::string() : customer(N); },
           scattered)},
      {"descending numbers", {-Nummer}, true, 0, rows(3000, customer, scattered)},
      {"names under a locale",
       {Navn},
       false,
       Danish,
       rows(
           3000,
           [&](std::int32_t N) {
             // By byte value the names starting with C5 would all follow those starting with "aa";
             // the locale's comparison may mix them. The endings 0 to 49 allow at most 100
             // different names in 3000 rows.
             return (N % 2 == 0 ? "\xC5se " : "aase ") + std::to_string(scattered(N) % 50);
           },
           scattered)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Select(c.Fields, c.Unique, c.LocaleID);
    const auto count = static_cast<std::uint32_t>(c.Rows.size());
    // Record numbers descending, so that equal keys come out of order.
    std::vector<std::uint32_t> records(count);
    for (std::uint32_t i = 0; i < count; ++i)
      records[i] = count - i;
    const std::vector<std::uint8_t> entries = Entries(c.Rows, records);
    const std::size_t stride = keys.KeySize() + 4u;
    std::vector<std::uint32_t> expected(count);
    std::iota(expected.begin(), expected.end(), 0u);
    std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t A, std::uint32_t B) {
      // Compares the key bytes alone; the record number stored behind them is left to the next
      // line.
      const int compared = keys.CompareKeys(entries.data() + A * stride,
                                            entries.data() + B * stride, keys.KeySize());
      // Record numbers are distinct, so no two entries tie and only one order is right. For the
      // 500 equal keys, numbered 500 down to 1, it is 499, 498, ..., 0.
      return compared != 0 ? compared < 0 : records[A] < records[B];
    });
    EXPECT_EQ(SortKeyEntries(keys, entries.data(), count, stride, keys.KeySize()), expected);
  }
}

}  // namespace
}  // namespace morvat::test::key_entry_sort_test
