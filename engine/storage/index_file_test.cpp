/*
 * Tests a table's index file by comparing bytes on disk and state in memory: header, definition
 * slots, pages and the packing of keys. Created writes a complete file on a small set of fields; a
 * test then changes it in memory, patches its bytes or opens it again and compares. One derived
 * fixture plants faulty definitions for CheckHeader and RepairHeader, another starts from two
 * filled leaves. The definitions start at offset 512 with 768 bytes for each of 32 slots, so page
 * 1 starts at 25088. Pages are pinned with GetBuffer, changed, unpinned and flushed before the
 * header is written.
 */
#include "engine/storage/index_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"
#include "testing/engine/faulty_file.h"
#include "testing/engine/table_file_fixture.h"

namespace morvat::index_file_test {
namespace {

using Bytes = mtest::TBytes;

// The 13 bytes missing from the body are the page header: type (1), key count (2), two neighbour
// page numbers (4 each) and packed size (2). The literals 1011 and the capacity checks further
// down depend on this value, so change them together.
constexpr std::int32_t PageSize = 1024;  // a page body of 1,011 bytes

// Matches a call that raises the engine error naming the table.
auto Raises(TMORVATErrorCode Code) {
  // Throws takes a callable, which is why the tests wrap their calls in lambdas. Details beyond
  // code and table, such as the index or field name, are read from Engine() after the call.
  return testing::Throws<EMORVATEngineError>(
      testing::AllOf(testing::Property(&EMORVATEngineError::ErrorCode, Code),
                     testing::Property(&EMORVATEngineError::ErrorTableName, "Kunder")));
}

// Members not named in the initializer keep their defaults, so a test field carries just what key
// sizes and type checks need.
TMORVATFieldDefinition Field(std::int16_t Number, const char* Name, TMORVATDataType Type,
                             std::uint16_t DataSize, TMORVATSubType SubType = sbNone) {
  return {.FieldNum = Number,
          .FieldName = TFieldName(Name),
          .DataType = Type,
          .SubType = SubType,
          .DataSize = DataSize};
}

// The table's fields; key sizes with the not-null byte: Navn 12, Nummer 5,
// Pris 9, Stor 401.
const std::vector<TMORVATFieldDefinition> TableFields = {
    Field(1, "Navn", dtString, 11),      Field(2, "Nummer", dtInteger, 4),
    Field(3, "Note", dtBlob, 4, sbMemo), Field(4, "Billede", dtBlob, 4, sbGraphic),
    Field(5, "Pris", dtBCD, 34),         Field(6, "Stor", dtString, 400),
};

// Serves as the field lookup of the file under test and of Index below. The pointer leads into
// TableFields, which lives as long as the program. Numbers outside 1 to 6 give null, which is how
// the tests get a field the table lacks: 9 in "Ukendt" and 0 in "Gab".
const TMORVATFieldDefinition* FindField(std::int16_t Number) {
  for (const TMORVATFieldDefinition& field : TableFields)
    if (field.FieldNum == Number) return &field;
  return nullptr;
}

// A definition on the fields with the key size they give.
TMORVATIndexDefinition Index(const char* Name, std::vector<std::int16_t> Fields,
                             bool Unique = false, TIndexCompression Compression = icNone) {
  // Nothing is validated here, so faulty definitions can be built too: an empty name, a BLOB
  // field, an unknown field number or no fields at all.
  TMORVATIndexDefinition d;
  d.IndexName = Name;
  d.KeyUnique = Unique;
  d.KeyCompressionType = Compression;
  d.KeyFieldCount = static_cast<std::uint8_t>(Fields.size());
  // Slots after the copied fields keep their default of zero, which CheckHeader takes as the end
  // of the list: a number after a zero counts as a gap.
  std::copy(Fields.begin(), Fields.end(), d.KeyFields.begin());
  // A non-unique key gets a four-byte record ID at its end, which tells equal keys apart. "Navn"
  // gives 12 + 4 = 16, while a unique index on Pris and Nummer gives 9 + 5 = 14. Tests that change
  // KeyFieldCount or KeyFields afterwards keep this size unless they set KeySize too.
  d.KeySize = static_cast<std::uint16_t>(CalcKeyFieldsSize(d, FindField) + (Unique ? 0 : 4));
  return d;
}

// Everything the file keeps of its definitions and header in memory.
struct Snapshot {
  // Held by value, so a snapshot taken before a failing call or before CloseFile does not follow
  // later changes of the file.
  TMORVATIndexHeader header;
  std::vector<TMORVATIndexDefinition> definitions;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Supplies the base fixture with a file name and a configured index file. The derived fixtures
// reuse Created and then bend its result.
class IndexFileTest : public mtest::TableFileTest<TMORVATIndexFile> {
 protected:
  std::string Name() const override { return File("kunder.idx"); }

  // Configures a file without creating or opening it, so a caller can still call SetEncrypted
  // first. The lookup gives the file access to field types and sizes, which the checks of key
  // fields and key sizes rest on.
  std::unique_ptr<TMORVATIndexFile> NewFile() override {
    auto file = std::make_unique<TMORVATIndexFile>(&table_);
    file->SetFileName(Name());
    file->SetIndexPageSize(PageSize);
    file->SetFieldLookup(FindField);
    return file;
  }

  // A new file with the automatic primary index, the secondary indexes and
  // the full-text index, its header and definitions written.
  std::unique_ptr<TMORVATIndexFile> Created(const std::vector<TMORVATIndexDefinition>& Secondary) {
    // The order matters to the tests: the file exists before indexes are added, and header and
    // definitions are written last, so that the disk holds the complete set when a test reads its
    // bytes or closes the file.
    auto file = NewFile();
    file->CreateFile();
    file->AddPrimaryIndex(AutoPrimaryIndexDefinition);
    for (const TMORVATIndexDefinition& d : Secondary)
      file->AddSecondaryIndex(d);
    file->SetIndexDefinition(TextIndexPos, TextIndexDefinition);
    // The header is stored while its dirty mark is still set; NewFileLayout therefore finds a 1 at
    // offset 290.
    file->WriteHeader(true);
    file->WriteIndexDefinitions(true);
    return file;
  }

