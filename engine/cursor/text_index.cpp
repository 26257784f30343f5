/*
 * Maintains the full-text index of a table's string and memo fields and answers word searches from
 * it or against a single value. Text is split into words under stored rules (stop words and two
 * character sets), and an indexed word becomes one key made of field number, uppercased word and
 * record ID. The rules live in a chain of index pages, are loaded on first use, and reach the file
 * only through WriteTextIndexParams. Record edits compare word lists and touch only the keys that
 * differ. Keys and searches depend on the same rules, so a rebuild stores the rules it indexed
 * under.
 */
#include "engine/cursor/text_index.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/index_definition.h"
#include "engine/base/key_encoding.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/primary_index_rebuild.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/index_page.h"
#include "engine/storage/table_manager.h"

namespace morvat {

namespace {

// A read that keeps finding the table changed gives up with 8965.
constexpr int MaxSearchRestarts = 16;

constexpr std::size_t ParamIntegerSize = 4;
constexpr std::size_t CharSetSize = sizeof(TMORVATCharSet);
// The compare length of a whole word in a full-text key: the key field (the
// field number and the word) and the byte before it.
constexpr std::int32_t WholeWordLength = static_cast<std::int32_t>(TextKeyTailOffset);

// The block cache refused a rule page because another process changed the
// table: the read starts over from the index header.
struct TRestartRead {};

// True for a lone "*" as well, so callers that strip the star must be ready for an empty prefix.
bool IsPartialWord(const std::string& Word) {
  return !Word.empty() && Word.back() == '*';
}

// Text lengths are handed on as 32-bit signed integers; a longer text is cut at INT32_MAX bytes
// rather than wrapping to a negative length.
std::string_view ClampedView(std::string_view Text) {
  return Text.substr(0, std::min<std::size_t>(Text.size(), INT32_MAX));
}

}  // namespace

TMORVATTextIndexMemoSource::~TMORVATTextIndexMemoSource() = default;

// Lays out one key: a leading 1, the field number, the zero-padded word and the record ID. Word
// "blue" of field 3 in record ID 7 gives 1, 3, "BLUE" padded with zeros, then 7. Because the
// record ID comes last, all keys of one word in one field lie side by side, which is what the
// range scans of BuildTextSearchBitmap depend on.
void BuildTextKey(std::uint16_t FieldNum, std::string_view Word, std::int32_t RecordID,
                  std::uint32_t LocaleID, std::uint8_t* Key) {
  // Zeroing comes first, so that unused word bytes are equal in every key for the same word;
  // leftovers of a longer word in a reused buffer would make keys differ.
  std::memset(Key, 0, TextKeySize);
  Key[0] = 1;
  WordToKey(FieldNum, Key + TextKeyFieldOffset);
  // One byte of the word area stays zero, so the word is still terminated when it is uppercased in
  // place. Words that agree in their first TextKeyWordSize - 1 bytes share a key within one field
  // and record.
  const std::size_t length = std::min(Word.size(), TextKeyWordSize - 1);
  std::memcpy(Key + TextKeyWordOffset, Word.data(), length);
  UpperCaseLocale(LocaleID, reinterpret_cast<char*>(Key + TextKeyWordOffset));
  IntegerToKey(RecordID, Key + TextKeyTailOffset);
}

// ---------------------------------------------------------------------------
// The chain of rule pages, read or written as one stream. Reading and writing
// place every item by the same rule, so that a length and its bytes are found
// where they were put.

class TMORVATTextIndex::TPageChain {
 public:
  // A negative buffer size counts as an empty body; every item that needs room then raises in
  // Place instead of being copied.
  TPageChain(TMORVATTextIndex& Owner, bool Writing)
      : FFile(Owner.FTable.IndexFile()),
        FOwner(Owner),
        FWriting(Writing),
        FBodySize(static_cast<std::size_t>(std::max(FFile.BufferSize(), 0))) {}

  std::size_t BodySize() const { return FBodySize; }

  // ---- Reading

