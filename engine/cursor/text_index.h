#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/locale_compare.h"
#include "engine/base/text_helpers.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/text_search_bitmap.h"

namespace morvat {

class TMORVATCursorServices;
class TMORVATRecordLayout;
class TMORVATSparseBitmap;
class TMORVATTableManager;

// Builds the full-text key of a word (key_builder.h gives the layout) into
// Key, TextKeySize bytes: the word upper-cased under the locale, at most 60
// characters of it (more are cut), zero-padded.
void BuildTextKey(std::uint16_t FieldNum, std::string_view Word, std::int32_t RecordID,
                  std::uint32_t LocaleID, std::uint8_t* Key);

// The memo text that the full-text upkeep indexes, which the cursor's BLOB
// buffers hold (the upkeep itself knows nothing of BLOB buffers). The cursor
// implements it over its open BLOB buffers and the table's BLOB file.
class TMORVATTextIndexMemoSource {
 public:
  using TChangedMemoEvent =
      std::function<void(std::string_view PreviousText, std::string_view CurrentText)>;

  virtual ~TMORVATTextIndexMemoSource();

  // Calls Visit for every open BLOB buffer of the cursor that belongs to the
  // memo field (the buffer's field number, or for a result set its origin
  // field number, is the field's) and that the edit being posted changed:
  // with the memo's text before the edit and now.
  virtual void ForEachChangedMemo(const TMORVATFieldDefinition& Field,
                                  const TChangedMemoEvent& Visit) = 0;
  // The text the record's memo field holds in the table's BLOB file; empty
  // when the field is blank.
  virtual std::string ReadStoredMemo(const TMORVATFieldDefinition& Field,
                                     const std::uint8_t* Record) = 0;
};

// A table's full-text index: the words of its text fields (string fields and
// memos) in the index at TextIndexPos, one key per word, field and record;
// the table's word rules (stop words, which are never indexed, and the
// characters that end words and that are kept in them), stored in a chain of
// raw pages of the index file; the upkeep of the words when records are
// inserted, updated and deleted, and when the index is filled again; and the
// text search of TEXTSEARCH and TEXTOCCURS, record by record and through the
// index.
//
// Words. A field's text first goes through the engine manager's text-index
// filter (field values only, never a search text), then is split into
// distinct words by the engine manager's BuildWordList with the table's
// character sets, whose token filter sees every word, search words too. A
// word is at most 60 characters.
//
// Rule pages. The first page is the index header's data-root page of the
// full-text position (none: the engine's default rules), further pages follow
// through RightNumber. Each page's body (the page size less its 13-byte header)
// holds one stream of 32-bit little-endian integers and bytes:
//
//   stop-word count n | n x (length L, L bytes) | 32, space set | 32, include set
//
// An integer or a byte block that does not fit into what is left of a page
// starts at offset 0 of the next page.
//
// The unit belongs to an open cursor and keeps its own key builder and tree
// over the full-text index, so that the cursor's active index never changes
// for it. Reads run under the cursor's change detection (a read that finds
// the table changed starts over); every change runs under the table write
// lock that the caller holds, and the caller flushes. Used by one thread at a
// time, as its cursor is.
class TMORVATTextIndex : public TMORVATTextSearchBitmapBuilder {
 public:
  // The table, the cursor's record layout (its physical fields find the text
  // fields) and the cursor that reads (passed to the block cache; may be
  // null) must outlive the unit. Memos may be null when no memo is indexed.
  TMORVATTextIndex(TMORVATTableManager& Table, const TMORVATRecordLayout& Layout,
                   TMORVATCursorServices* Cursor, TMORVATTextIndexMemoSource* Memos);
  ~TMORVATTextIndex() override;
  TMORVATTextIndex(const TMORVATTextIndex&) = delete;
  TMORVATTextIndex& operator=(const TMORVATTextIndex&) = delete;

  // ---- Word rules