  static Snapshot Take(const TMORVATIndexFile& File) {
    Snapshot s{File.GetHeader(), {}};
    // Runs over all the slots and not just those within the index count, so a stray change in an
    // unused slot or in the full-text slot makes two snapshots differ as well.
    for (std::int32_t pos = 0; pos < static_cast<std::int32_t>(IndexDefinitionSlots); ++pos)
      s.definitions.push_back(File.GetIndexDefinition(pos));
    return s;
  }
};

// Pins the format byte by byte: first a file without pages, then the same file after one key has
// been put on page 1. A failure here means that files already on disk would be read differently.
TEST_F(IndexFileTest, NewFileLayout) {
  auto file = Created({Index("Navn", {1}, false, icFull)});
  // 512 bytes up to the first definition plus 32 slots of 768 bytes: 512 + 24576 = 25088.
  EXPECT_EQ(Read().size(), 25088u);

  const TMD5Digest signature = MD5DigestString("MORVATSIGN");
  // The slots start at 1280 and 24320. The offsets added to them below are relative to the slot:
  // 61 key size, 128 unique, 129 compression, 130 field count, 259 the first field number in two
  // bytes, low byte first.
  const std::size_t navn = 512 + 768;       // slot 1
  const std::size_t text = 512 + 768 * 31;  // slot 31
  const Bytes expected =
      mtest::Image(25088, {
                              {0, {1, 0, 0, 0}},  // UpdateStamp, raised by the write
                              {8, {6}},           // VersionNum
                              {9, Bytes(signature.Bytes.begin(), signature.Bytes.end())},
                              {29, {1, 0, 0, 0}},  // NextEndingPage
                              {33, {1}},           // IndexCount
                              {290, {1}},          // IsDirty as it was when written
                              // Slot 0, the automatic primary index: key size 5, unique,
                              // the record ID.
                              {512 + 61, {5, 0}},
                              {512 + 128, {1}},
                              {512 + 130, {1}},
                              {512 + 259, {0xFF, 0xFF}},
                              // Slot 1, "Navn": 12 key bytes and the record ID, both
                              // compressions.
                              {navn, mtest::LengthPrefixed("Navn")},
                              {navn + 61, {16, 0}},
                              {navn + 129, {3}},
                              {navn + 130, {1}},
                              {navn + 259, {1, 0}},
                              // Slot 31, the full-text index.
                              {text, mtest::LengthPrefixed("Sys Text")},
                              {text + 61, {68, 0}},
                              {text + 129, {3}},
                              {text + 515, {1}},
                          });
  // The whole file is compared, so a change in a byte the list does not mention fails too.
  EXPECT_EQ(Read(), expected);

  // The first page is page 1, right after the definitions.
  EXPECT_EQ(file->GetNextFreePageNumber(), 1u);
  {
    // Page 1 does not exist yet; asking for the number that GetNextFreePageNumber gave adds it to
    // the file. The pin lives in this block, so the page is released before FlushBuffers.
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 1, 1, false, ReadAheadNone, pin));
    auto& page = pin.As<TMORVATPage>();
    page.SetPageType(ptRootLeaf);
    // Sixteen bytes: the not-null byte 1, "Anna" padded with seven zeros to the 12 key bytes, then
    // record ID 7 with its high byte first. That byte order makes a plain byte comparison sort the
    // IDs by number.
    const Bytes key = {1, 'A', 'n', 'n', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    // Zero means in front of the first key. InsertKey moves the variable to the slot it filled,
    // here 1, and the two calls after it rely on that.
    std::int32_t at = 0;
    page.InsertKey(key.data(), at);
    page.SetRecordNumber(at, 42);
    // Counts shared leading bytes and trailing zeros for the new key and brings the packed size up
    // to date. It has to follow InsertKey, since it works on the key already in its slot.
    page.UpdateKeyCompression(at, true, false);
    // The change to the root page leaves the header due for writing, so WriteHeader(false) below
    // puts it on disk along with the raised NextEndingPage.
    file->SetRootPageNumber(1, 1);
  }
  file->FlushBuffers();
  file->WriteHeader(false);
  const Bytes bytes = Read();
  // An ASSERT, because the iterators below would run past the end of a shorter file. The 15 packed
  // bytes are prefix count 1, trailing count 1, "Anna" with its not-null byte 5, record ID 4 and
  // record number 4.
  ASSERT_EQ(bytes.size(), 25088u + PageSize);
  // Type 3, one key, no neighbours, 15 packed bytes: no prefix, the 7 zeros
  // before the record ID dropped.
  const Bytes page = {3, 1, 0,   0,   0,   0,   0, 0, 0, 0, 0,  15, 0, 0,
                      7, 1, 'A', 'n', 'n', 'a', 0, 0, 0, 7, 42, 0,  0, 0};
  EXPECT_EQ(Bytes(bytes.begin() + 25088, bytes.begin() + 25088 + page.size()), page);
  EXPECT_EQ(Bytes(bytes.begin() + 25088 + page.size(), bytes.end()),
            Bytes(PageSize - page.size(), 0));
  EXPECT_EQ(Bytes(bytes.begin() + 29, bytes.begin() + 33), Bytes({2, 0, 0, 0}));  // NextEndingPage
  // Root page numbers take four bytes each from offset 34, so index 1 has its own at 34 + 4 = 38.
  EXPECT_EQ(Bytes(bytes.begin() + 38, bytes.begin() + 42), Bytes({1, 0, 0, 0}));  // RootPages[1]
}

// Each case damages a few bytes of a good file and names the error that opening must give. The
// added case stores 31 in the index count at offset 33, one above the 30 secondary slots.
TEST_F(IndexFileTest, OpenChecksVersionSignatureAndIndexCount) {
  Created({})->CloseFile();
  std::vector<TOpenCase> cases = VersionAndSignatureCases();
  cases.push_back({"31 secondary indexes", 33, {31}, ErrHeaderCorrupt});
  ExpectOpenRefuses(cases);
  // Files stamped with the default signature open under another one.
  Engine().SetSignature("ANDEN");
  EXPECT_NO_THROW(Opened());
}

// Shows which check comes first and that a refused definition leaves no trace. For secondary
// indexes the order is: the limit, a missing name, an invalid or existing name, then the key
// fields. The cases with two faults at once fix that order, such as an empty name on a BLOB field.
TEST_F(IndexFileTest, AddIndexErrorsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(TMORVATIndexFile&)> setup;
    bool primary;
    TMORVATIndexDefinition definition;
    TMORVATErrorCode code;
    const char* index_name;
  };
  // Fills slots 1 to 30, the most an index file takes. They may share field 2, because no rule
  // forbids two indexes on the same field.
  auto thirty = [](TMORVATIndexFile& file) {
    for (int i = 1; i <= MaxSecondaryIndexes; ++i)
      file.AddSecondaryIndex(Index(("I" + std::to_string(i)).c_str(), {2}));
  };
  // Takes the place of the automatic primary index, which does not count as an existing one; just
  // the next AddPrimaryIndex is refused.
  auto user_primary = [](TMORVATIndexFile& file) { file.AddPrimaryIndex(Index("", {2}, true)); };
  auto navn = [](TMORVATIndexFile& file) { file.AddSecondaryIndex(Index("Navn", {1})); };
  TMORVATIndexDefinition many_fields = Index("Mange", {2});
  // Raised after Index has worked out the key size from the one real field, so the helper never
  // reads 129 fields. The same definition serves the primary and the secondary case; the primary
  // one is reported as "Primary" and not under its own name "Mange".
  many_fields.KeyFieldCount = 129;
  const Case cases[] = {
      {"a second primary index", user_primary, true, Index("", {1}, true), ErrPrimaryIndexExists,
       "Primary"},
      {"a primary index of 129 fields", nullptr, true, many_fields, ErrIndexLimits, "Primary"},
      {"a primary index on a BLOB", nullptr, true, Index("", {2, 3}, true), ErrInvalidIndexField,
       "Primary"},
      {"a 31st secondary index", thirty, false, Index("Ny", {1}), ErrIndexLimits, "Ny"},
      {"the 31st before its empty name", thirty, false, Index("", {1}), ErrIndexLimits, ""},
      {"129 fields", nullptr, false, many_fields, ErrIndexLimits, "Mange"},
      {"no name", nullptr, false, Index("", {1}), ErrIndexNameMissing, ""},
      {"no name before a BLOB field", nullptr, false, Index("", {3}), ErrIndexNameMissing, ""},
      {"a name starting with a digit", nullptr, false, Index("1Navn", {1}), ErrInvalidIndexName,
       "1Navn"},
      {"a name starting with a blank", navn, false, Index(" Navn", {1}), ErrInvalidIndexName,
       " Navn"},
      {"an existing name in other letters", navn, false, Index("NAVN  ", {2}), ErrIndexExists,
       "NAVN  "},
      {"an existing name before a BLOB field", navn, false, Index("navn", {3}), ErrIndexExists,
       "navn"},
      {"a BLOB field", navn, false, Index("Noter", {2, 4}), ErrInvalidIndexField, "Noter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh file per case keeps the setup of one from counting toward the limit or the names of
    // another.
    auto file = Created({});
    if (c.setup) c.setup(*file);
    // Taken after the setup, whose own changes are wanted, and before the call that must fail. The
    // dirty mark is kept separately, since it is not part of the snapshot.
    const Snapshot before = Take(*file);
    const bool dirty = file->IndexesAreDirty();
    auto add = [&] {
      if (c.primary)
        file->AddPrimaryIndex(c.definition);
      else
        file->AddSecondaryIndex(c.definition);
    };
    EXPECT_THAT(add, Raises(c.code));
    EXPECT_EQ(Engine().LastErrorIndexName(), c.index_name);
    EXPECT_EQ(Take(*file), before);
    EXPECT_EQ(file->IndexesAreDirty(), dirty);
    file->CloseFile();
  }
  // Follows the limit through a deletion. At 30 indexes a BLOB field is not even looked at and the
  // limit is reported; with index 30 gone the same definition reaches the field check, which also
  // names the field at fault.
  auto file = Created({});
  thirty(*file);
  EXPECT_THAT([&] { file->AddSecondaryIndex(Index("Ny", {1})); }, Raises(ErrIndexLimits));
  EXPECT_EQ(file->IndexCount(), 30);
  EXPECT_THAT([&] { file->AddSecondaryIndex(Index("Noter", {3})); }, Raises(ErrIndexLimits));
  file->DeleteIndex(30, true);
  EXPECT_THAT([&] { file->AddSecondaryIndex(Index("Noter", {3})); }, Raises(ErrInvalidIndexField));
  EXPECT_EQ(Engine().LastErrorFieldName(), "Note");
}

// Slots stay packed from 1 upward, and both page numbers of an index must move together with its
// definition, or an index would find another one's pages.
TEST_F(IndexFileTest, DeletingASecondaryIndexShiftsTheSlotsAbove) {
  struct Case {
    int count;
    int deleted;
  };
  // Deleting 2 of 5 moves slots 3, 4 and 5 down by one. Deleting 29 of 30 works right below the
  // full-text index in slot 31, which must not be pulled down into slot 30.
  for (const Case c : {Case{5, 2}, Case{30, 29}}) {
    SCOPED_TRACE(testing::Message() << "index " << c.deleted << " of " << c.count);
    auto file = Created({});
    for (int i = 1; i <= c.count; ++i) {
      file->AddSecondaryIndex(Index(("I" + std::to_string(i)).c_str(), {2}));
      // Distinct values per index show where each number came from: after deleting index 2 of 5,
      // slot 2 holds I3 with pages 103 and 203.
      file->SetRootPageNumber(i, 100 + i);
      file->SetDataRootPageNumber(i, 200 + i);
    }
    file->DeleteIndex(c.deleted, true);
    EXPECT_EQ(file->IndexCount(), c.count - 1);
    for (int pos = 1; pos < c.count; ++pos) {
      const int former = pos < c.deleted ? pos : pos + 1;
      EXPECT_EQ(file->GetIndexDefinition(pos).IndexName.Str(), "I" + std::to_string(former));
      EXPECT_EQ(file->GetRootPageNumber(pos), 100u + former);
      EXPECT_EQ(file->GetDataRootPageNumber(pos), 200u + former);
    }
    // The slot that fell free must be empty, so that no name or page number is left behind above
    // the new count.
    EXPECT_EQ(file->GetIndexDefinition(c.count), TMORVATIndexDefinition{});
    EXPECT_EQ(file->GetRootPageNumber(c.count), 0u);
    EXPECT_EQ(file->GetDataRootPageNumber(c.count), 0u);
    EXPECT_TRUE(file->IndexesAreDirty());
    EXPECT_TRUE(file->GetHeader().IsDirty);
  }
}

TEST_F(IndexFileTest, DeletingThePrimaryIndex) {
  auto file = Created({});
  file->SetRootPageNumber(PrimaryIndexPos, 7);
  // The automatic primary index stays as it is.
  file->DeleteIndex(PrimaryIndexPos, true);
  EXPECT_EQ(file->GetRootPageNumber(PrimaryIndexPos), 7u);
  EXPECT_EQ(file->GetIndexDefinition(PrimaryIndexPos), AutoPrimaryIndexDefinition);

  // A primary index has no name of its own and is unique whatever the definition says, so the name
  // and the false passed here are both overridden.
  file->AddPrimaryIndex(Index("Ignored", {2, 1}, false));
  EXPECT_FALSE(file->AutoPrimaryIndex());
  EXPECT_TRUE(file->GetIndexDefinition(PrimaryIndexPos).KeyUnique);
  EXPECT_TRUE(file->GetIndexDefinition(PrimaryIndexPos).IndexName.Empty());
  file->SetRootPageNumber(PrimaryIndexPos, 9);
  file->SetDataRootPageNumber(PrimaryIndexPos, 8);
  // With false as the second argument the root page goes back to 0 but the data root page stays at
  // 8. The automatic definition returns, as an index file is never left without a primary index.
  file->DeleteIndex(PrimaryIndexPos, false);
  EXPECT_TRUE(file->AutoPrimaryIndex());
  EXPECT_EQ(file->GetIndexDefinition(PrimaryIndexPos), AutoPrimaryIndexDefinition);
  EXPECT_EQ(file->GetIndexDefinition(PrimaryIndexPos).KeySize, 5);
  EXPECT_EQ(file->GetRootPageNumber(PrimaryIndexPos), 0u);
  EXPECT_EQ(file->GetDataRootPageNumber(PrimaryIndexPos), 8u);
}

// The comparison ignores case but not blanks: "Navn " is not found here, although
// AddSecondaryIndex refuses "NAVN  " as existing. The full-text index is not found by its name.
TEST_F(IndexFileTest, IndexExistsIgnoresCase) {
  auto file = Created({Index("Navn", {1}), Index("Nummer", {2})});
  EXPECT_TRUE(file->IndexExists("NAVN"));
  EXPECT_TRUE(file->IndexExists("nummer"));
  EXPECT_TRUE(file->IndexExists(""));  // the primary index
  EXPECT_FALSE(file->IndexExists("Navn "));
  EXPECT_FALSE(file->IndexExists("Nav"));
  EXPECT_FALSE(file->IndexExists("Sys Text"));
}

TEST_F(IndexFileTest, DefinitionsRoundTripAndSlotsAboveTheCountReadAsZero) {
  auto file = Created({Index("Navn", {1}, false, icFull), Index("Pris", {5, 2}, true)});
  const Snapshot written = Take(*file);
  file->CloseFile();
  // Fills the 28 slots above the two indexes in use with 0x55. Opening must ignore these bytes, so
  // the comparison below expects the empty definitions from before the patch.
  Patch(512 + 768 * 3, Bytes(768 * 28, 0x55));  // slots 3 to 30
  file = Opened();
  for (std::int32_t pos = 0; pos < static_cast<std::int32_t>(IndexDefinitionSlots); ++pos)
    EXPECT_EQ(file->GetIndexDefinition(pos), written.definitions[pos]) << pos;
  // Both marks are down after opening, even though NewFileLayout shows that the header is stored
  // with its own mark set.
  EXPECT_FALSE(file->IndexesAreDirty());
  EXPECT_FALSE(file->GetHeader().IsDirty);
}

// Without a free list the next page is the one after the end; once a free page is set, that one is
// handed out first. Page 0 passes as valid because it stands for no page.
TEST_F(IndexFileTest, FreePages) {
  auto file = Created({});
  EXPECT_EQ(file->GetNextFreePageNumber(), 1u);
  EXPECT_FALSE(file->IsValidPageNumber(1));
  EXPECT_TRUE(file->IsValidPageNumber(0));
  // Asking for the page just past the end adds it, so three calls in rising order move the end
  // from page 1 to page 4.
  for (int i = 1; i <= 3; ++i) {
    TMORVATBufferPin pin;
    file->GetBuffer(nullptr, 0, i, false, ReadAheadNone, pin);
  }
  EXPECT_EQ(file->GetNextFreePageNumber(), 4u);
  EXPECT_TRUE(file->IsValidPageNumber(3));
  EXPECT_FALSE(file->IsValidPageNumber(4));
  // The end is still page 4, but page 2 now heads the free list and wins.
  file->SetNextFreePageNumber(2);
  EXPECT_EQ(file->GetNextFreePageNumber(), 2u);
}

// A file whose definitions are set as given, past the checks of adding.
class IndexFileCheckTest : public IndexFileTest {
 protected:
  // Starts from a written file without secondary indexes and then replaces count and definitions
  // through the plain setters. Adding them in the regular way would refuse most of the faults that
  // the checks have to find. The definitions go to slots 1 upward in the order given.
  std::unique_ptr<TMORVATIndexFile> WithDefinitions(
      const std::vector<TMORVATIndexDefinition>& Secondary,
      const TMORVATIndexDefinition& Text = TextIndexDefinition) {
    auto file = Created({});
    file->SetIndexCount(static_cast<std::uint8_t>(Secondary.size()));
    for (std::size_t i = 0; i < Secondary.size(); ++i)
      file->SetIndexDefinition(static_cast<std::int32_t>(i + 1), Secondary[i]);
    file->SetIndexDefinition(TextIndexPos, Text);
    return file;
  }
};

TEST_F(IndexFileCheckTest, CheckHeaderRefusesEachFault) {
  // Takes the definition by value, so the shared navn stays good while a case alters its own copy.
  auto with = [](TMORVATIndexDefinition d, auto change) {
    change(d);
    return d;
  };
  const TMORVATIndexDefinition navn = Index("Navn", {1});
  // Stays at the regular full-text key size, so the integer field is the one thing wrong with it.
  TMORVATIndexDefinition text_on_number = TextIndexDefinition;
  text_on_number.KeyFieldCount = 1;
  text_on_number.KeyFields[0] = 2;
  struct Case {
    const char* name;
    std::vector<TMORVATIndexDefinition> secondary;
    TMORVATIndexDefinition text;
    std::function<void(TMORVATIndexFile&)> change;
  };
  // Nearly every case is one fault in an otherwise good header. A few depend on numbers: the file
  // has no pages, so page 1 already lies past the end; "Stor" needs 401 + 4 = 405 bytes, more than
  // a third of a 1024-byte page; the stored size 12 lacks the four bytes of the record ID and
  // should be 16.
  const Case cases[] = {
      {"a free page past the end",
       {navn},
       TextIndexDefinition,
       [](TMORVATIndexFile& f) { f.SetNextFreePageNumber(1); }},
      {"a name starting with a digit", {Index("9", {1})}, TextIndexDefinition, nullptr},
      {"the same name twice", {navn, Index(" NAVN", {2})}, TextIndexDefinition, nullptr},
      {"a primary index that is not unique",
       {navn},
       TextIndexDefinition,
       [](TMORVATIndexFile& f) { f.SetIndexDefinition(0, Index("", {2}, false)); }},
      {"no key fields counted",
       {with(navn, [](auto& d) { d.KeyFieldCount = 0; })},
       TextIndexDefinition,
       nullptr},
      {"a gap in the key fields",
       {with(navn, [](auto& d) { d.KeyFields[2] = 2; })},
       TextIndexDefinition,
       nullptr},
      {"a field the table does not have", {Index("Ukendt", {1, 9})}, TextIndexDefinition, nullptr},
      {"a BLOB key field", {Index("Note", {3})}, TextIndexDefinition, nullptr},
      {"a key longer than a third of the page", {Index("Stor", {6})}, TextIndexDefinition, nullptr},
      {"a stored key size other than the fields give",
       {with(navn, [](auto& d) { d.KeySize = 12; })},
       TextIndexDefinition,
       nullptr},
      {"a root page past the end",
       {navn},
       TextIndexDefinition,
       [](TMORVATIndexFile& f) { f.SetRootPageNumber(1, 1); }},
      {"a full-text index of another key size",
       {navn},
       with(TextIndexDefinition, [](auto& d) { d.KeySize = 60; }),
       nullptr},
      {"a full-text index on a number", {navn}, text_on_number, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = WithDefinitions(c.secondary, c.text);
    // The change runs after the definitions are in place, so it can replace one of them or set a
    // page number that belongs to it.
    if (c.change) c.change(*file);
    EXPECT_THAT([&] { file->CheckHeader(); }, Raises(ErrHeaderCorrupt));
    file->CloseFile();
  }
  // The counterpart that must pass: a full-text index over a string and a memo keeps its fixed key
  // size however many fields it has, and a BLOB field is allowed there, unlike in a secondary
  // index.
  TMORVATIndexDefinition text_on_memo = TextIndexDefinition;
  text_on_memo.KeyFieldCount = 2;
  text_on_memo.KeyFields[0] = 1;
  text_on_memo.KeyFields[1] = 3;
  auto sound = WithDefinitions({navn, Index("Pris", {5, 2}, true, icDuplicate)}, text_on_memo);
  EXPECT_NO_THROW(sound->CheckHeader());
}

// Runs the same faults through RepairHeader three times: reporting alone, mending, and once more
// on the mended header. It returns true just when it found nothing.
TEST_F(IndexFileCheckTest, RepairHeaderReportsAndMends) {
  TMORVATIndexDefinition blank = Index("", {2});
  // Fields 1, 0, 2 with a count of 2 and a size of 12 + 5 + 4 = 21: count and size already fit the
  // list as it will be once the zero is taken out.
  TMORVATIndexDefinition gap = Index("Gab", {1, 0, 2});
  gap.KeyFieldCount = 2;
  gap.KeySize = 12 + 5 + 4;
  TMORVATIndexDefinition pris = Index("Pris", {5}, true);
  // Two wrong values around one right field: the not-null byte and 8 bytes for Pris make 9 and not
  // 7, and there is one field, not two.
  pris.KeySize = 7;
  pris.KeyFieldCount = 2;
  TMORVATIndexDefinition empty = Index("Tom", {});
  TMORVATIndexDefinition text = TextIndexDefinition;
  text.KeySize = 60;
  text.KeyFieldCount = 1;
  text.KeyFields[0] = 2;
  auto file = WithDefinitions({Index("Navn", {1}), blank, Index("Stor", {6}), gap, pris,
                               Index("Tal", {2}), empty, Index("navn ", {2})},
                              text);
  // Slot 6 is "Tal", and page 99 is past the end of a file without pages.
  file->SetRootPageNumber(6, 99);

  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  const Snapshot before = Take(*file);
  // With VerifyOnly the same faults are looked for but nothing may change, which the snapshot
  // confirms. Faults that follow from an earlier one are reported as well, since that one is still
  // there.
  EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/true));
  EXPECT_EQ(Take(*file), before);
  // Both holders of the name "navn" are reported, as case and trailing blank do not make them
  // different. The line for "Stor" gives 401, the size of its fields without the record ID, while
  // the lines for "Gab" and "Pris" give the stored sizes.
  EXPECT_THAT(
      lines,
      testing::ElementsAre(
          "Duplicate index name for index Navn", "Invalid index name (blank) for index ",
          "Invalid key size of 401 for index Stor", "Invalid field number 0 in index Gab",
          "Invalid key size of 21 for index Gab", "Invalid key field count of 2 for index Gab",
          "Invalid key size of 7 for index Pris", "Invalid key field count of 2 for index Pris",
          "Invalid root page pointer for index Tal", "Invalid key size of 0 for index Tom",
          "Duplicate index name for index navn ", "Invalid index definition for index Sys Text",
          "Invalid field type INTEGER in index Sys Text"));