  void OpenForReading(std::uint32_t First) {
    // A page number taken from the file is checked before the cache is asked for the page.
    if (!FFile.IsValidPageNumber(First)) Corrupt(First);
    Enter(First);
  }
  // The four bytes are never split over two pages, because Place moves on first when they do not
  // fit.
  std::int32_t ReadInteger() {
    Place(ParamIntegerSize);
    const std::int32_t value = LoadLE<std::int32_t>(Body() + FOffset);
    FOffset += ParamIntegerSize;
    return value;
  }
  // A length item: 8965 outside 0 .. the page body.
  std::size_t ReadLength() {
    const std::int32_t length = ReadInteger();
    // The bound also limits what ReadParamPages allocates with resize before any of the item's
    // bytes have been read.
    if (length < 0 || static_cast<std::size_t>(length) > FBodySize) Corrupt(Current());
    return static_cast<std::size_t>(length);
  }
  // An empty item takes no room and copies nothing (its destination may be
  // an empty buffer, which has no address).
  void ReadBytes(void* Dest, std::size_t Count) {
    if (Count == 0) return;
    Place(Count);
    std::memcpy(Dest, Body() + FOffset, Count);
    FOffset += Count;
  }
  // The bytes the rest of the chain can hold at most: what is left of this
  // page and of as many pages as the file has besides those read.
  std::int64_t BytesLeft() const {
    // With a file of 10 blocks, 1 page entered, a body of 1000 bytes and offset 4, this gives 996
    // + 9 * 1000 = 9996 bytes. The result is an upper limit for plausibility checks, since the
    // other blocks need not belong to the chain.
    const std::int64_t pages = std::max<std::int64_t>(FFile.IOBlocksUsed() - FPages, 0);
    return static_cast<std::int64_t>(FBodySize - FOffset) +
           pages * static_cast<std::int64_t>(FBodySize);
  }
  std::uint32_t Current() const { return static_cast<std::uint32_t>(FPin->Number()); }
  [[noreturn]] void Corrupt(std::uint32_t PageNumber) const {
    FFile.RaiseBuffersCorrupt(static_cast<std::int32_t>(PageNumber));
  }

  // ---- Writing

  void OpenForWriting() {
    // An existing chain is written over from its first page; only a table without one gets a new
    // first page, whose number must go into the data root or no reader would find it. When the new
    // rules are shorter, the later pages stay linked, and readers do not reach them because they
    // stop after the second character set.
    const std::uint32_t first = FFile.GetDataRootPageNumber(TextIndexPos);
    if (first == 0) {
      AllocateRaw(FPin);
      FFile.SetDataRootPageNumber(TextIndexPos, Current());
      // AllocateRaw does not count pages, unlike Enter, so the first page is counted here.
      FPages = 1;
      return;
    }
    if (!FFile.IsValidPageNumber(first)) Corrupt(first);
    Enter(first);
  }
  void WriteInteger(std::int32_t Value) {
    Place(ParamIntegerSize);
    StoreLE<std::int32_t>(Body() + FOffset, Value);
    FOffset += ParamIntegerSize;
  }
  void WriteBytes(const void* Source, std::size_t Count) {
    if (Count == 0) return;
    Place(Count);
    std::memcpy(Body() + FOffset, Source, Count);
    FOffset += Count;
  }

 private:
  // The pointer holds only while FPin stays on this page; Place may change the page, so it is
  // called before Body in every read and write.
  std::uint8_t* Body() const { return FPin.As<TMORVATPage>().Buffer(); }

  // Moves to the next page when Count bytes do not fit into this one.
  void Place(std::size_t Count) {
    // An item larger than a body fits on no page, and moving on would not help. Otherwise an item
    // that does not fit whole starts the next page: with a body of 1000, 4 bytes at offset 996
    // still fit, while at offset 998 the last 2 bytes stay unused.
    if (Count > FBodySize) Corrupt(Current());
    if (FOffset + Count > FBodySize) NextPage();
  }
  void NextPage() {
    const std::uint32_t next = FPin.As<TMORVATPage>().RightNumber();
    if (next == 0) {
      // A reader still wants an item here, so a chain that ends is shorter than its own counts and
      // lengths claim.
      if (!FWriting) Corrupt(Current());
      // The chain grows by a page from the free chain.
      TMORVATBufferPin pin;
      AllocateRaw(pin);
      // The link is set while FPin still holds the old last page. That page needs no new dirty
      // mark: Enter or AllocateRaw set it when writing took the page.
      FPin.As<TMORVATPage>().SetRightNumber(static_cast<std::uint32_t>(pin->Number()));
      FPin = std::move(pin);
      ++FPages;
      FOffset = 0;
      return;
    }
    // The current page is the one reported, as it holds the bad link.
    if (!FFile.IsValidPageNumber(next)) Corrupt(Current());
    Enter(next);
  }
  // Takes the page as the current one: a page of the chain, within as many
  // pages as the file has; when writing, its body is emptied first.
  void Enter(std::uint32_t PageNumber) {
    // The count also ends a chain that links back into itself: in a file of 10 blocks the eleventh
    // page entered raises instead of looping forever.
    if (++FPages > FFile.IOBlocksUsed()) Corrupt(PageNumber);
    // The new page is held in a local pin and replaces FPin only after all checks, so a refused or
    // corrupt page never becomes the current one.
    TMORVATBufferPin pin;
    if (!FFile.GetBuffer(FOwner.FCursor, TextIndexPos, static_cast<std::int32_t>(PageNumber),
                         /*ReadAhead=*/false, ReadAheadNone, pin)) {
      // Writes run under the write lock, where no other process changes the
      // table.
      if (FWriting) Corrupt(PageNumber);
      throw TRestartRead{};
    }
    TMORVATPage& page = pin.As<TMORVATPage>();
    // Items are placed by FBodySize alone, so a page with a smaller buffer would be read or
    // written past its end.
    if (page.PageType() != ptRaw || page.Size() < static_cast<std::int32_t>(FBodySize))
      Corrupt(PageNumber);
    if (FWriting) {
      std::memset(page.Buffer(), 0, FBodySize);
      page.SetIsDirty(true);
    }
    FPin = std::move(pin);
    FOffset = 0;
  }
  // Returns a zeroed raw page, already marked dirty. Linking it into the chain and counting it are
  // left to the caller.
  void AllocateRaw(TMORVATBufferPin& Pin) {
    TMORVATPage& page = FOwner.Tree().AllocatePage(Pin);
    page.SetPageType(ptRaw);
    page.AllocateBuffer();
    std::memset(page.Buffer(), 0, FBodySize);
    page.SetIsDirty(true);
  }