  // Reads the rules once (ReadTextIndexParams) and keeps them.
  void GetTextIndexParams();
  const TMORVATLocaleStringList& TextStopWords();
  TMORVATCharSet TextSpaceChars();
  TMORVATCharSet TextIncludeChars();
  // Takes new rules (null stop words: none) and marks them to be written;
  // true when they differ from the rules in effect. The words already in the
  // index follow the old rules: the caller then calls RebuildTextIndex.
  bool SetTextIndexParams(const TMORVATLocaleStringList* StopWords,
                          const TMORVATCharSet& SpaceChars, const TMORVATCharSet& IncludeChars);
  // The rules of a table just made, marked to be written: nothing is read
  // first, as nothing is stored yet to compare them with.
  void TakeNewTextIndexParams(const TMORVATLocaleStringList* StopWords,
                              const TMORVATCharSet& SpaceChars, const TMORVATCharSet& IncludeChars);
  bool TextParamsRead() const { return FTextParamsRead; }
  bool TextParamsDirty() const { return FTextParamsDirty; }
  // The rules are to be written again at the close (the index file was
  // emptied under them).
  void MarkTextParamsDirty() { FTextParamsDirty = true; }
  // The next use reads the rules again (another cursor may have changed
  // them); rules not yet written stay.
  void ForgetTextIndexParams();
  // The next use reads the stored rules again, rules not yet written
  // dropped (taking them failed).
  void DiscardTextIndexParams() {
    FTextParamsDirty = false;
    FTextParamsRead = false;
  }
  // Reads the rules from the rule pages, or takes the engine's defaults when
  // there are none. Damaged pages raise 8965: a page of another type, a
  // negative count or length, a length above the page body, more stop words
  // than the bytes left in the file can hold, a chain that ends early or runs
  // through more pages than the file has.
  void ReadTextIndexParams();
  // Nothing unless the rules are marked to be written. Writes them over the
  // chain, taking pages from the free chain (the first one becomes the
  // data-root page) where the chain ends; pages of a longer earlier chain
  // after the last one written stay linked. Under the write lock.
  void WriteTextIndexParams();

  // ---- Words of a text

  // The distinct words of Text under the table's rules, in WordList's order
  // (the table's locale): with Occurrences each entry's object is its count,
  // else the position of its first character; with PartialWords a trailing
  // "*" stays part of a word. The text is not filtered.
  void BuildTextWordList(std::string_view FieldName, std::string_view Text,
                         TMORVATLocaleStringList& WordList, bool Occurrences, bool PartialWords);
  // Whether the field (a physical field number) is one of the index's fields.
  bool FieldHasTextIndex(std::int32_t FieldNum) const;

  // ---- Upkeep for record edits (under the write lock). Record buffers hold
  // the stored record at the front; RecordNumber is the record's slot.

  // After an insert: the words of the record's string fields and of the
  // memos its edit changed, with the record's ID.
  void InsertTextIndexWords(const std::uint8_t* Record, std::int32_t RecordNumber);
  // After an update, OldRecord the record as it was: the words that left a
  // field lose their keys (built with OldRecord's ID), the words that came
  // get keys with Record's ID; words in both stay when the ID is the same.
  // When the ID changed, every word moves to the new ID, memos that the
  // edit left alone too. True when a key changed. An old word whose key is
  // missing raises 8965.
  bool UpdateTextIndexWords(const std::uint8_t* Record, const std::uint8_t* OldRecord,
                            std::int32_t RecordNumber);
  // Before a delete: every key of the record's words, stop words too, that
  // is there. A memo's words are those of its changed buffer's previous text,
  // else of the stored memo.
  void DeleteTextIndexWords(const std::uint8_t* Record);

  // ---- Filling and checking (index builds, repair, rule changes)

  // The words of the record's string fields and stored memos.
  void AddStoredTextIndexWords(const std::uint8_t* Record, std::int32_t RecordNumber);
  // Whether every word of the record's fields that is not a stop word has its
  // key with the record number.
  bool CheckTextIndexWords(const std::uint8_t* Record, std::int32_t RecordNumber);
  // Drops every key of the index and adds the words of every live record
  // under the rules in effect, then writes the rules: what a change of the
  // rules needs. Under the write lock.
  void RebuildTextIndex();

