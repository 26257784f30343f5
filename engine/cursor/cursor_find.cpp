// The cursor's searches: a record found by a key of the active index
// (exactly, nearest, or by the leading part of the key), a record located by
// field values through an index that fits or else through a temporary
// filter, the range of keys the cursor shows, and the small event
// dispatchers of the long operations.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_filters.h"
#include "engine/expr/expr_tree.h"
#include "engine/storage/database_events.h"
#include "platform/rtl/ansi_case.h"

namespace morvat {

namespace {

// A tree of expression nodes that is freed unless it was handed on.
class TOwnedTree {
 public:
  TOwnedTree() = default;
  ~TOwnedTree() { FreeExprTree(FRoot); }
  TOwnedTree(const TOwnedTree&) = delete;
  TOwnedTree& operator=(const TOwnedTree&) = delete;

  // Hands out the pointer itself by reference, so that a caller growing the tree can put a new
  // node above the old root while the tree stays owned here.
  TMORVATExprToken*& Root() { return FRoot; }
  // Leaves FRoot null, so the destructor no longer reaches the nodes; from here on the receiver
  // has to free them.
  TMORVATExprToken* Release() { return std::exchange(FRoot, nullptr); }

 private:
  TMORVATExprToken* FRoot = nullptr;
};

// The node comes unlinked and belongs to the caller until it hangs below a root that somebody
// frees.
TMORVATExprToken* NewNode(TMORVATExprTokenType Type, TMORVATExprOperator Operator,
                          std::string_view Literal) {
  auto* node = new TMORVATExprToken;
  node->SetTokenType(Type);
  node->SetTokenOperator(Operator);
  node->SetTokenLiteral(Literal);
  return node;
}

// Links both ways, parent to child and child to parent. Both operands must be non-null, as each is
// written to.
void SetOperands(TMORVATExprToken& Node, TMORVATExprToken* Left, TMORVATExprToken* Right) {
  Node.SetLeftExpToken(Left);
  Node.SetRightExpToken(Right);
  Left->SetUpperExpToken(&Node);
  Right->SetUpperExpToken(&Node);
}

void SetBooleanResult(TMORVATExprToken& Node) {
  Node.SetDataType(dtBoolean);
  Node.SetDataSize(2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Indexes and events

bool TMORVATCursor::IndexExists(std::string_view NewName) const {
  // A remote cursor goes by the index list of its table definition, and knows no index at all
  // while it has none. Upper and lower case do not matter in the comparison.
  if (FRemote != nullptr) {
    if (FRemoteTable == nullptr) return false;
    for (const TMORVATIndexDefinition& index : FRemoteTable->Indexes)
      if (rtl::AnsiSameText(index.IndexName.View(), NewName)) return true;
    return false;
  }
  return Table().IndexFile().IndexExists(NewName);
}

void TMORVATCursor::SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers) {
  ReplaceInstalledEvent(OnSteppedProgress, Handlers.SteppedProgress);
  ReplaceInstalledEvent(OnLog, Handlers.Log);
  ReplaceInstalledEvent(OnProgress, Handlers.Progress);
  ReplaceInstalledEvent(OnDataLost, Handlers.DataLost);
  SetFilterEventHandlers(Handlers.Filter);
}

// An empty handler changes nothing: the callback filters keep the one they have. Filters that are
// not callback filters are passed over.
void TMORVATCursor::SetFilterEventHandlers(const TMORVATFilterEvent& FilterHandler) {
  if (!FilterHandler) return;
  for (const std::unique_ptr<TMORVATFilter>& filter : Filters().Filters())
    if (filter->IsCallbackFilter()) filter->SetOnFilter(FilterHandler);
}

void TMORVATCursor::DoSteppedProgress(const std::string& Step, std::uint8_t PercentDone) {
  if (OnSteppedProgress) OnSteppedProgress(Step, PercentDone);
}

void TMORVATCursor::DoLog(const std::string& LogMessage) {
  if (OnLog) OnLog(LogMessage);
}

void TMORVATCursor::DoProgress(std::uint8_t PercentDone) {
  if (OnProgress) OnProgress(PercentDone);
}

// Without a handler, Continue and StopAsking keep the values the caller put in them, so the caller
// must set both to its default answer first.
void TMORVATCursor::DoDataLost(TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                               bool& StopAsking) {
  if (OnDataLost) OnDataLost(Cause, ContextInfo, Continue, StopAsking);
}

// ---------------------------------------------------------------------------
// The current record and positions

void TMORVATCursor::SetCurrentRecord(std::int32_t RecNumber) {
  RunOperation([&] {
    // Record numbers are slots counted from 1, and 0 stands for no record. With six slots in use,
    // 3 is read into the buffer, while 0 or 7 leaves a cleared buffer and number 0.
    if (RecNumber < 1 || RecNumber > PhysicalRecordsUsed()) {
      FCurRecordNumber = 0;
      FLayout.ClearRecord(FCurrentRecord.data());
    } else {
      FCurRecordNumber = RecNumber;
      ReadRecordIntoBuffer(RecNumber, FCurrentRecord.data());
      // Standing on a record rules out both cracks, the one before the first record and the one
      // after the last.
      Tree().SetBOF(false);
      Tree().SetEOF(false);
    }
    // Calculated after either branch, since the calculated fields live in the same buffer and must
    // fit the cleared record as well as the one read.
    FLayout.CalculateFields(FCurrentRecord.data());
  });
}

// Builds the active index's key from the record buffer and compares only its first CompareLength
// bytes. KeyBuffer must therefore be a key of the index active now, not of one switched away from.
bool TMORVATCursor::CompareCurrentRecordToKey(const std::uint8_t* KeyBuffer,
                                              std::int32_t CompareLength) {
  // On the stack: a search compares once, and makes no room for it.
  std::array<std::uint8_t, MaxKeyBufferSize> key{};
  FKeys.GetKeyValues(FCurrentRecord.data(), key.data());
  return FKeys.CompareKeys(key.data(), KeyBuffer, CompareLength) == 0;
}

bool TMORVATCursor::HasActiveKeys() const {
  return FTree != nullptr && FIndexPos != NoIndexSelected && !IsPhysicalNavigation();
}

// The bookmark names the record; the two crack flags are kept beside it, because RestorePosition
// gives them back only under a condition of its own.
TMORVATCursor::TSavedPosition TMORVATCursor::SavePosition() {
  TSavedPosition saved;
  saved.Bookmark.assign(BookmarkSize(), 0);
  GetBookmark(saved.Bookmark.data());
  saved.AtBOF = IsBOF();
  saved.AtEOF = IsEOF();
  return saved;
}

void TMORVATCursor::RestorePosition(const TSavedPosition& Saved) {
  SetToBookmark(Saved.Bookmark.data(), /*NearSet=*/true, /*SuppressChangeDetection=*/true);
  // Back on the same record, the cursor takes the crack it stood at again.
  if (!Saved.AtBOF && !Saved.AtEOF) return;
  std::vector<std::uint8_t> now(BookmarkSize());
  GetBookmark(now.data());
  // The nearest record may be another one, for instance if the saved one is gone. The old flags
  // would be wrong there, so they return only if the bookmark taken now equals the saved one byte
  // for byte.
  if (PositionCode() != 0 || now != Saved.Bookmark) return;
  Tree().SetBOF(Saved.AtBOF);
  Tree().SetEOF(Saved.AtEOF);
}

// Positions the cursor by key, either in the index tree or in the filters' key list, and returns
// true only for an exact hit. Nearest decides whether a miss moves the cursor to the next key.
bool TMORVATCursor::SearchVisibleKey(const std::uint8_t* Key, bool Nearest) {
  if (!FilterKeysInEffect()) return Tree().SearchKey(Key, Nearest, /*KeepCrackFlags=*/false);
  // The filters' key list holds the visible keys: the position is an entry
  // of it, so that navigation goes on from there.
  std::int32_t at = 0;
  const bool found = FFilterSet->FindFilterKey(Key, at);
  if (!found && !Nearest) return false;
  // With the keys 10, 30 and 50 in the list, a nearest search for 20 gives entry 1, the key 30,
  // and returns false. A search for 70 gives entry 3, which equals the count, so the cursor stands
  // at EOF.
  SetToFilterKey(at, /*AtBOF=*/false, /*AtEOF=*/at >= FFilterSet->FilterKeyCount());
  return found;
}

// ---------------------------------------------------------------------------
// Find

bool TMORVATCursor::FindSteps(std::uint8_t* Key, std::int32_t SearchFieldCount, bool IsSoftSeek,
                              std::int32_t PartialLength, std::int32_t& CompareLength) {
  const std::int32_t fieldCount = FKeys.KeyFieldCount();
  const bool unique = FKeys.Definition().KeyUnique;
  // A count of 0 stands for the whole key. Counts out of range are brought in, so that a negative
  // one also means the whole key and one too large means all the fields.
  SearchFieldCount = std::clamp(SearchFieldCount, 0, fieldCount);
  PartialLength = std::max(PartialLength, 0);
  bool result = false;
  // A search by part of the key goes to the nearest key and compares the leading bytes; only a
  // whole key of a unique index is searched as it is. On an index of By and Nr, one field takes
  // this branch and two fields take the other.
  if ((SearchFieldCount > 0 && SearchFieldCount < fieldCount) || !unique ||
      (SearchFieldCount == 0 && PartialLength != 0)) {
    // A non-unique index's key fields without the record ID tail.
    const std::int32_t fields =
        !unique && SearchFieldCount == 0 && PartialLength == 0 ? fieldCount : SearchFieldCount;
    CompareLength = FKeys.PartialCompareLength(fields, PartialLength);
    // The bytes behind the compared part are lowered so that the search lands on the first key
    // with that beginning. Given "Aarhus" with Nr 60 left in the buffer, it would otherwise pass
    // by Aarhus 20, 30 and 50.
    FKeys.FillKeyRemainderLow(Key, CompareLength);
    // The returned value is of no use here, since the filled-up key need not exist; the comparison
    // of the leading bytes below decides. A miss leaves the cursor on the next key, whatever
    // IsSoftSeek says.
    SearchVisibleKey(Key, /*Nearest=*/true);
    const std::uint8_t* current = Tree().GetCurrentKey();
    result = VisibleRecordCount() > 0 && current != nullptr &&
             FKeys.CompareKeys(current, Key, CompareLength) == 0;
  } else {
    // Zero tells the callers to compare over the full KeySize().
    CompareLength = 0;
    result = SearchVisibleKey(Key, IsSoftSeek);
  }
  RefreshCurrentRecord(ReadAheadForward);
  VerifyCurrentRecord(ReadAheadForward);
  // Past the last visible key the cursor stands on the last record.
  if (IsEOF()) {
    // The result stays as the search left it: a soft seek for 70 behind a last key of 60 returns
    // false and stands on 60. The reading turns backward, as the visible records lie before this
    // point.
    SetToEndOfRange();
    RefreshCurrentRecord(ReadAheadBackward);
    VerifyCurrentRecord(ReadAheadBackward);
  }
  return result;
}

// Turns the caller's buffer into a key, lets FindSteps move the cursor, then checks the record
// actually read against that key. Buffer holds KeySize() bytes of a key if KeyProvided, else a
// whole record.
bool TMORVATCursor::Find(bool KeyProvided, const std::uint8_t* Buffer,
                         std::int32_t SearchFieldCount, bool IsSoftSeek, std::int32_t PartialLength,
                         std::uint8_t* NewRecordBuffer) {
  if (FRemote != nullptr)
    return RemoteFind(KeyProvided, Buffer, SearchFieldCount, IsSoftSeek, PartialLength,
                      NewRecordBuffer);
  // Physical order has no keys to search, so the cursor stays where it is.
  if (Buffer == nullptr || !HasActiveKeys()) return false;
  bool result = false;
  RunOperation([&] {
    std::array<std::uint8_t, MaxKeyBufferSize> key{};
    if (KeyProvided)
      std::memcpy(key.data(), Buffer, KeySize());
    else
      FKeys.GetKeyValues(Buffer, key.data());
    std::int32_t compareLength = 0;
    result = FindSteps(key.data(), SearchFieldCount, IsSoftSeek, PartialLength, compareLength);
    CatchUpWithChange();
    // The record read may have changed since its key was found.
    if (result && !IsSoftSeek)
      result =
          CompareCurrentRecordToKey(key.data(), compareLength != 0 ? compareLength : KeySize());
    // Copied after a miss too: the caller then gets the record the cursor stands on, such as the
    // next key's after a soft seek.
    if (NewRecordBuffer != nullptr)
      std::memcpy(NewRecordBuffer, FCurrentRecord.data(), static_cast<std::size_t>(RecordSize()));
  });
  return result;
}

// Looks in the tree directly instead of through SearchVisibleKey, and opens no operation of its
// own as Find does. A miss returns before the record is read, leaving NewRecordBuffer untouched.
bool TMORVATCursor::ExactFind(const std::uint8_t* Buffer, std::uint8_t* NewRecordBuffer) {
  if (Buffer == nullptr || !HasActiveKeys()) return false;
  std::vector<std::uint8_t> key(MaxKeyBufferSize, 0);
  FKeys.GetKeyValues(Buffer, key.data());
  if (!Tree().FindExactKey(key.data())) return false;
  RefreshCurrentRecord(ReadAheadNone);
  if (NewRecordBuffer != nullptr)
    std::memcpy(NewRecordBuffer, FCurrentRecord.data(), static_cast<std::size_t>(RecordSize()));
  return true;
}

// Like Find with a nearest search, but the answer comes from the keys alone; the record read
// afterwards is not compared again.
bool TMORVATCursor::CompareFind(const std::uint8_t* Buffer, std::int32_t SearchFieldCount) {
  if (Buffer == nullptr || !HasActiveKeys()) return false;
  bool result = false;
  RunOperation([&] {
    std::vector<std::uint8_t> key(MaxKeyBufferSize, 0);
    FKeys.GetKeyValues(Buffer, key.data());
    if (SearchFieldCount > 0 && SearchFieldCount < FKeys.KeyFieldCount()) {
      const std::int32_t length = FKeys.PartialCompareLength(SearchFieldCount, 0);
      FKeys.FillKeyRemainderLow(key.data(), length);
      SearchVisibleKey(key.data(), /*Nearest=*/true);
      const std::uint8_t* current = Tree().GetCurrentKey();
      // The nearest key does not lie before the one sought, so "not greater" amounts to the same
      // leading fields. "Kolding" lands on Odense, which is greater, and gives false; "Odense"
      // lands on its first key and gives true.
      result = VisibleRecordCount() > 0 && current != nullptr &&
               FKeys.CompareKeys(current, key.data(), length) <= 0;
    } else {
      result = SearchVisibleKey(key.data(), /*Nearest=*/true);
    }
    // The result is already taken, so moving from the end onto the last record does not change it.
    if (IsEOF()) SetToEndOfRange();
    RefreshCurrentRecord(ReadAheadNone);
  });
  return result;
}

// ---------------------------------------------------------------------------
// Locate

bool TMORVATCursor::CompareIndexDefinitions(const TMORVATIndexDefinition& First,
                                            const TMORVATIndexDefinition& Second,
                                            bool PartialFieldsMatch,
                                            bool DescendingFieldsMatch) const {
  // The comparison is one-sided: First holds the fields wanted, Second the index offered. With
  // PartialFieldsMatch the wanted fields may be just the leading ones, so By alone fits an index
  // of By and Nr.
  if (!PartialFieldsMatch && First.KeyFieldCount != Second.KeyFieldCount) return false;
  if (DescendingFieldsMatch && First.KeyDescending != Second.KeyDescending) return false;
  bool hasString = false;
  for (const std::int16_t number : First.KeyFields) {
    if (number == 0) break;
    // Key fields are the table's stored fields, whatever the cursor shows.
    const TMORVATFieldDefinition* field = FLayout.FindPhysicalFieldDefinition(number);
    hasString = hasString || (field != nullptr && field->DataType == dtString);
  }
  // The case rule matters only if a string is among the wanted fields; for an integer such as Nr
  // either setting fits.
  if (hasString && First.KeyCaseInsensitive != Second.KeyCaseInsensitive) return false;
  // Order counts: Nr, By does not fit an index of By, Nr. If First has more fields than Second,
  // its next number meets a 0 there and the match fails.
  for (std::size_t i = 0; i < MaxKeyFields && First.KeyFields[i] != 0; ++i) {
    if (First.KeyFields[i] != Second.KeyFields[i]) return false;
    if (DescendingFieldsMatch && First.KeyDescendingFields[i] != Second.KeyDescendingFields[i])
      return false;
  }
  return true;
}

bool TMORVATCursor::IndexAvailableForFields(std::span<const std::int16_t> Fields,
                                            bool IsCaseInsensitive, bool MatchDescending,
                                            std::uint8_t& AvailableIndexPos) const {
  // Position 0 is also a valid answer, the first index tried, so callers must go by the return
  // value and not by this number.
  AvailableIndexPos = 0;
  if (Fields.empty() || Fields.size() > MaxKeyFields) return false;
  // The zeros matter: an unused field number of 0 ends the list, and the descending flags left
  // false mean that MatchDescending accepts ascending indexes only.
  TMORVATIndexDefinition wanted{};
  wanted.KeyFieldCount = static_cast<std::uint8_t>(Fields.size());
  std::copy(Fields.begin(), Fields.end(), wanted.KeyFields.begin());
  wanted.KeyCaseInsensitive = IsCaseInsensitive;
  const std::uint8_t count = IndexCount();
  // The lowest fitting position wins, even if the active index would fit as well.
  for (std::uint8_t pos = 0; pos <= count; ++pos) {
    if (CompareIndexDefinitions(wanted, GetIndexDefinition(pos), /*PartialFieldsMatch=*/true,
                                MatchDescending)) {
      AvailableIndexPos = pos;
      return true;
    }
  }
  return false;
}

bool TMORVATCursor::Locate(std::span<const std::int16_t> Fields, const std::uint8_t* RecordBuffer,
                           bool IsCaseInsensitive, std::int32_t LastPartialLength,
                           std::uint8_t* NewRecordBuffer) {
  if (FRemote != nullptr)
    return RemoteLocate(Fields, RecordBuffer, IsCaseInsensitive, LastPartialLength,
                        NewRecordBuffer);
  if (RecordBuffer == nullptr || Fields.empty() || Fields.size() > MaxKeyFields ||
      FTree == nullptr || FIndexPos == NoIndexSelected)
    return false;
  LastPartialLength = std::max(LastPartialLength, 0);
  bool found = false;
  RunOperation([&] {
    std::uint8_t pos = 0;
    // A range is made of the active index's keys, so while one is in effect no other index may
    // serve. With the range "Aarhus" on By and Nr, a locate by Beloeb goes through the filter and
    // stays within the range.
    if (IndexAvailableForFields(Fields, IsCaseInsensitive, /*MatchDescending=*/false, pos) &&
        (!RangeInEffect() || pos == FIndexPos)) {
      const auto count = static_cast<std::int32_t>(Fields.size());
      // With a partial length the last field is not counted as a whole one. Navn "hans" with
      // length 4 becomes 0 whole fields plus 4 characters; two fields become 1 whole field plus
      // the part of the second.
      const bool partial = LastPartialLength != 0;
      found = LocateByIndex(pos, RecordBuffer, NewRecordBuffer, LastPartialLength,
                            /*SoftSeek=*/partial, partial ? count - 1 : count);
    } else {
      found = LocateByFilter(Fields, RecordBuffer, IsCaseInsensitive, LastPartialLength,
                             NewRecordBuffer);
    }
  });
  return found;
}

// Searches with the index at IndexPos, then makes the record found current in the order that was
// active before. A miss in the active index itself leaves the cursor on the nearest key, whereas a
// miss in another one goes back.
bool TMORVATCursor::LocateByIndex(std::uint8_t IndexPos, const std::uint8_t* RecordBuffer,
                                  std::uint8_t* NewRecordBuffer, std::int32_t PartialLength,
                                  bool SoftSeek, std::int32_t SearchFieldCount) {
  const std::uint8_t active = FIndexPos;
  const bool otherIndex = IndexPos != active;
  // A search in another index leaves the tree on that index's pages: a miss
  // goes back to where the cursor stood.
  TSavedPosition saved;
  if (otherIndex) saved = SavePosition();
  std::vector<std::uint8_t> key(MaxKeyBufferSize, 0);
  std::int32_t compareLength = 0;
  bool found = false;
  // The first function is the release: it switches back to the former index once the search is
  // over, and everything below relies on that.
  RunThenRelease([&] { SwitchIndex(active); },
                 [&] {
                   SwitchIndex(IndexPos);
                   FKeys.GetKeyValues(RecordBuffer, key.data());
                   found = FindSteps(key.data(), SearchFieldCount, SoftSeek, PartialLength,
                                     compareLength);
                 });
  CatchUpWithChange();
  // The key belongs to the index searched. After a switch FKeys builds keys of the active index
  // again, so comparing the two is possible only if there was no switch; otherwise the record is
  // looked up anew.
  if (found) {
    if (otherIndex)
      found = FindCurrentRecordInActiveOrder();
    else if (!SoftSeek)
      found = CompareCurrentRecordToKey(key.data(), compareLength != 0 ? compareLength : KeySize());
  }
  // Also reached when the other index had the record but the active order does not show it.
  if (!found && otherIndex) RestorePosition(saved);
  if (found && NewRecordBuffer != nullptr)
    std::memcpy(NewRecordBuffer, FCurrentRecord.data(), static_cast<std::size_t>(RecordSize()));
  return found;
}

bool TMORVATCursor::FindCurrentRecordInActiveOrder() {
  // Kept before any move, because positioning and reading below replace the current record number.
  const std::int32_t number = FCurRecordNumber;
  if (number == 0) return false;
  if (IsPhysicalNavigation()) {
    SetToPhysicalRecordNumber(number);
    RefreshCurrentRecord(ReadAheadNone);
    VerifyCurrentRecord(ReadAheadForward);
    return PositionCode() == 0 && FCurRecordNumber == number;
  }
  // Built from the record the other index found, before the search and the reading overwrite that
  // buffer.
  std::vector<std::uint8_t> key(MaxKeyBufferSize, 0);
  FKeys.GetKeyValues(FCurrentRecord.data(), key.data());
  SearchVisibleKey(key.data(), /*Nearest=*/true);
  RefreshCurrentRecord(ReadAheadNone);
  VerifyCurrentRecord(ReadAheadForward);
  // The nearest search may end on a neighbour if the record is not visible in this order; the full
  // key comparison tells the two apart.
  return PositionCode() == 0 && CompareCurrentRecordToKey(key.data(), KeySize());
}

bool TMORVATCursor::LocateByFilter(std::span<const std::int16_t> Fields,
                                   const std::uint8_t* RecordBuffer, bool IsCaseInsensitive,
                                   std::int32_t LastPartialLength, std::uint8_t* NewRecordBuffer) {
  // Taken before the filter exists, so that the bookmark describes the place in the
  // unfiltered-by-it order to which a miss returns.
  const TSavedPosition saved = SavePosition();
  // ((c1 AND c2) AND c3) ..., each ci: field = the value in RecordBuffer.
  // The fields are the table's stored fields (as an index's key fields are),
  // so that a cursor showing other columns compares the ones asked for.
  TOwnedTree tree;
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    const TMORVATFieldDefinition& field = GetPhysicalFieldDefinition(Fields[i]);
    const bool string = field.DataType == dtString;
    TMORVATExprToken* column = NewNode(etFIELD, eoNOTDEFINED, field.FieldName.View());
    TMORVATExprToken* constant = NewNode(etCONST, eoNOTDEFINED, {});
    // A string comparison is a node type of its own, since it carries the case rule and the
    // partial length; other types use the plain binary operator.
    TMORVATExprToken* compare = NewNode(string ? etCOMPARE : etBINARY, eoEQ, "=");
    SetOperands(*compare, column, constant);
    SetBooleanResult(*compare);
    compare->SetCaseInsensitive(IsCaseInsensitive);
    // Only the last field may be partial, and only as a string; for other types LastPartialLength
    // has no effect here.
    if (string && i + 1 == Fields.size()) compare->SetPartialLength(LastPartialLength);
    TMORVATExprToken*& root = tree.Root();
    if (root == nullptr) {
      root = compare;
    } else {
      TMORVATExprToken* both = NewNode(etBINARY, eoAND, "AND");
      // The old root becomes the left operand, so the tree grows to the left and its root is
      // always the latest AND.
      SetOperands(*both, root, compare);
      SetBooleanResult(*both);
      root = both;
    }
    column->SetFieldName(field.FieldName.View());
    // The filter reads the stored field the logical one comes from.
    if (!ResolveFilterField(*this, *column)) column->SetFieldNumber(field.FieldNum);
    // The constant takes on the column's type and size, since its value is copied raw from a field
    // of just that form.
    for (TMORVATExprToken* node : {column, constant}) {
      node->SetDataType(field.DataType);
      node->SetSubType(field.SubType);
      node->SetDataSize(field.DataSize);
      node->SetDataDecimals(field.DataDecimals);
    }
    // The byte at the field's offset is its not-null flag, and the data starts one byte later: a
    // field at offset 10 has its flag at 10 and its value from 11. A blank field becomes a null
    // constant.
    if (RecordBuffer[field.Offset] == 0) {
      constant->SetIsNull(true);
    } else {
      std::memcpy(constant->Value(), RecordBuffer + field.Offset + 1, field.DataSize);
    }
  }
  // AddFilter refuses a 65th filter before it would take the tree.
  const std::int32_t handle = AddFilter("", tree.Release(), nullptr,
                                        {.FreeTokens = true, .CaseInsensitive = IsCaseInsensitive});
  bool found = false;
  // The filter is temporary and is dropped whether or not a record passes; the cursor's own
  // filters stay.
  RunThenRelease([&] { DropFilter(handle); },
                 [&] {
                   ActivateFilter(handle);
                   if (VisibleRecordCount() <= 0) return;
                   // Starting from the beginning of the range makes the result the first passing
                   // record in the active order, not the next one after the current record.
                   SetToBeginOfRange();
                   // The start of the range is a crack; with both flags cleared the cursor reads
                   // the entry there as a record.
                   Tree().SetBOF(false);
                   Tree().SetEOF(false);
                   RefreshCurrentRecord(ReadAheadForward);
                   VerifyCurrentRecord(ReadAheadForward);
                   found = PositionCode() != ErrNoCurrentRecord;
                 });
  if (!found) {
    // Done only after the filter is dropped, since the saved record may be one that it hides.
    RestorePosition(saved);
    return false;
  }
  if (NewRecordBuffer != nullptr)
    std::memcpy(NewRecordBuffer, FCurrentRecord.data(), static_cast<std::size_t>(RecordSize()));
  return true;
}

// ---------------------------------------------------------------------------
// Ranges

void TMORVATCursor::BuildRangeKey(bool KeyProvided, const std::uint8_t* Buffer,
                                  std::int32_t FieldCount, bool High, std::uint8_t* Key) const {
  // Key must have room for MaxKeyBufferSize bytes, however short the index's keys are.
  std::memset(Key, 0, MaxKeyBufferSize);
  if (Buffer == nullptr) {
    // No end: the highest key of the index (no begin: the lowest, zeros), so
    // that an end not given leaves the range open there.
    if (High) FKeys.FillKeyRemainderHigh(Key, 0);
    return;
  }
  if (KeyProvided)
    std::memcpy(Key, Buffer, KeySize());
  else
    FKeys.GetKeyValues(Buffer, Key);
  const std::int32_t fieldCount = FKeys.KeyFieldCount();
  const bool unique = FKeys.Definition().KeyUnique;
  // What is not given is filled toward the outside of the range. "Aarhus" with one field gives
  // Aarhus with the lowest rest as begin and with the highest as end, so 20, 30 and 50 all lie
  // within, whatever Nr the buffer holds.
  if ((FieldCount > 0 && FieldCount < fieldCount) || !unique) {
    const std::int32_t fields =
        FieldCount <= 0 || FieldCount > fieldCount ? fieldCount : FieldCount;
    // A non-unique index gets its tail filled even if all its fields are given; otherwise the
    // record ID in the key would cut off records with equal values.
    const std::int32_t length = FKeys.PartialCompareLength(fields, 0);
    if (High)
      FKeys.FillKeyRemainderHigh(Key, length);
    else
      FKeys.FillKeyRemainderLow(Key, length);
  }
}

void TMORVATCursor::SetRange(bool KeysProvided, const std::uint8_t* BeginBuffer,
                             std::int32_t BeginFieldCount, const std::uint8_t* EndBuffer,
                             std::int32_t EndFieldCount) {
  if (FRemote != nullptr)
    return RemoteSetRange(KeysProvided, BeginBuffer, BeginFieldCount, EndBuffer, EndFieldCount);
  if (!HasActiveKeys()) return;
  RunOperation([&] {
    // One buffer serves both ends in turn, so the begin key goes to the tree before the end key is
    // built over it.
    std::vector<std::uint8_t> key(MaxKeyBufferSize);
    BuildRangeKey(KeysProvided, BeginBuffer, BeginFieldCount, /*High=*/false, key.data());
    Tree().SetBeginKey(key.data());
    BuildRangeKey(KeysProvided, EndBuffer, EndFieldCount, /*High=*/true, key.data());
    Tree().SetEndKey(key.data());
    // The range must be in effect before the counts are refreshed, and the cursor is placed last,
    // against the new limits. A current record beyond the end leaves it at EOF on the last record
    // of the range.
    Tree().SetRangeInEffect(true);
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

void TMORVATCursor::ResetRange() {
  if (FRemote != nullptr) return RemoteResetRange();
  // Asks only for a tree, not for active keys as SetRange does, so a reset also goes through in
  // physical order.
  if (FTree == nullptr) return;
  RunOperation([&] {
    // The limits go first, then counts and filters are worked out over the whole index, and last
    // the cursor finds its record again in the wider order.
    Tree().ClearRange(TotalRecordCount());
    RefreshRangeAndFilters();
    RepositionCurrentRecord();
  });
}

}  // namespace morvat