  TMORVATIndexFile& FFile;
  TMORVATTextIndex& FOwner;
  const bool FWriting;
  const std::size_t FBodySize;
  TMORVATBufferPin FPin;
  // Next byte of the current body to read or write; it returns to 0 with every change of page.
  std::size_t FOffset = 0;
  // Pages of the chain entered so far.
  std::int64_t FPages = 0;
};

// ---------------------------------------------------------------------------

TMORVATTextIndex::TMORVATTextIndex(TMORVATTableManager& Table, const TMORVATRecordLayout& Layout,
                                   TMORVATCursorServices* Cursor, TMORVATTextIndexMemoSource* Memos)
    : FTable(Table), FLayout(Layout), FCursor(Cursor), FMemos(Memos), FKey(TextKeySize) {}

TMORVATTextIndex::~TMORVATTextIndex() = default;

std::uint32_t TMORVATTextIndex::LocaleID() const {
  return static_cast<std::uint32_t>(FLayout.LocaleID());
}

const std::string& TMORVATTextIndex::TableName() const {
  return FTable.TableName();
}

// Creates the tree on first use, since many calls only need the rules. FKeys must have its
// definition loaded before the tree is built on it, and code that uses FKeys directly has to call
// Tree() beforehand.
TMORVATIndexTree& TMORVATTextIndex::Tree() {
  if (FTree == nullptr) {
    FKeys.LoadKeyDefinition(TextIndexPos, FTable.IndexFile().GetIndexDefinition(TextIndexPos),
                            FLayout);
    FTree = std::make_unique<TMORVATIndexTree>(FTable.IndexFile(), FKeys, FCursor);
  }
  return *FTree;
}

// Collects the indexed fields in key order. The list of key fields ends at its first 0, and a
// field that is missing or neither string nor memo means that the index header is corrupt, so it
// raises rather than being skipped.
std::vector<TMORVATTextIndex::TTextField> TMORVATTextIndex::TextFields() const {
  const TMORVATIndexDefinition& definition = FTable.IndexFile().GetIndexDefinition(TextIndexPos);
  std::vector<TTextField> fields;
  for (const std::int16_t number : definition.KeyFields) {
    if (number == 0) break;
    const TMORVATFieldDefinition* field = FLayout.FindPhysicalFieldDefinition(number);
    const bool memo = field != nullptr && field->DataType == dtBlob && field->SubType == sbMemo;
    if (field == nullptr || (field->DataType != dtString && !memo))
      FLayout.RaiseHeaderCorrupt("index " + definition.IndexName.Str() + ": key field number " +
                                 std::to_string(number));
    // While the structure changes, fields are known by their stored numbers
    // and the keys take their new positions.
    const std::int16_t key = FLayout.AlteringStructure() ? field->FieldPos : field->FieldNum;
    fields.push_back({field, static_cast<std::uint16_t>(key), memo});
  }
  return fields;
}

bool TMORVATTextIndex::FieldHasTextIndex(std::int32_t FieldNum) const {
  // 0 marks the end of the key field list, so it can never be a match.
  if (FieldNum == 0) return false;
  for (const std::int16_t number : FTable.IndexFile().GetIndexDefinition(TextIndexPos).KeyFields) {
    if (number == 0) return false;
    if (number == FieldNum) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Word rules

void TMORVATTextIndex::GetTextIndexParams() {
  if (!FTextParamsRead) ReadTextIndexParams();
}

const TMORVATLocaleStringList& TMORVATTextIndex::TextStopWords() {
  GetTextIndexParams();
  return FTextStopWords;
}

TMORVATCharSet TMORVATTextIndex::TextSpaceChars() {
  GetTextIndexParams();
  return FTextSpaceChars;
}

TMORVATCharSet TMORVATTextIndex::TextIncludeChars() {
  GetTextIndexParams();
  return FTextIncludeChars;
}

// Replaces the rules in memory and tells whether they differ from the former ones. The new rules
// are marked for writing even when nothing changed. A null StopWords means no stop words at all,
// not the defaults.
bool TMORVATTextIndex::SetTextIndexParams(const TMORVATLocaleStringList* StopWords,
                                          const TMORVATCharSet& SpaceChars,
                                          const TMORVATCharSet& IncludeChars) {
  // The stored rules must be loaded first, or the comparison below would run against empty
  // members.
  GetTextIndexParams();
  // The words go through a list of their own with the table's locale. This makes the comparison
  // one of like with like, and it lets a caller pass the list it got from TextStopWords, which
  // TakeNewTextIndexParams clears before filling.
  TMORVATLocaleStringList words;
  words.SetLocaleID(LocaleID());
  if (StopWords != nullptr) {
    for (int i = 0; i < StopWords->Count(); ++i)
      words.Add(StopWords->Strings(i));
  }
  const bool changed = !SameLocaleStringLists(LocaleID(), &FTextStopWords, &words) ||
                       SpaceChars != FTextSpaceChars || IncludeChars != FTextIncludeChars;
  TakeNewTextIndexParams(&words, SpaceChars, IncludeChars);
  return changed;
}

// StopWords must not be FTextStopWords itself, because the list is cleared before StopWords is
// read.
void TMORVATTextIndex::TakeNewTextIndexParams(const TMORVATLocaleStringList* StopWords,
                                              const TMORVATCharSet& SpaceChars,
                                              const TMORVATCharSet& IncludeChars) {
  // Added one by one, so that the list keeps the table's locale and order.
  FTextStopWords.Clear();
  FTextStopWords.SetLocaleID(LocaleID());
  if (StopWords != nullptr) {
    for (int i = 0; i < StopWords->Count(); ++i)
      FTextStopWords.Add(StopWords->Strings(i));
  }
  FTextSpaceChars = SpaceChars;
  FTextIncludeChars = IncludeChars;
  // Both flags are needed: dirty makes WriteTextIndexParams store the rules, and read keeps the
  // next getter from loading the stored ones over them.
  FTextParamsDirty = true;
  FTextParamsRead = true;
}

// Makes the next getter read the rules from the file again. Rules not yet written stay, since they
// exist only in memory.
void TMORVATTextIndex::ForgetTextIndexParams() {
  if (!FTextParamsDirty) FTextParamsRead = false;
}

void TMORVATTextIndex::ReadTextIndexParams() {
  FTextStopWords.SetLocaleID(LocaleID());
  // The first attempt and 16 restarts make 17 tries before the error. Every try begins with empty
  // rules, because an interrupted one may already have added some stop words.
  for (int tries = 0;; ++tries) {
    FTextStopWords.Clear();
    FTextSpaceChars = {};
    FTextIncludeChars = {};
    try {
      ReadParamPages();
      break;
    } catch (const TRestartRead&) {
      if (tries == MaxSearchRestarts)
        FTable.IndexFile().RaiseBuffersCorrupt(
            static_cast<std::int32_t>(FTable.IndexFile().GetDataRootPageNumber(TextIndexPos)));
    }
  }
  // Set only after a complete read; when an error is raised the rules stay unread and the next
  // getter tries again.
  FTextParamsRead = true;
  FTextParamsDirty = false;
}

// Reads the stream in the order WriteTextIndexParams puts it: the number of stop words, each word
// as length and bytes, then the space set and the include set, each as length and bytes. One stop
// word of 3 bytes and two sets of 32 take 4 + (4 + 3) + 2 * (4 + 32) = 83 bytes. A table without a
// chain takes the engine's defaults.
void TMORVATTextIndex::ReadParamPages() {
  // Fetched again on each try, as the change that caused the restart may have given the chain
  // another first page.
  const std::uint32_t first = FTable.IndexFile().GetDataRootPageNumber(TextIndexPos);
  if (first == 0) {
    TMORVATEngineManager::GetDefaultTextIndexParams(FTextStopWords, FTextSpaceChars,
                                                    FTextIncludeChars);
    return;
  }
  TPageChain chain(*this, /*Writing=*/false);
  chain.OpenForReading(first);
  const std::int32_t count = chain.ReadInteger();
  // Every stop word takes its length at least.
  if (count < 0 || static_cast<std::int64_t>(count) * static_cast<std::int64_t>(ParamIntegerSize) >
                       chain.BytesLeft())
    chain.Corrupt(chain.Current());
  std::string word;
  for (std::int32_t i = 0; i < count; ++i) {
    word.resize(chain.ReadLength());
    chain.ReadBytes(word.data(), word.size());
    FTextStopWords.Add(word);
  }
  // A set of fewer than 32 bytes (none at all when empty) leaves the rest
  // of the set without characters.
  std::vector<std::uint8_t> bytes;
  for (TMORVATCharSet* set : {&FTextSpaceChars, &FTextIncludeChars}) {
    bytes.resize(chain.ReadLength());
    // The item is read at its full stored length even when it is longer than a set, so that the
    // next item is found; the surplus bytes are dropped by the copy.
    chain.ReadBytes(bytes.data(), bytes.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), CharSetSize), set->Bytes.begin());
  }
}

// Stores the rules if they are marked dirty. It has to run under the table's write lock, and the
// rules must be in memory in full, because each page of the old chain is wiped as it is entered.
void TMORVATTextIndex::WriteTextIndexParams() {
  if (!FTextParamsDirty) return;
  TPageChain chain(*this, /*Writing=*/true);
  chain.OpenForWriting();
  chain.WriteInteger(FTextStopWords.Count());
  for (int i = 0; i < FTextStopWords.Count(); ++i) {
    const std::string& word = FTextStopWords.Strings(i);
    // An item cannot span pages, so a word longer than a page body is stored cut off.
    const std::size_t length = std::min(word.size(), chain.BodySize());
    chain.WriteInteger(static_cast<std::int32_t>(length));
    chain.WriteBytes(word.data(), length);
  }
  const std::size_t setSize = std::min(CharSetSize, chain.BodySize());
  for (const TMORVATCharSet* set : {&FTextSpaceChars, &FTextIncludeChars}) {
    chain.WriteInteger(static_cast<std::int32_t>(setSize));
    chain.WriteBytes(set->Bytes.data(), setSize);
  }
  // Cleared last, so that a write that raises leaves the rules marked as unsaved.
  FTextParamsDirty = false;
}

// ---------------------------------------------------------------------------
// Words

void TMORVATTextIndex::BuildTextWordList(std::string_view FieldName, std::string_view Text,
                                         TMORVATLocaleStringList& WordList, bool Occurrences,
                                         bool PartialWords) {
  // The character sets are passed as members below, not through their getters, so they must be
  // loaded here.
  GetTextIndexParams();
  WordList.SetLocaleID(LocaleID());
  const std::string_view text = ClampedView(Text);
  GetEngineManager().BuildWordList(TableName(), FieldName, text.data(),
                                   static_cast<std::int32_t>(text.size()), WordList,
                                   FTextSpaceChars, FTextIncludeChars, Occurrences, PartialWords);
}

bool TMORVATTextIndex::IsStopWord(const std::string& Word) {
  GetTextIndexParams();
  int index = 0;
  return FTextStopWords.Find(Word, index);
}

// Splits a stored or given value after the engine's text filter has seen it. Search words go
// straight to BuildTextWordList instead and are not filtered.
void TMORVATTextIndex::ValueWords(std::string_view FieldName, std::string_view Text,
                                  TMORVATLocaleStringList& Words, bool Occurrences) {
  // Declared here to outlive the filtered view, which may point into it until the words are built.
  std::string replacement;
  const std::string_view text =
      GetEngineManager().TextIndexFilter(TableName(), FieldName, Text, replacement);
  BuildTextWordList(FieldName, text, Words, Occurrences, /*PartialWords=*/false);
}

void TMORVATTextIndex::FieldWords(const TTextField& Field, std::string_view Text,
                                  TMORVATLocaleStringList& Words) {
  ValueWords(Field.Field->FieldName.View(), Text, Words, /*Occurrences=*/false);
}

// The byte at the field's offset is 0 for a blank field, and the text follows it. The length stops
// at DataSize, because a text that fills the field need not have a terminator. The view points
// into Record and is valid only as long as that buffer.
std::string_view TMORVATTextIndex::StringText(const TMORVATFieldDefinition& Field,
                                              const std::uint8_t* Record) {
  if (Record[Field.Offset] == 0) return {};
  const auto* text = reinterpret_cast<const char*>(Record + Field.Offset + 1);
  return {text, strnlen(text, Field.DataSize)};
}

// ---------------------------------------------------------------------------
// Keys of a field's words

void TMORVATTextIndex::InsertWordKeys(const TTextField& Field, std::uint32_t RecordNumber,
                                      std::int32_t RecordID, std::string_view Text) {
  // A blank field indexes nothing.
  if (Text.empty()) return;
  TMORVATLocaleStringList words;
  FieldWords(Field, Text, words);
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    // FKey is one buffer shared by all the key methods, so each key must be used before the next
    // one is built.
    BuildTextKey(Field.KeyNumber, words[i], RecordID, LocaleID(), FKey.data());
    Tree().AddKey(FKey.data(), RecordNumber);
  }
}