  lines.clear();
  // The list differs because each repair acts on what is checked next. Taking the zero out of
  // "Gab" makes its size and count right, and renaming the first "Navn" ends the duplicate, so
  // three lines go. Removing the number field from the full-text index makes its count of 1 wrong,
  // which adds a line.
  EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/false));
  EXPECT_THAT(lines,
              testing::ElementsAre(
                  "Duplicate index name for index Navn, error fixed",
                  "Invalid index name (blank) for index , error fixed",
                  "Invalid key size of 401 for index Stor, error fixed and index removed",
                  "Invalid field number 0 in index Gab, error fixed and field removed from index",
                  "Invalid key size of 7 for index Pris, error fixed",
                  "Invalid key field count of 2 for index Pris, error fixed",
                  "Invalid root page pointer for index Tal, error fixed",
                  "Invalid key size of 0 for index Tom, error fixed and index removed",
                  "Invalid index definition for index Sys Text, error fixed",
                  "Invalid field type INTEGER in index Sys Text, error fixed and field removed "
                  "from index",
                  "Invalid key field count of 1 for index Sys Text, error fixed"));
  // "Stor" and "Tom" are deleted from the top down; the others move down.
  ASSERT_EQ(file->IndexCount(), 6);
  // A duplicate gets an underscore in front and a blank name becomes "Repaired_Index" with its
  // slot number. "navn " keeps its name, since the first holder has already given way. "Gab" moves
  // from slot 4 to 3, "Pris" from 5 to 4 and "Tal" from 6 to 5.
  const char* names[] = {"", "_Navn", "Repaired_Index2", "Gab", "Pris", "Tal", "navn "};
  for (int pos = 0; pos <= 6; ++pos)
    EXPECT_EQ(file->GetIndexDefinition(pos).IndexName.Str(), names[pos]);
  // The field after the gap has moved up, which leaves "Gab" with fields 1 and 2.
  EXPECT_EQ(file->GetIndexDefinition(3).KeyFields[1], 2);
  EXPECT_EQ(file->GetIndexDefinition(4).KeySize, 9);
  EXPECT_EQ(file->GetIndexDefinition(4).KeyFieldCount, 1);
  EXPECT_EQ(file->GetRootPageNumber(5), 99u);  // root pages are only reported
  EXPECT_EQ(file->GetIndexDefinition(TextIndexPos).KeySize, 68);
  EXPECT_EQ(file->GetIndexDefinition(TextIndexPos).KeyFields[0], 0);
  EXPECT_TRUE(file->IndexesAreDirty());
  EXPECT_TRUE(file->GetHeader().IsDirty);

  // Cleared by hand, because the page number would otherwise be reported again and the header
  // could not pass.
  file->SetRootPageNumber(5, 0);
  lines.clear();
  EXPECT_TRUE(file->RepairHeader(log, /*VerifyOnly=*/false));
  EXPECT_THAT(lines, testing::IsEmpty());
  EXPECT_NO_THROW(file->CheckHeader());
}

