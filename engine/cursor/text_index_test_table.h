#pragma once

// Test fixture of the full-text index: the table "Noter" of a string Titel,
// an integer Nr and a memo Note, whose full-text index holds Titel and Note,
// opened by an exclusive cursor with a full-text unit over it. Records are
// written into their slots through the table manager and their primary keys
// through the tree, as a post does before it calls the full-text upkeep; memo
// texts come from a stand-in for the cursor's BLOB buffers.
//
//   const TBytes record = Record("the quick fox", 7);
//   Text->InsertTextIndexWords(record.data(), Store(record));
//   EXPECT_EQ(TextKeys(), (TKeys{"1 FOX 7 @1", "1 QUICK 7 @1"}));

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/index_definition.h"
#include "engine/base/key_encoding.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_database.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_layout.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/data_file.h"
#include "engine/storage/index_page.h"

namespace mtest {

using TBytes = std::vector<std::uint8_t>;
// Full-text keys as "field WORD id @record".
using TKeys = std::vector<std::string>;

// The cursor's BLOB buffers as the full-text upkeep sees them: the changed
// memos of the edit being posted, per field number, and the stored memo
// texts, per record ID.
class TFakeMemos : public morvat::TMORVATTextIndexMemoSource {
 public:
  void ForEachChangedMemo(const morvat::TMORVATFieldDefinition& Field,
                          const TChangedMemoEvent& Visit) override {
    for (const auto& [previous, current] : Changed[Field.FieldNum])
      Visit(previous, current);
  }
  std::string ReadStoredMemo(const morvat::TMORVATFieldDefinition&,
                             const std::uint8_t* Record) override {
    return Stored[morvat::GetRecordID(Record)];
  }

  std::map<std::int16_t, std::vector<std::pair<std::string, std::string>>> Changed;
  std::map<std::int32_t, std::string> Stored;
};

class TextIndexTest : public CursorTest {
 protected:
  static constexpr std::int16_t TitelField = 1;
  static constexpr std::int16_t NrField = 2;
  static constexpr std::int16_t NoteField = 3;

  void SetUp() override {
    CursorTest::SetUp();
    MakeFieldTable("Noter",
                   {FieldDef("Titel", morvat::dtString, 40), FieldDef("Nr", morvat::dtInteger),
                    FieldDef("Note", morvat::dtBlob, 0, morvat::sbMemo)});
    SetTextFields({TitelField, NoteField});
    OpenText();
  }
  void TearDown() override {
    CloseText();
    CursorTest::TearDown();
  }

  // The full-text index of the closed table holds the fields.
  void SetTextFields(std::initializer_list<std::int16_t> Fields) {
    morvat::TMORVATTableManager* table = Db().OpenTable("Noter", "", {});
    table->ReadUnlockTable();
    table->WriteLockTable();
    morvat::TMORVATIndexDefinition text = morvat::TextIndexDefinition;
    for (const std::int16_t field : Fields)
      text.KeyFields[text.KeyFieldCount++] = field;
    table->IndexFile().SetIndexDefinition(morvat::TextIndexPos, text);
    table->FlushBuffers();
    table->WriteUnlockTable();
    Db().CloseTable(table, {});
  }

  void OpenText(bool Exclusive = true) {
    Cursor = &Open("Noter", [&](morvat::TMORVATCursor& C) { C.SetExclusive(Exclusive); });
    Text = NewText();
    PrimaryKeys.LoadKeyDefinition(morvat::PrimaryIndexPos,
                                  Table().IndexFile().GetIndexDefinition(morvat::PrimaryIndexPos),
                                  Cursor->Layout());
    Primary = std::make_unique<morvat::TMORVATIndexTree>(Table().IndexFile(), PrimaryKeys);
    TextKeyDefinition.LoadKeyDefinition(
        morvat::TextIndexPos, Table().IndexFile().GetIndexDefinition(morvat::TextIndexPos),
        Cursor->Layout());
  }
  // Writes the table's changes and closes the cursor.
  void CloseText() {
    if (Cursor == nullptr) return;
    Text.reset();
    Primary.reset();
    Cursor->CloseCursor(false);
    delete Cursor;
    Cursor = nullptr;
  }
  void Reopen() {
    CloseText();
    OpenText();
  }
  // Another full-text unit on the cursor, with the rules still to be read.
  std::unique_ptr<morvat::TMORVATTextIndex> NewText() {
    return std::make_unique<morvat::TMORVATTextIndex>(Table(), Cursor->Layout(), Cursor, &Memos);
  }