// Turns the old text's keys into the new text's and tells whether any key was touched. From "red
// blue" to "blue green" under the same ID, "red" is removed, "green" is added and "blue" is left
// alone. When the ID changes no key can stay, so all old words go and all new ones are added, even
// if the texts are equal.
bool TMORVATTextIndex::ReplaceWordKeys(const TTextField& Field, std::uint32_t RecordNumber,
                                       std::int32_t OldID, std::int32_t NewID,
                                       std::string_view OldText, std::string_view NewText) {
  TMORVATLocaleStringList newWords;
  TMORVATLocaleStringList oldWords;
  FieldWords(Field, NewText, newWords);
  FieldWords(Field, OldText, oldWords);
  // A word in both texts keeps its key, unless the key's record ID changes.
  std::vector<bool> keepNew(static_cast<std::size_t>(newWords.Count()), false);
  std::vector<std::string> gone;
  for (int i = 0; i < oldWords.Count(); ++i) {
    int index = 0;
    // A match found by the list's locale rules but with another length is not kept; it is removed
    // and added as a different word.
    if (OldID == NewID && newWords.Find(oldWords[i], index) &&
        newWords[index].size() == oldWords[i].size()) {
      keepNew[static_cast<std::size_t>(index)] = true;
      continue;
    }
    gone.push_back(oldWords[i]);
  }
  bool changed = false;
  // The old keys carry the record's old ID.
  for (const std::string& word : gone) {
    if (IsStopWord(word)) continue;
    BuildTextKey(Field.KeyNumber, word, OldID, LocaleID(), FKey.data());
    Tree().RemoveKey(FKey.data());
    changed = true;
  }
  for (int i = 0; i < newWords.Count(); ++i) {
    if (keepNew[static_cast<std::size_t>(i)] || IsStopWord(newWords[i])) continue;
    BuildTextKey(Field.KeyNumber, newWords[i], NewID, LocaleID(), FKey.data());
    Tree().AddKey(FKey.data(), RecordNumber);
    changed = true;
  }
  return changed;
}