// Two stages of damage to the primary index. While it still has a field, that field is kept and
// just name and uniqueness are mended; without a field nothing is left to build on and the
// automatic index takes its place.
TEST_F(IndexFileCheckTest, RepairRestoresAPrimaryIndexWithoutFields) {
  auto file = WithDefinitions({});
  TMORVATIndexDefinition named = Index("Forkert", {2}, false);
  file->SetIndexDefinition(0, named);
  std::vector<std::string> lines;
  file->RepairHeader([&](const std::string& line) { lines.push_back(line); }, false);
  EXPECT_EQ(file->GetIndexDefinition(0).IndexName.Str(), "");
  EXPECT_TRUE(file->GetIndexDefinition(0).KeyUnique);
  EXPECT_EQ(file->GetIndexDefinition(0).KeyFields[0], 2);
  // A stored key size with the record ID tail no longer fits the unique key.
  EXPECT_THAT(lines, testing::ElementsAre("Invalid primary index definition, error fixed",
                                          "Invalid key size of 9 for index , error fixed"));

  // The count of 1 is left in place, so it is the zero field number that makes the list empty.
  named.KeyFields[0] = 0;
  file->SetIndexDefinition(0, named);
  lines.clear();
  file->RepairHeader([&](const std::string& line) { lines.push_back(line); }, false);
  EXPECT_TRUE(file->AutoPrimaryIndex());
  EXPECT_EQ(file->GetIndexDefinition(0), AutoPrimaryIndexDefinition);
}