  // ---- Text search

  // TEXTSEARCH of one value: every search word that is not a stop word is
  // among the value's words; a word ending in "*" matches any value word it
  // begins. True for a search of stop words only.
  bool TextSearch(std::uint16_t FieldNum, std::string_view FieldName, std::string_view SearchWords,
                  std::string_view Value);
  // TEXTOCCURS of one value: the summed occurrences of the search words in
  // the value (of every value word a "*" word begins).
  std::int32_t TextOccurs(std::uint16_t FieldNum, std::string_view FieldName,
                          std::string_view SearchWords, std::string_view Value);
  // The records whose field FieldNum (the number its keys carry) holds all
  // search words, from the index: each word's keys (a "*" word's prefix
  // range) scanned, the sets ANDed. A search of stop words only, or without
  // words, gives every live record, as TextSearch does record by record.
  // Bitmap keeps its bit count; its bits are replaced.
  void BuildTextSearchBitmap(TMORVATSparseBitmap& Bitmap, std::uint16_t FieldNum,
                             std::string_view SearchText, std::string_view FieldName) override;

 private:
  // A field of the index: its physical definition and the number its keys
  // carry.
  struct TTextField {
    const TMORVATFieldDefinition* Field;
    std::uint16_t KeyNumber;
    bool Memo;
  };
  class TPageChain;

  std::vector<TTextField> TextFields() const;
  std::uint32_t LocaleID() const;
  const std::string& TableName() const;
  TMORVATIndexTree& Tree();
  bool IsStopWord(const std::string& Word);
  // The words of a field's value after the engine's text-index filter.
  void ValueWords(std::string_view FieldName, std::string_view Text, TMORVATLocaleStringList& Words,
                  bool Occurrences);
  void FieldWords(const TTextField& Field, std::string_view Text, TMORVATLocaleStringList& Words);
  // The text of a string field, empty when blank.
  static std::string_view StringText(const TMORVATFieldDefinition& Field,
                                     const std::uint8_t* Record);
  // The text of each of the record's fields for a fill or check: a string's
  // value, a memo's stored text.
  void ForEachStoredText(
      const std::uint8_t* Record,
      const std::function<void(const TTextField& Field, std::string_view Text)>& Visit);

  void InsertWordKeys(const TTextField& Field, std::uint32_t RecordNumber, std::int32_t RecordID,
                      std::string_view Text);
  bool ReplaceWordKeys(const TTextField& Field, std::uint32_t RecordNumber, std::int32_t OldID,
                       std::int32_t NewID, std::string_view OldText, std::string_view NewText);
  void DeleteWordKeys(const TTextField& Field, std::int32_t RecordID, std::string_view Text);
  bool CheckWordKeys(const TTextField& Field, std::uint32_t RecordNumber, std::int32_t RecordID,
                     std::string_view Text);

  void ReadParamPages();
  // Sets the bits of every live record (its primary key).
  void AddLiveRecords(TMORVATSparseBitmap& Bitmap);
  // Scans the key range into the bitmap, starting over when the table changed.
  void ScanRange(TMORVATIndexTree& Index, const std::uint8_t* BeginKey, const std::uint8_t* EndKey,
                 TMORVATSparseBitmap& Bitmap);

  TMORVATTableManager& FTable;
  const TMORVATRecordLayout& FLayout;
  TMORVATCursorServices* const FCursor;
  TMORVATTextIndexMemoSource* const FMemos;

  TMORVATLocaleStringList FTextStopWords;
  TMORVATCharSet FTextSpaceChars{};
  TMORVATCharSet FTextIncludeChars{};
  bool FTextParamsRead = false;
  bool FTextParamsDirty = false;

  // The full-text index's keys and tree, made at the first use.
  TMORVATKeyBuilder FKeys;
  std::unique_ptr<TMORVATIndexTree> FTree;
  std::vector<std::uint8_t> FKey;
};

}  // namespace morvat