  morvat::TMORVATTableManager& Table() const { return *Cursor->TableManager(); }
  std::string IndexFileName() const { return Table().IndexFile().FileName(); }
  std::size_t PageBodySize() const {
    return static_cast<std::size_t>(Table().IndexFile().BufferSize());
  }
  // The byte where page n of the index file begins.
  std::size_t PageOffset(std::uint32_t Page) const {
    return static_cast<std::size_t>(
        Table().IndexFile().BlockPosition(static_cast<std::int32_t>(Page)));
  }
  std::uint32_t FirstRulePage() const {
    return Table().IndexFile().GetDataRootPageNumber(morvat::TextIndexPos);
  }

  // A record buffer with the title (blank when null) and the record ID.
  TBytes Record(const char* Title, std::int32_t ID) const {
    TBytes record(static_cast<std::size_t>(Cursor->RecordSize()));
    Cursor->ClearRecord(record.data());
    if (Title != nullptr) Cursor->PutField(TitelField, record.data(), Title);
    morvat::PutRecordID(record.data(), ID);
    return record;
  }

  // Stores the record in the next slot with its primary key; its number.
  std::int32_t Store(const TBytes& Record) {
    const std::int32_t number = Table().DataFile().IOBlocksUsed() + 1;
    WriteSlot(number, Record);
    Table().DataFile().IncRecordCount();
    std::vector<std::uint8_t> key(PrimaryKeys.KeySize());
    PrimaryKeys.GetKeyValues(Record.data(), key.data());
    Primary->AddKey(key.data(), static_cast<std::uint32_t>(number));
    return number;
  }
  void WriteSlot(std::int32_t Number, const TBytes& Record) {
    morvat::TMORVATBufferPin pin;
    ASSERT_TRUE(Table().GetRecord(nullptr, Number, false, morvat::ReadAheadNone, pin));
    std::memcpy(pin->Buffer(), Record.data(),
                static_cast<std::size_t>(Cursor->PhysicalRecordSize()));
    pin->SetIsDirty(true);
  }
  // Frees the record's slot and takes out its primary key.
  void Free(std::int32_t Number, const TBytes& Record) {
    std::vector<std::uint8_t> key(PrimaryKeys.KeySize());
    PrimaryKeys.GetKeyValues(Record.data(), key.data());
    Primary->RemoveKey(key.data());
    TBytes deleted = Record;
    morvat::PutRecordStatus(deleted.data(), morvat::RecordStatusDeleted);
    WriteSlot(Number, deleted);
    Table().DataFile().SetRecordCount(Table().DataFile().RecordCount() - 1);
  }

  // A full-text key as the upkeep builds it.
  TBytes TextKey(std::int16_t Field, std::string_view Word, std::int32_t ID) const {
    TBytes key(morvat::TextKeySize);
    morvat::BuildTextKey(static_cast<std::uint16_t>(Field), Word, ID, 0, key.data());
    return key;
  }
  // Adds or takes out a full-text key behind the upkeep's back.
  void AddTextKey(std::int16_t Field, std::string_view Word, std::int32_t ID, std::int32_t Number) {
    morvat::TMORVATIndexTree tree(Table().IndexFile(), TextKeyDefinition);
    tree.AddKey(TextKey(Field, Word, ID).data(), static_cast<std::uint32_t>(Number));
  }
  void RemoveTextKey(std::int16_t Field, std::string_view Word, std::int32_t ID) {
    morvat::TMORVATIndexTree tree(Table().IndexFile(), TextKeyDefinition);
    tree.RemoveKey(TextKey(Field, Word, ID).data());
  }

  // Every key of the full-text index in key order.
  TKeys TextKeys() {
    morvat::TMORVATIndexTree tree(Table().IndexFile(), TextKeyDefinition);
    TKeys keys;
    // Every key is visible (the count only has to be above 0).
    tree.ClearRange(INT32_MAX);
    tree.SetToBeginOfRange();
    if (tree.IsBOF() && tree.IsEOF()) return keys;
    do {
      const std::uint8_t* key = tree.GetCurrentKey();
      const auto field = morvat::LoadBE<std::uint16_t>(key + morvat::TextKeyFieldOffset);
      const std::string word(reinterpret_cast<const char*>(key + morvat::TextKeyWordOffset));
      // The record ID tail is big-endian with its top bit inverted.
      const auto id = static_cast<std::int32_t>(
          morvat::LoadBE<std::uint32_t>(key + morvat::TextKeyTailOffset) ^ 0x80000000u);
      keys.push_back(std::to_string(field) + " " + word + " " + std::to_string(id) + " @" +
                     std::to_string(tree.CurrentRecordNumber()));
      tree.MoveBy(1);
    } while (!tree.IsEOF());
    return keys;
  }

  TFakeMemos Memos;
  morvat::TMORVATCursor* Cursor = nullptr;
  std::unique_ptr<morvat::TMORVATTextIndex> Text;

 private:
  morvat::TMORVATKeyBuilder PrimaryKeys;
  std::unique_ptr<morvat::TMORVATIndexTree> Primary;
  morvat::TMORVATKeyBuilder TextKeyDefinition;
};

}  // namespace mtest