// Writes an encrypted file, looks for its contents in the raw bytes, then reads it back through a
// second file object and compares.
TEST_F(IndexFileTest, EncryptedHeaderDefinitionsAndPagesRoundTrip) {
  table_.SetPassword("hemmelig");
  auto file = NewFile();
  // Set before CreateFile here and before OpenFile below, because the header itself is stored
  // encrypted and is the first thing read.
  file->SetEncrypted(true);
  file->CreateFile();
  file->AddPrimaryIndex(AutoPrimaryIndexDefinition);
  file->AddSecondaryIndex(Index("Navn", {1}, false, icFull));
  file->SetIndexDefinition(TextIndexPos, TextIndexDefinition);
  // Five letters and six zeros after the not-null byte make the 12 key bytes, followed by record
  // ID 3.
  const Bytes key = {1, 'B', 'o', 'd', 'i', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  {
    TMORVATBufferPin pin;
    file->GetBuffer(nullptr, 1, 1, false, ReadAheadNone, pin);
    auto& page = pin.As<TMORVATPage>();
    page.SetPageType(ptRootLeaf);
    std::int32_t at = 0;
    page.InsertKey(key.data(), at);
    page.SetRecordNumber(at, 5);
    page.UpdateKeyCompression(at, true, false);
  }
  file->FlushBuffers();
  file->WriteHeader(true);
  file->WriteIndexDefinitions(true);
  // Taken after the writes, as WriteHeader raises the update stamp; a snapshot from before would
  // differ from what is read back.
  const Snapshot written = Take(*file);
  file->CloseFile();

  const Bytes bytes = Read();
  std::array<std::uint8_t, IndexHeaderSize> plain;
  // Store gives the header as it would look unencrypted, for comparison with the first bytes of
  // the file.
  written.header.Store(plain);
  EXPECT_NE(Bytes(bytes.begin(), bytes.begin() + IndexHeaderSize),
            Bytes(plain.begin(), plain.end()));
  // "Bodil" stands for the pages and "Sys Text" for the definitions; neither may be found anywhere
  // in the file as plain text.
  for (const std::string text : {"Bodil", "Sys Text"})
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()), bytes.end())
        << text;

  // A new object has no cached pages or definitions, so what it returns comes from the disk and
  // went through decryption.
  file = NewFile();
  file->SetEncrypted(true);
  file->OpenFile();
  EXPECT_EQ(Take(*file), written);
  TMORVATBufferPin pin;
  file->GetBuffer(nullptr, 1, 1, false, ReadAheadNone, pin);
  auto& page = pin.As<TMORVATPage>();
  ASSERT_EQ(page.NumberOfKeys(), 1);
  EXPECT_EQ(Bytes(page.GetKey(1), page.GetKey(1) + key.size()), key);
  EXPECT_EQ(page.GetRecordNumber(1), 5u);
}

// A write that fails raises and leaves what it was to write dirty, so that
// the next write puts it on disk.
TEST_F(IndexFileTest, FailedWritesKeepTheirChanges) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  // Must come before Created, so that the file is opened through the factory that can inject
  // faults.
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  // Write calls are counted from the start, so the next one has the number of those made so far
  // plus one. The fault has to be set right before the call it is meant for.
  auto fail_next_write = [&](mtest::TFileFault Fault) {
    faults->FailCall(mtest::TFileCall::Write, faults->Count(mtest::TFileCall::Write) + 1, Fault);
  };
  auto file = Created({Index("Navn", {1})});
  file->AddSecondaryIndex(Index("Nummer", {2}));

  // Two kinds of failure, a full disk and a write that stops short, give the same error. The mark
  // must stay set in both cases, or the plain retry below, called with false, would have nothing
  // to write and index 2 would be lost.
  fail_next_write(mtest::TFileFault::DiskFull);
  EXPECT_THAT([&] { file->WriteIndexDefinitions(false); }, Raises(ErrWritingFile));
  EXPECT_TRUE(file->IndexesAreDirty());
  fail_next_write(mtest::TFileFault::Short);
  EXPECT_THAT([&] { file->WriteHeader(false); }, Raises(ErrWritingFile));
  EXPECT_TRUE(file->GetHeader().IsDirty);

  EXPECT_TRUE(file->WriteIndexDefinitions(false));
  EXPECT_TRUE(file->WriteHeader(false));
  file->CloseFile();
  // Reading the file again shows that the retry stored both parts: the count from the header and
  // the definition from its slot.
  file = Opened();
  EXPECT_EQ(file->IndexCount(), 2);
  EXPECT_EQ(file->GetIndexDefinition(2).IndexName.Str(), "Nummer");
}