void TMORVATTextIndex::DeleteWordKeys(const TTextField& Field, std::int32_t RecordID,
                                      std::string_view Text) {
  if (Text.empty()) return;
  TMORVATLocaleStringList words;
  FieldWords(Field, Text, words);
  // Stop words too: their keys may be left from rules that had other words.
  for (int i = 0; i < words.Count(); ++i) {
    BuildTextKey(Field.KeyNumber, words[i], RecordID, LocaleID(), FKey.data());
    // The test is needed because a stop word usually has no key, and two long words may share one
    // that the first has already removed.
    if (Tree().KeyExists(FKey.data())) Tree().RemoveKey(FKey.data());
  }
}

// Looks only for missing keys: each word that should be indexed must have a key leading to this
// record. Surplus keys in the index go unnoticed.
bool TMORVATTextIndex::CheckWordKeys(const TTextField& Field, std::uint32_t RecordNumber,
                                     std::int32_t RecordID, std::string_view Text) {
  if (Text.empty()) return true;
  TMORVATLocaleStringList words;
  FieldWords(Field, Text, words);
  for (int i = 0; i < words.Count(); ++i) {
    if (IsStopWord(words[i])) continue;
    BuildTextKey(Field.KeyNumber, words[i], RecordID, LocaleID(), FKey.data());
    if (!Tree().KeyExistsForRecord(FKey.data(), RecordNumber)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Record edits

void TMORVATTextIndex::InsertTextIndexWords(const std::uint8_t* Record, std::int32_t RecordNumber) {
  const auto number = static_cast<std::uint32_t>(RecordNumber);
  const std::int32_t id = GetRecordID(Record);
  for (const TTextField& field : TextFields()) {
    if (!field.Memo) {
      InsertWordKeys(field, number, id, StringText(*field.Field, Record));
    } else if (FMemos != nullptr) {
      // Only the current text matters for a new record. Without a memo source, memo fields get no
      // keys.
      FMemos->ForEachChangedMemo(*field.Field, [&](std::string_view, std::string_view Current) {
        InsertWordKeys(field, number, id, Current);
      });
    }
  }
}

// Moves the index from the old record to the new one, field by field, and tells whether any key
// was touched. Both records are needed because the old keys can only be rebuilt from the old ID
// and the old text.
bool TMORVATTextIndex::UpdateTextIndexWords(const std::uint8_t* Record,
                                            const std::uint8_t* OldRecord,
                                            std::int32_t RecordNumber) {
  const auto number = static_cast<std::uint32_t>(RecordNumber);
  const std::int32_t oldID = GetRecordID(OldRecord);
  const std::int32_t newID = GetRecordID(Record);
  bool changed = false;
  for (const TTextField& field : TextFields()) {
    if (!field.Memo) {
      const std::uint16_t offset = field.Field->Offset;
      // With both sides blank there are no words to move, not even when the record ID changes.
      if (Record[offset] == 0 && OldRecord[offset] == 0) continue;
      changed |= ReplaceWordKeys(field, number, oldID, newID, StringText(*field.Field, OldRecord),
                                 StringText(*field.Field, Record));
      continue;
    }
    if (FMemos == nullptr) continue;
    bool edited = false;
    FMemos->ForEachChangedMemo(
        *field.Field, [&](std::string_view Previous, std::string_view Current) {
          edited = true;
          // The |= form always makes the call; a short-circuiting || would skip later fields once
          // one had changed.
          changed |= ReplaceWordKeys(field, number, oldID, newID, Previous, Current);
        });
    // A memo the edit left alone still moves to the record's new ID.
    if (!edited && oldID != newID) {
      // The same text is passed as old and new: going from ID 7 to ID 9, each word loses its key
      // with 7 and gets one with 9.
      const std::string text = FMemos->ReadStoredMemo(*field.Field, OldRecord);
      changed |= ReplaceWordKeys(field, number, oldID, newID, text, text);
    }
  }
  return changed;
}

void TMORVATTextIndex::DeleteTextIndexWords(const std::uint8_t* Record) {
  const std::int32_t id = GetRecordID(Record);
  for (const TTextField& field : TextFields()) {
    if (!field.Memo) {
      DeleteWordKeys(field, id, StringText(*field.Field, Record));
      continue;
    }
    if (FMemos == nullptr) continue;
    bool edited = false;
    // For a memo with a pending edit the index still holds the words of the previous text, so the
    // current one is ignored.
    FMemos->ForEachChangedMemo(*field.Field, [&](std::string_view Previous, std::string_view) {
      edited = true;
      DeleteWordKeys(field, id, Previous);
    });
    if (!edited) DeleteWordKeys(field, id, FMemos->ReadStoredMemo(*field.Field, Record));
  }
}

// ---------------------------------------------------------------------------
// Filling and checking

void TMORVATTextIndex::ForEachStoredText(
    const std::uint8_t* Record,
    const std::function<void(const TTextField& Field, std::string_view Text)>& Visit) {
  // Visits the text as stored, unlike the edit methods, which take memos from the pending changes.
  // The view passed to Visit may refer to a temporary string and must not be kept after the call.
  for (const TTextField& field : TextFields()) {
    if (!field.Memo)
      Visit(field, StringText(*field.Field, Record));
    else if (FMemos != nullptr)
      Visit(field, FMemos->ReadStoredMemo(*field.Field, Record));
  }
}

void TMORVATTextIndex::AddStoredTextIndexWords(const std::uint8_t* Record,
                                               std::int32_t RecordNumber) {
  const std::int32_t id = GetRecordID(Record);
  ForEachStoredText(Record, [&](const TTextField& Field, std::string_view Text) {
    InsertWordKeys(Field, static_cast<std::uint32_t>(RecordNumber), id, Text);
  });
}

bool TMORVATTextIndex::CheckTextIndexWords(const std::uint8_t* Record, std::int32_t RecordNumber) {
  const std::int32_t id = GetRecordID(Record);
  bool complete = true;
  ForEachStoredText(Record, [&](const TTextField& Field, std::string_view Text) {
    // Once a key is missing, the remaining fields are still visited but their keys are no longer
    // looked up.
    complete = complete && CheckWordKeys(Field, static_cast<std::uint32_t>(RecordNumber), id, Text);
  });
  return complete;
}

void TMORVATTextIndex::RebuildTextIndex() {
  // Loaded before anything is freed: the dirty flag is forced on below, and unread rules would
  // then be written as empty ones over the stored rules.
  GetTextIndexParams();
  Tree().FreeIndexPages();
  // Without text fields no record could add a key, so the table is not walked.
  if (!TextFields().empty()) {
    ForEachLiveRecord(FTable, FCursor, [this](const std::uint8_t* Record, std::int32_t Number) {
      AddStoredTextIndexWords(Record, Number);
    });
  }
  // The rules go with the words indexed under them.
  FTextParamsDirty = true;
  WriteTextIndexParams();
}

// ---------------------------------------------------------------------------
// Text search

bool TMORVATTextIndex::TextSearch(std::uint16_t /*FieldNum*/, std::string_view FieldName,
                                  std::string_view SearchWords, std::string_view Value) {
  // A value passes only if it holds every search word, in whatever order. Stop words are never
  // indexed and so count as found, and a search without words accepts every value.
  TMORVATLocaleStringList search;
  TMORVATLocaleStringList values;
  BuildTextWordList(FieldName, SearchWords, search, /*Occurrences=*/false, /*PartialWords=*/true);
  ValueWords(FieldName, Value, values, /*Occurrences=*/false);
  for (int i = 0; i < search.Count(); ++i) {
    const std::string& word = search[i];
    int index = 0;
    if (IsPartialWord(word)) {
      // "comp*" is looked up by its prefix "comp" with a compare length of 4.
      const std::string prefix = word.substr(0, word.size() - 1);
      if (!values.FindPartial(prefix, index, static_cast<int>(prefix.size()))) return false;
    } else if (!IsStopWord(word) && !values.Find(word, index)) {
      return false;
    }
  }
  return true;
}

std::int32_t TMORVATTextIndex::TextOccurs(std::uint16_t /*FieldNum*/, std::string_view FieldName,
                                          std::string_view SearchWords, std::string_view Value) {
  // Adds up how often the search words occur. Unlike TextSearch, a missing word does not make the
  // result fail; it adds nothing, as does a stop word.
  TMORVATLocaleStringList search;
  TMORVATLocaleStringList values;
  BuildTextWordList(FieldName, SearchWords, search, /*Occurrences=*/false, /*PartialWords=*/true);
  ValueWords(FieldName, Value, values, /*Occurrences=*/true);
  std::int64_t total = 0;
  for (int i = 0; i < search.Count(); ++i) {
    const std::string& word = search[i];
    int index = 0;
    if (IsPartialWord(word)) {
      const std::string prefix = word.substr(0, word.size() - 1);
      // FindPartial searches from index on and leaves it at the match, so the step continues
      // behind it. If "company" occurs 3 times and "computer" twice, "comp*" adds 5.
      for (; values.FindPartial(prefix, index, static_cast<int>(prefix.size())); ++index)
        total += values.Objects(index);
    } else if (!IsStopWord(word) && values.Find(word, index)) {
      total += values.Objects(index);
    }
  }
  // The sum is kept in 64 bits and capped here, so very many occurrences cannot turn it negative.
  return static_cast<std::int32_t>(std::min<std::int64_t>(total, INT32_MAX));
}

// Finds through the index the records that hold every search word. Each word's key range is
// scanned into a bitmap, and the bitmaps are ANDed. Bitmap must arrive with its bit count set; its
// old bits are discarded.
void TMORVATTextIndex::BuildTextSearchBitmap(TMORVATSparseBitmap& Bitmap, std::uint16_t FieldNum,
                                             std::string_view SearchText,
                                             std::string_view FieldName) {
  TMORVATLocaleStringList search;
  BuildTextWordList(FieldName, SearchText, search, /*Occurrences=*/false, /*PartialWords=*/true);
  // Must come before the FKeys calls below, because Tree() loads the key definition they work
  // with.
  TMORVATIndexTree& tree = Tree();
  std::vector<std::uint8_t> begin(TextKeySize);
  std::vector<std::uint8_t> end(TextKeySize);
  TMORVATSparseBitmap wordRecords(/*Minimal=*/true);
  bool used = false;
  Bitmap.ClearBits();
  for (int i = 0; i < search.Count(); ++i) {
    std::string word = search[i];
    if (IsStopWord(word)) continue;
    // A "*" word is the range of keys that begin with its prefix; any other
    // word's range is its keys, whatever their record IDs.
    std::int32_t compareLength = WholeWordLength;
    if (IsPartialWord(word)) {
      word.pop_back();
      if (!word.empty()) compareLength = static_cast<std::int32_t>(word.size()) + 1;
    }
    BuildTextKey(FieldNum, word, 0, LocaleID(), begin.data());
    // Both ends start as the same key; the fill calls then set what follows the compared part to
    // its lowest and highest, so the record ID 0 given above does not narrow the range.
    end = begin;
    FKeys.FillKeyRemainderLow(begin.data(), compareLength);
    FKeys.FillKeyRemainderHigh(end.data(), compareLength);
    // The first word is scanned straight into Bitmap, since ANDing it into the cleared bitmap
    // would leave nothing. Later words need a bitmap of their own, given the same bit count, also
    // because ScanRange may clear its target.
    TMORVATSparseBitmap& target = used ? wordRecords : Bitmap;
    target.SetBitCount(Bitmap.BitCount());
    target.ClearBits();
    ScanRange(tree, begin.data(), end.data(), target);
    if (used) Bitmap.AndBits(wordRecords);
    used = true;
  }
  // Without a word to look for every record passes, as it does record by
  // record.
  if (!used) AddLiveRecords(Bitmap);
}

// Scans again from the start whenever the tree reports that the scan could not be completed. Bits
// of a broken scan are cleared, so Bitmap must hold nothing but this range's records.
void TMORVATTextIndex::ScanRange(TMORVATIndexTree& Index, const std::uint8_t* BeginKey,
                                 const std::uint8_t* EndKey, TMORVATSparseBitmap& Bitmap) {
  for (int tries = 0; !Index.AddKeysToBitmap(BeginKey, EndKey, Bitmap); ++tries) {
    if (tries == MaxSearchRestarts)
      FTable.IndexFile().RaiseBuffersCorrupt(static_cast<std::int32_t>(Index.RootPageNumber()));
    Bitmap.ClearBits();
  }
}

void TMORVATTextIndex::AddLiveRecords(TMORVATSparseBitmap& Bitmap) {
  // Every live record has its one key in the primary index.
  TMORVATKeyBuilder keys;
  // A separate key builder is used, as FKeys holds the definition of the text index. The key
  // buffers below take their size from it and so come after the load.
  keys.LoadKeyDefinition(PrimaryIndexPos, FTable.IndexFile().GetIndexDefinition(PrimaryIndexPos),
                         FLayout);
  TMORVATIndexTree tree(FTable.IndexFile(), keys, FCursor);
  std::vector<std::uint8_t> lowest(keys.KeySize());
  std::vector<std::uint8_t> highest(keys.KeySize());
  // A compare length of 0 fixes no part of the key, so the two ends span the whole primary index.
  keys.FillKeyRemainderLow(lowest.data(), 0);
  keys.FillKeyRemainderHigh(highest.data(), 0);
  ScanRange(tree, lowest.data(), highest.data(), Bitmap);
}

}  // namespace morvat
