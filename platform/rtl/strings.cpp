/*
 * Builds the general list operations on a few virtual ones (Count, Strings, InsertObject, Delete,
 * Clear), then supplies those over a vector of string and object pairs. Each edit of the vector
 * stands between Changing and Changed, which stay silent while an update bracket is open; the
 * bracket announces through SetUpdateState instead, at its outermost ends. Lookup and sorting both
 * go through the virtual CompareStrings, so a sorted list has to be sorted again when that
 * comparison changes.
 */
#include "platform/rtl/strings.h"

#include <algorithm>

#include "platform/rtl/exceptions.h"
#include "platform/rtl/unicode_text.h"

namespace rtl {

// ---- TStrings

TStrings::~TStrings() = default;

void TStrings::RaiseIndexError(int Index) {
  throw Exception("List index out of bounds (" + std::to_string(Index) + ")");
}

void TStrings::Put(int Index, const std::u16string& S) {
  // Read before Delete, which takes the object away with its string. This also raises for a bad
  // Index before the bracket opens.
  const std::intptr_t object = Objects(Index);
  BeginUpdate();
  try {
    Delete(Index);
    // For the last item Index now equals Count, so the insertion has to accept that position: in a
    // list of three, Delete(2) leaves two and the string goes in at 2.
    InsertObject(Index, S, object);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::intptr_t TStrings::Objects(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
  return 0;
}

void TStrings::PutObject(int Index, std::intptr_t) {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
}

int TStrings::AddObject(const std::u16string& S, std::intptr_t Object) {
  const int index = Count();
  InsertObject(index, S, Object);
  return index;
}

int TStrings::IndexOf(std::u16string_view S) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareStrings(Strings(i), S) == 0) return i;
  return -1;
}

void TStrings::AddStrings(const TStrings& Strings) {
  if (&Strings == this) {
    // Adding a list to itself adds its strings as they stood.
    std::vector<std::pair<std::u16string, std::intptr_t>> items;
    // Copied first, since a loop up to Count would chase an end that moves with every string
    // added.
    for (int i = 0; i < Count(); ++i)
      items.emplace_back(this->Strings(i), Objects(i));
    BeginUpdate();
    for (const auto& [s, object] : items)
      AddObject(s, object);
    EndUpdate();
    return;
  }
  BeginUpdate();
  try {
    for (int i = 0; i < Strings.Count(); ++i)
      AddObject(Strings.Strings(i), Strings.Objects(i));
  } catch (...) {
    // Closes the bracket on failure too, or the list would stay silent from then on. Strings added
    // before the exception remain.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TStrings& Source) {
  if (&Source == this) return;
  BeginUpdate();
  try {
    Clear();
    AddStrings(Source);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

bool TStrings::Equals(const TStrings& Other) const {
  // Compares exactly with !=, not through CompareStrings, so lists that differ only in case are
  // unequal.
  if (Count() != Other.Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (Strings(i) != Other.Strings(i)) return false;
  return true;
}

std::u16string TStrings::Text() const {
  // Sized once: a text of long lines is copied once, not again as it grows.
  std::size_t size = 0;
  for (int i = 0; i < Count(); ++i)
    size += Strings(i).size() + FLineBreak.size();
  std::u16string text;
  text.reserve(size);
  for (int i = 0; i < Count(); ++i) {
    text += Strings(i);
    text += FLineBreak;
  }
  return text;
}

void TStrings::SetText(std::u16string_view Text) {
  BeginUpdate();
  try {
    Clear();
    std::size_t start = 0;
    while (start < Text.size()) {
      std::size_t end = start;
      while (end < Text.size() && Text[end] != u'\r' && Text[end] != u'\n')
        ++end;
      Add(std::u16string(Text.substr(start, end - start)));
      // Taking an optional \r and then an optional \n makes "\r\n" one break. The reverse pair
      // counts as two: "a\n\rb" gives "a", "" and "b".
      if (end < Text.size() && Text[end] == u'\r') ++end;
      if (end < Text.size() && Text[end] == u'\n') ++end;
      start = end;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::BeginUpdate() {
  // The count is already 1 when SetUpdateState runs, so Changing and Changed are silent by then.
  if (FUpdateCount++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  // A call without an open bracket does nothing, and the count never falls below zero.
  if (FUpdateCount > 0 && --FUpdateCount == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

int TStrings::CompareStrings(std::u16string_view S1, std::u16string_view S2) const {
  return WideCompareText(S1, S2);
}

// ---- TWideStringList

TWideStringList::~TWideStringList() = default;

const TWideStringList::TItem& TWideStringList::At(int Index) const {
  if (Index < 0 || Index >= Count()) RaiseIndexError(Index);
  return FItems[static_cast<std::size_t>(Index)];
}

void TWideStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(*this);
}

void TWideStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(*this);
}

void TWideStringList::SetUpdateState(bool Updating) {
  // Calls the events directly: Changing would find the count at 1 here and stay silent.
  if (Updating) {
    if (OnChanging) OnChanging(*this);
  } else if (OnChange) {
    OnChange(*this);
  }
}

void TWideStringList::Put(int Index, const std::u16string& S) {
  // A replaced string could break the order that Find relies on.
  if (FSorted) throw Exception("Operation not allowed on sorted list");
  // Called only for its range check, ahead of Changing, so a refused index announces nothing.
  At(Index);
  Changing();
  FItems[static_cast<std::size_t>(Index)].String = S;
  Changed();
}

void TWideStringList::PutObject(int Index, std::intptr_t Object) {
  At(Index);
  Changing();
  FItems[static_cast<std::size_t>(Index)].Object = Object;
  Changed();
}

void TWideStringList::InsertItem(int Index, const std::u16string& S, std::intptr_t Object) {
  Changing();
  // Index must already lie in 0..Count, which both callers see to; Count itself appends.
  FItems.insert(FItems.begin() + Index, TItem{S, Object});
  Changed();
}

int TWideStringList::AddObject(const std::u16string& S, std::intptr_t Object) {
  // An unsorted list appends at this value; in a sorted one Find overwrites it with the place to
  // use. An equal string under dupAccept falls through and is inserted there.
  int index = Count();
  if (FSorted && Find(S, index)) {
    if (FDuplicates == dupIgnore) return index;
    if (FDuplicates == dupError) throw Exception("String list does not allow duplicates");
  }
  InsertItem(index, S, Object);
  return index;
}

void TWideStringList::InsertObject(int Index, const std::u16string& S, std::intptr_t Object) {
  if (FSorted) throw Exception("Operation not allowed on sorted list");
  if (Index < 0 || Index > Count()) RaiseIndexError(Index);
  InsertItem(Index, S, Object);
}

void TWideStringList::Delete(int Index) {
  At(Index);
  Changing();
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TWideStringList::Clear() {
  // An empty list has nothing to change, so no event runs.
  if (FItems.empty()) return;
  Changing();
  FItems.clear();
  Changed();
}

int TWideStringList::IndexOf(std::u16string_view S) const {
  // The base search goes item by item but calls the overridden CompareStrings, so CaseSensitive
  // counts in unsorted lists as well.
  if (!FSorted) return TStrings::IndexOf(S);
  int index = 0;
  return Find(S, index) ? index : -1;
}

bool TWideStringList::Find(std::u16string_view S, int& Index) const {
  return BisectSorted(0, Count(), FDuplicates, Index, [&](int I) {
    return CompareStrings(FItems[static_cast<std::size_t>(I)].String, S);
  });
}

void TWideStringList::Sort() {
  Changing();
  // Stable, so strings that compare equal keep their relative order, each with its object.
  std::stable_sort(FItems.begin(), FItems.end(), [this](const TItem& A, const TItem& B) {
    return CompareStrings(A.String, B.String) < 0;
  });
  Changed();
}

void TWideStringList::SetSorted(bool Sorted) {
  if (Sorted == FSorted) return;
  // Sorts before the flag is set, so Find never bisects unsorted items. Duplicates already held
  // stay, whatever Duplicates says.
  if (Sorted) Sort();
  FSorted = Sorted;
}

void TWideStringList::SetCaseSensitive(bool CaseSensitive) {
  if (CaseSensitive == FCaseSensitive) return;
  FCaseSensitive = CaseSensitive;
  // The two orders differ: without case "a" precedes "B", with case "B" (0x42) precedes "a"
  // (0x61).
  if (FSorted) Sort();
}

int TWideStringList::CompareStrings(std::u16string_view S1, std::u16string_view S2) const {
  return FCaseSensitive ? WideCompareStr(S1, S2) : WideCompareText(S1, S2);
}

}  // namespace rtl