// ClearHeader drops the pages and resets the header but keeps index count and definitions. A
// second file object on the same file must then notice the change through CheckForChanges.
TEST_F(IndexFileTest, ClearHeaderAndChangesByAnotherOpener) {
  Created({Index("Navn", {1})})->CloseFile();
  auto file = Opened();
  for (int i = 1; i <= 2; ++i) {
    TMORVATBufferPin pin;
    file->GetBuffer(nullptr, 1, i, false, ReadAheadNone, pin);
    pin.As<TMORVATPage>().SetPageType(ptLeaf);
  }
  file->SetRootPageNumber(1, 2);
  // Gives the header a root page and a free page, so that the reset below has values to clear.
  file->SetNextFreePageNumber(1);
  file->FlushBuffers();
  file->WriteHeader(true);
  EXPECT_EQ(Read().size(), 25088u + 2 * PageSize);

  auto other = Opened();
  // Opened after the last write, so there is nothing new for it to see yet.
  EXPECT_FALSE(other->CheckForChanges());

  // ClearHeader cuts pages 1 and 2 off the file, so their cached copies are dropped first; a later
  // flush could otherwise write them back.
  file->FreeBuffers();
  file->ClearHeader();
  EXPECT_EQ(Read().size(), 25088u);
  const TMORVATIndexHeader& header = file->GetHeader();
  EXPECT_EQ(header.UpdateStamp, 0);
  EXPECT_EQ(header.VersionNum, 6);
  EXPECT_EQ(header.NextEndingPage, 1u);
  EXPECT_EQ(header.NextFreePage, 0u);
  EXPECT_EQ(header.RootPages, TMORVATPageNumbers{});
  EXPECT_EQ(header.IndexCount, 1);
  // The reset header exists in memory alone until WriteHeader stores it, which also raises the
  // stamp from 0 to 1.
  EXPECT_TRUE(header.IsDirty);
  EXPECT_EQ(file->GetIndexDefinition(1).IndexName.Str(), "Navn");
  file->WriteHeader(false);
  EXPECT_EQ(file->GetHeader().UpdateStamp, 1);

  // The first call takes over the new header, so the second has nothing left to report.
  EXPECT_TRUE(other->CheckForChanges());
  EXPECT_EQ(other->GetHeader().NextEndingPage, 1u);
  EXPECT_FALSE(other->CheckForChanges());
}

// Leaves of "Navn" (non-unique, both compressions) on pages 1 and 2.
class IndexFilePageTest : public IndexFileTest {
 protected:
  void SetUp() override {
    IndexFileTest::SetUp();
    auto file = Created({Index("Navn", {1}, false, icFull)});
    for (std::uint8_t page_number = 1; page_number <= 2; ++page_number) {
      TMORVATBufferPin pin;
      file->GetBuffer(nullptr, 1, page_number, false, ReadAheadNone, pin);
      auto& page = pin.As<TMORVATPage>();
      page.SetPageType(ptLeaf);
      for (std::uint8_t i = 0; i < 3; ++i) {
        // Page 1 holds "Ba", "Bb", "Bc" and page 2 "Ca", "Cb", "Cc", with record IDs 0 to 2 in the
        // last byte. The first key packs into 2 + 7 + 4 = 13 bytes; the others share two bytes
        // with the key before and take 11 each, so a page comes to 35.
        Bytes key(16, 0);
        key[0] = 1;
        key[1] = 'A' + page_number;
        key[2] = 'a' + i;
        key[15] = i;
        // Starting from the current key count puts the new key behind the last one, which keeps
        // the keys in order.
        std::int32_t at = page.NumberOfKeys();
        page.InsertKey(key.data(), at);
        page.SetRecordNumber(at, 10u * page_number + i);
        page.UpdateKeyCompression(at, true, false);
      }
      // Indexed by page number, so element 0 stays unused. The tests compare these sizes with
      // those worked out on reading.
      sizes_[page_number] = page.CompressedSize();
    }
    file->FlushBuffers();
    file->WriteHeader(true);
  }

  // Pages count from 1 and follow the definitions directly, so page 2 starts at 25088 + 1024 =
  // 26112.
  std::size_t PageAt(int number) const { return 25088u + (number - 1) * PageSize; }

  std::array<std::int32_t, 3> sizes_{};
};

// Unpacking must restore each full key from the one before it and its counts. The nine trailing
// zeros are the 12 key bytes less the three in use; zeros in the record ID are not counted.
TEST_F(IndexFilePageTest, PagesComeBackFromTheFile) {
  auto file = Opened();
  for (int number = 1; number <= 2; ++number) {
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 1, number, false, ReadAheadNone, pin));
    auto& page = pin.As<TMORVATPage>();
    EXPECT_EQ(page.PageType(), ptLeaf);
    ASSERT_EQ(page.NumberOfKeys(), 3);
    EXPECT_EQ(page.CompressedSize(), sizes_[number]);
    EXPECT_EQ(page.PrefixCount(1), 0);
    EXPECT_EQ(page.PrefixCount(2), 2);  // the not-null byte and the first letter
    EXPECT_EQ(page.TrailingCount(3), 9);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(page.GetKey(i + 1)[2], 'a' + i);
      EXPECT_EQ(page.GetRecordNumber(i + 1), 10u * number + i);
    }
  }
}

// A damaged page raises 8965 each time it is asked for and is never cached;
// the other pages stay readable.
TEST_F(IndexFilePageTest, DamagedPagesRaiseAndAreNotCached) {
  struct Case {
    const char* name;
    std::size_t offset;
    Bytes bytes;
  };
  // The offsets are relative to the page. A count of 0x40 reads 61 entries from the zeros behind
  // the three real keys; each is taken as unpacked, 2 + 16 + 4 = 22 bytes, and 35 + 61 * 22 passes
  // the 1011 of the body. The last case sets the first key's trailing count to 13, one more than
  // its 12 key bytes.
  const Case cases[] = {
      {"a page type above 4", 0, {5}},
      {"more keys than the page holds", 1, {0xFF, 0x00}},
      {"keys running past the page", 1, {0x40, 0x00}},
      {"a trailing count into the record ID", 13 + 1, {13}},
  };
  const Bytes sound = Read();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the undamaged file first, so that the damage of one case does not carry over into
    // the next.
    Write(sound);
    Patch(PageAt(2) + c.offset, c.bytes);
    auto file = Opened();
    // The second attempt shows that the page is read and refused again rather than served from the
    // cache. The pin must come back empty both times.
    for (int attempt = 0; attempt < 2; ++attempt) {
      TMORVATBufferPin pin;
      EXPECT_THAT([&] { file->GetBuffer(nullptr, 1, 2, false, ReadAheadNone, pin); },
                  Raises(ErrIndexPagesCorrupt));
      EXPECT_FALSE(pin);
    }
    EXPECT_EQ(Engine().LastErrorMessage(), "block 2");
    TMORVATBufferPin pin;
    ASSERT_TRUE(file->GetBuffer(nullptr, 1, 1, false, ReadAheadNone, pin));
    EXPECT_EQ(pin.As<TMORVATPage>().NumberOfKeys(), 3);
    EXPECT_THAT(file->CachedBlocks(), testing::ElementsAre(1));
  }
}

