/*
 * Implements the string list over one vector of string and object pairs, so an object moves with
 * its string. Adding and looking up in a sorted list go through Find, and Find, Sort and the
 * linear search all order strings by the virtual CompareStrings; overriding that changes them
 * together. While FSorted is set the items must stay in that order, so changes that could break it
 * either sort again or are refused.
 */
#include "platform/rtl/string_list.h"

#include "platform/rtl/ansi_case.h"
#include "platform/rtl/exceptions.h"

namespace rtl {

namespace {

[[noreturn]] void IndexError(int Index) {
  throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

}  // namespace

TStringList::~TStringList() = default;

const TStringList::TItem& TStringList::At(int Index) const {
  if (Index < 0 || Index >= Count()) IndexError(Index);
  return FItems[static_cast<std::size_t>(Index)];
}

int TStringList::AddObject(const std::string& S, std::intptr_t Object) {
  int index = Count();
  // Find sets index whether or not it finds S. With dupAccept it is the place of the first equal
  // item, so a new duplicate goes in front of the older ones.
  if (FSorted && Find(S, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) throw Exception("String list does not allow duplicates");
  }
  FItems.insert(FItems.begin() + index, TItem{S, Object});
  return index;
}

void TStringList::InsertObject(int Index, const std::string& S, std::intptr_t Object) {
  if (FSorted) throw Exception("Operation not allowed on sorted list");
  if (Index < 0 || Index > Count()) IndexError(Index);
  FItems.insert(FItems.begin() + Index, TItem{S, Object});
}

void TStringList::Delete(int Index) {
  // Called for its range check alone.
  At(Index);
  FItems.erase(FItems.begin() + Index);
}

int TStringList::IndexOf(const std::string& S) const {
  int index = 0;
  if (FSorted) return Find(S, index) ? index : -1;
  for (; index < Count(); ++index)
    if (CompareStrings(FItems[static_cast<std::size_t>(index)].String, S) == 0) return index;
  return -1;
}

bool TStringList::Find(const std::string& S, int& Index) const {
  return Search(0, Index, [this, &S](const std::string& Item) { return CompareStrings(Item, S); });
}

void TStringList::Sort() {
  SortItems([this](const std::string& A, const std::string& B) { return CompareStrings(A, B); });
}

void TStringList::SetSorted(bool Sorted) {
  if (Sorted == FSorted) return;
  // Sorted before the flag is set, as binary search needs ordered items. Turning the flag off
  // moves nothing.
  if (Sorted) Sort();
  FSorted = Sorted;
}

void TStringList::SetCaseSensitive(bool CaseSensitive) {
  if (CaseSensitive == FCaseSensitive) return;
  FCaseSensitive = CaseSensitive;
  // The new flag must already be stored, because CompareStrings reads it during the sort.
  if (FSorted) Sort();
}

int TStringList::CompareStrings(const std::string& S1, const std::string& S2) const {
  if (FCaseSensitive) {
    const int order = S1.compare(S2);  // unsigned bytes
    return (order > 0) - (order < 0);
  }
  const std::size_t common = std::min(S1.size(), S2.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    const unsigned a = AnsiUpperTable[static_cast<unsigned char>(S1[i])];
    const unsigned b = AnsiUpperTable[static_cast<unsigned char>(S2[i])];
    if (a != b) return a < b ? -1 : 1;
  }
  // With the common part equal the shorter string sorts first, "ab" before "abc".
  return (S1.size() > S2.size()) - (S1.size() < S2.size());
}

}  // namespace rtl