// A compressed leaf's size comes from its keys, not from the header: a size
// stored too small would keep an overflowing page from being split.
TEST_F(IndexFilePageTest, AStaleCompressedSizeIsRecomputed) {
  // Offset 11 of the page header holds the packed size; 1 is far below the real 35 bytes.
  Patch(PageAt(1) + 11, {1, 0});
  auto file = Opened();
  TMORVATBufferPin pin;
  file->GetBuffer(nullptr, 1, 1, false, ReadAheadNone, pin);
  auto& page = pin.As<TMORVATPage>();
  EXPECT_EQ(page.CompressedSize(), sizes_[1]);
  // Filling the page: it overflows when its keys no longer fit its body.
  std::int32_t at = page.NumberOfKeys();
  std::uint32_t n = 0;
  while (!page.PageDataOverflowed()) {
    Bytes key(16, 0xEE);
    // A counter with its high byte first keeps the keys ascending. Neighbours share seven bytes
    // while it is below 256 and do not end in zeros, so a key adds 2 + 9 + 4 = 15 bytes and the
    // page overflows within a few dozen inserts.
    StoreBE<std::uint32_t>(key.data() + 4, ++n);
    page.InsertKey(key.data(), at);
    page.UpdateKeyCompression(at, true, false);
  }
  EXPECT_GT(page.CompressedSize(), 1011);
  // The running size kept by UpdateKeyCompression has to equal a count from scratch, done on a
  // copy so that the page itself is not touched.
  EXPECT_EQ(page.CompressedSize(), [&] {
    TMORVATPage copy(*file);
    copy.Copy(page);
    copy.CalcCompressedSize();
    return copy.CompressedSize();
  }());
  // Written as it is, it would pass its block: the write refuses.
  pin.Release();
  EXPECT_THAT([&] { file->FlushBuffers(); }, testing::Throws<EMORVATEngineError>());
}

// Appending a key after a page's last one (AppendKey) leaves the page as
// the general steps do: an insert after the last key, its number and
// lower-key count, its compression counts, and, when the page then overflows,
// the undo of it all. Compared after every key (the answer, header, packed
// size, dirty flag, slots) and at the end as written blocks, for every
// compression with unique and non-unique keys, small keys and keys longer
// than the counts reach, leaves and internal pages with and without key
// statistics; keys in ascending and descending runs with duplicates and
// keys sharing prefixes and zeros at random. A page compares key bytes
// only, so a descending or case-insensitive key field is no other case. Each
// page is filled past the first key that does not fit, so that keys after a
// refused one are appended too. Appending keys in batches (AppendKeys)
// leaves the page as appending them one at a time up to the first refused.
TEST_F(IndexFileTest, AppendKeyMatchesTheGeneralInsert) {
  std::vector<TMORVATIndexDefinition> definitions;
  for (const TIndexCompression compression : {icNone, icDuplicate, icTrailing, icFull}) {
    for (const bool unique : {true, false}) {
      for (const std::int16_t field : {1, 6}) {  // Navn (12 key bytes), Stor (401)
        const std::string name = "I" + std::to_string(definitions.size());
        definitions.push_back(Index(name.c_str(), {field}, unique, compression));
      }
    }
  }
  for (const TIndexCompression compression : {icNone, icFull}) {
    for (const bool unique : {true, false}) {
      const std::string name = "I" + std::to_string(definitions.size());
      TMORVATIndexDefinition definition = Index(name.c_str(), {1}, unique, compression);
      // Set after Index has built the definition, since the helper has no parameter for it; the
      // key size does not change.
      definition.NoKeyStatistics = true;
      definitions.push_back(definition);
    }
  }
  auto file = Created(definitions);

  // The general steps, as a tree appended keys before AppendKey.
  const auto append_by_insert = [](TMORVATPage& Page, const std::uint8_t* Key,
                                   std::uint32_t Number, std::uint32_t Count) {
    // InsertKey moves pos from the last key to the new one, so the calls below address the new
    // slot.
    std::int32_t pos = Page.NumberOfKeys();
    Page.InsertKey(Key, pos);
    Page.SetRecordNumber(pos, Number);
    if (IsInternalPage(Page.PageType())) Page.SetLowerKeyCount(pos, Count);
    Page.UpdateKeyCompression(pos, /*Inserted=*/true, /*CountsOnly=*/false);
    if (!Page.PageDataOverflowed()) return true;
    // The undo goes backwards: the packed size and counts are taken back while the key is still in
    // its slot, then the key is deleted.
    Page.UpdateKeyCompression(pos, /*Inserted=*/false, /*CountsOnly=*/false);
    Page.DeleteKey(pos);
    return false;
  };
  // The keys of a sequence, KeySize bytes each.
  std::mt19937 random(47);
  // Batch sizes come from a generator of their own, so they do not disturb the key sequence. The
  // fixed seeds make a failure repeatable.
  std::mt19937 batches(53);
  const auto keys_of = [&](int Kind, std::size_t KeySize, bool Unique) {
    std::vector<Bytes> keys;
    Bytes key(KeySize, 0);
    for (std::uint32_t i = 0; i < 400; ++i) {
      if (Kind == 2) {
        // Random: a prefix of the key before kept (all of it: a duplicate),
        // the rest random with a run of zeros at its end.
        const std::size_t kept = random() % 3 == 0 ? KeySize : random() % (KeySize + 1);
        const std::size_t zeros = random() % 2 == 0 ? random() % (KeySize + 1) : 0;
        // Just four different byte values are used, so that neighbouring keys often agree by
        // chance as well.
        for (std::size_t b = kept; b < KeySize; ++b)
          key[b] = b + zeros >= KeySize ? 0 : static_cast<std::uint8_t>(random() % 4);
      } else {
        // Runs of three equal keys, counting up (or down): the counter in
        // the middle of the key, zeros after it.
        std::fill(key.begin(), key.end(), 0);
        key[0] = 1;
        // Key numbers 0, 1 and 2 share one value, 3 to 5 the next. Counting down ends at 1000 -
        // 133 = 867, so the unsigned value does not wrap.
        const std::uint32_t value = Kind == 0 ? i / 3 : 1000 - i / 3;
        StoreBE<std::uint32_t>(key.data() + std::min<std::size_t>(3, KeySize - 4), value);
      }
      // Gives each non-unique key its own record ID in the last four bytes. Runs of unique keys
      // stay fully equal, which tests duplicates that share their whole length.
      if (!Unique && Kind != 2) StoreBE<std::uint32_t>(key.data() + KeySize - 4, i + 1);
      keys.push_back(key);
    }
    return keys;
  };

  std::vector<std::pair<std::int32_t, std::int32_t>> built;  // the two ways' page numbers
  for (std::int32_t pos = 1; pos <= static_cast<std::int32_t>(definitions.size()); ++pos) {
    const TMORVATIndexDefinition& definition = definitions[static_cast<std::size_t>(pos - 1)];
    for (const std::uint8_t type : {ptLeaf, ptRootLeaf, ptInternal, ptRoot}) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(testing::Message()
                     << "index " << pos << " compression " << int{definition.KeyCompressionType}
                     << " unique " << definition.KeyUnique << " key size " << definition.KeySize
                     << " statistics " << !definition.NoKeyStatistics << " page type "
                     << int{type} << " keys " << kind);
        const std::vector<Bytes> keys = keys_of(kind, definition.KeySize, definition.KeyUnique);
        const auto fresh = [&](TMORVATBufferPin& Pin) -> TMORVATPage& {
          // One more than the blocks in use is the first page past the end, so each call adds a
          // new page to the file.
          const std::int32_t number = file->IOBlocksUsed() + 1;
          EXPECT_TRUE(file->GetBuffer(nullptr, pos, number, false, ReadAheadNone, Pin));
          auto& page = Pin.As<TMORVATPage>();
          page.SetPageType(type);
          return page;
        };
        TMORVATBufferPin fast_pin;
        TMORVATBufferPin general_pin;
        TMORVATBufferPin batched_pin;
        TMORVATPage& fast = fresh(fast_pin);
        TMORVATPage& general = fresh(general_pin);
        // A third page takes the same keys by AppendKeys, in batches of 1
        // to 9: each batch as far as the one-at-a-time pages take it, up to
        // the first key refused.
        TMORVATPage& batched = fresh(batched_pin);
        built.emplace_back(fast.Number(), general.Number());
        int refused = 0;
        const auto same_page = [](TMORVATPage& A, TMORVATPage& B) {
          EXPECT_EQ(A.NumberOfKeys(), B.NumberOfKeys());
          EXPECT_EQ(A.CompressedSize(), B.CompressedSize());
          EXPECT_EQ(A.IsDirty(), B.IsDirty());
          EXPECT_EQ(A.Size(), B.Size());
          EXPECT_EQ(Bytes(A.Buffer(), A.Buffer() + A.Size()),
                    Bytes(B.Buffer(), B.Buffer() + B.Size()));
        };
        // i is moved on by the inner loop alone. Stopping at 20 refusals keeps a page going past
        // the first key that does not fit, as a later, better packed one may still go in.
        for (std::size_t i = 0; i < keys.size() && refused < 20;) {
          const std::size_t size = std::min<std::size_t>(1 + batches() % 9, keys.size() - i);
          // The entries point into keys, which outlives the batch. Record numbers and counts
          // follow from the key's position, so the single appends below arrive at the same ones.
          std::vector<TMORVATPage::TAppendedKey> batch;
          for (std::size_t j = i; j < i + size; ++j)
            batch.push_back({keys[j].data(), static_cast<std::uint32_t>(1000 + j),
                             static_cast<std::uint32_t>(j * 7 + 1)});
          const std::size_t took = batched.AppendKeys(batch);
          // AppendKeys stops at the first refused key. If a batch of five took three, the fourth
          // must be refused here too; i then moves past it and the fifth key starts the next
          // batch.
          for (const std::size_t first = i; i < first + size;) {
            const auto number = static_cast<std::uint32_t>(1000 + i);
            const auto count = static_cast<std::uint32_t>(i * 7 + 1);
            const bool appended = fast.AppendKey(keys[i].data(), number, count);
            ASSERT_EQ(appended, append_by_insert(general, keys[i].data(), number, count)) << i;
            ASSERT_EQ(appended, i < first + took) << i;
            ASSERT_EQ(fast.NumberOfKeys(), general.NumberOfKeys()) << i;
            ASSERT_EQ(fast.CompressedSize(), general.CompressedSize()) << i;
            ASSERT_EQ(fast.IsDirty(), general.IsDirty()) << i;
            ASSERT_EQ(fast.Size(), general.Size()) << i;
            ASSERT_EQ(Bytes(fast.Buffer(), fast.Buffer() + fast.Size()),
                      Bytes(general.Buffer(), general.Buffer() + general.Size()))
                << i;
            ++i;
            if (!appended) {
              ++refused;
              break;
            }
          }
          SCOPED_TRACE(testing::Message() << "batch ending before key " << i);
          same_page(batched, fast);
          // Ends the test at the first page that differs, since the pages after it would repeat
          // the same failure many times over.
          if (HasFailure()) return;
        }
        // Makes sure that the page was filled far enough for the undo to run; without a refusal
        // the comparison would say nothing about it.
        EXPECT_GT(refused, 0);
        EXPECT_GT(fast.NumberOfKeys(), 0);
      }
    }
  }
  file->FlushBuffers();
  const Bytes bytes = Read();
  const auto image = [&](std::int32_t Number) {
    const auto at = bytes.begin() + 25088 + static_cast<std::ptrdiff_t>(Number - 1) * PageSize;
    return Bytes(at, at + PageSize);
  };
  // The pages were compared in memory above; this compares what was packed and written, where a
  // wrong prefix or trailing count would show.
  for (const auto& [fast, general] : built)
    EXPECT_EQ(image(fast), image(general)) << "pages " << fast << " and " << general;
}

TEST_F(IndexFileTest, PageSlots) {
  auto file = Created({Index("Nummer", {2}, true)});  // 5-byte keys
  TMORVATPage page(*file);
  // Takes the key size and uniqueness from the index in slot 1. The page belongs to no block of
  // the file, as nothing is read or written here.
  page.Initialize(1);
  EXPECT_EQ(page.KeySize(), 5);
  EXPECT_TRUE(page.KeyUnique());
  page.SetPageType(ptInternal);
  // An entry on an internal page takes the 5 key bytes, a 4-byte number and a 4-byte lower-key
  // count, 13 in all, so 77 fit.
  EXPECT_EQ(page.MaximumKeys(), 1011 / 13);
  const Bytes keys[] = {{1, 0, 0, 0, 2}, {1, 0, 0, 0, 1}, {1, 0, 0, 0, 3}};
  std::int32_t at = 0;
  page.InsertKey(keys[0].data(), at);
  EXPECT_EQ(at, 1);
  // The slots are passed as "insert after": 0 puts the key in front and moves the earlier one to
  // slot 2, while 2 appends behind both.
  at = 0;
  page.InsertKey(keys[1].data(), at);  // in front
  EXPECT_EQ(at, 1);
  at = 2;
  page.InsertKey(keys[2].data(), at);
  EXPECT_EQ(at, 3);
  for (int i = 1; i <= 3; ++i) {
    page.SetRecordNumber(i, 100 + i);
    page.SetLowerKeyCount(i, 10 * i);
  }
  EXPECT_EQ(Bytes(page.GetKey(1), page.GetKey(1) + 5), keys[1]);
  EXPECT_EQ(Bytes(page.GetKey(2), page.GetKey(2) + 5), keys[0]);
  // The lower-key counts 10, 20 and 30 add up to 60.
  EXPECT_EQ(page.TotalLowerKeyCount(), 60u);
  EXPECT_EQ(page.GetPageKeyCount(3), 30u);
  page.IncLowerKeyCount(2);
  EXPECT_EQ(page.GetLowerKeyCount(2), 21u);
  EXPECT_THAT([&] { page.GetKey(4); }, Raises(ErrIndexPagesCorrupt));

  // Deleting the last key leaves the variable on the new last one, 2. Deleting slot 1 keeps it at
  // 1 while a key remains there, and at 0 the page is empty.
  at = 3;
  page.DeleteKey(at);
  EXPECT_EQ(at, 2);
  EXPECT_EQ(page.GetRecordNumber(2), 102u);
  at = 1;
  page.DeleteKey(at);
  page.DeleteKey(at);
  EXPECT_EQ(at, 0);
  // Asking for a record number past the last key gives 0 here, whereas GetKey raised for slot 4
  // above.
  EXPECT_EQ(page.GetRecordNumber(1), 0u);

  // On a leaf every key counts one; counts are not kept.
  page.SetPageType(ptLeaf);
  page.SetNumberOfKeys(2);
  page.SetLowerKeyCount(1, 7);
  EXPECT_EQ(page.GetLowerKeyCount(1), 1u);
  EXPECT_EQ(page.TotalLowerKeyCount(), 2u);
  EXPECT_EQ(page.GetPageKeyCount(2), 1u);
  // Leaf entries have no lower-key count and take 9 bytes, so 112 fit in 1008 bytes. One more
  // makes 1017, past the body of 1011, and the page counts as overflowed.
  EXPECT_EQ(page.MaximumKeys(), 1011 / 9);
  EXPECT_FALSE(page.PageDataOverflowed());
  page.SetNumberOfKeys(static_cast<std::uint16_t>(1011 / 9 + 1));
  EXPECT_TRUE(page.PageDataOverflowed());

  // The positions without an index have no key parameters.
  page.Initialize(255);
  EXPECT_EQ(page.KeySize(), 0);
  EXPECT_EQ(page.NumberOfKeys(), 0);
}

}  // namespace
}  // namespace morvat::index_file_test
