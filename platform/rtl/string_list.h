#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace rtl {

// How a sorted string list treats a string that it already holds.
enum TDuplicates { dupIgnore, dupAccept, dupError };

// Binary search over the items Low .. Count - 1 of a sorted list:
// Compare(i) gives the order (-1, 0, 1) of item i against the string sought.
// True when found; Index is then the first equal item (unless duplicates are
// accepted, when it is any equal one), else where the string would go.
template <class TCompare>
bool BisectSorted(int Low, int Count, TDuplicates Duplicates, int& Index, TCompare Compare) {
  bool found = false;
  int high = Count - 1;
  while (Low <= high) {
    const int middle = Low + (high - Low) / 2;
    const int order = Compare(middle);
    if (order < 0) {
      Low = middle + 1;
    } else {
      high = middle - 1;
      if (order == 0) {
        found = true;
        if (Duplicates != dupAccept) Low = middle;
      }
    }
  }
  Index = Low;
  return found;
}

// A list of 8-bit strings, each with an associated object: a pointer-sized
// value that the list keeps but never owns (a number, or a pointer cast to
// std::intptr_t). A sorted list keeps its strings in order and searches them
// by binary search; an unsorted one keeps the order in which they were added.
//
// Strings compare by CompareStrings: unsigned byte order with CaseSensitive,
// else the byte order of their Windows-1252 upper-case forms. A new list is
// unsorted, ignores duplicates and ignores case. Errors raise rtl::Exception.
class TStringList {
 public:
  TStringList() = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;
  virtual ~TStringList();

  int Count() const { return static_cast<int>(FItems.size()); }
  const std::string& Strings(int Index) const { return At(Index).String; }
  const std::string& operator[](int Index) const { return Strings(Index); }
  std::intptr_t Objects(int Index) const { return At(Index).Object; }
  void SetObject(int Index, std::intptr_t Object) { At(Index).Object = Object; }

  // Adds S with its object and returns its index: at the end of an unsorted
  // list, at its place in a sorted one. A sorted list that already holds S
  // returns the index of that item (leaving its object) when it ignores
  // duplicates, and raises when it refuses them.
  int Add(const std::string& S) { return AddObject(S, 0); }
  int AddObject(const std::string& S, std::intptr_t Object);
  // Inserts at Index (0 to Count); refused for a sorted list.
  void Insert(int Index, const std::string& S) { InsertObject(Index, S, 0); }
  void InsertObject(int Index, const std::string& S, std::intptr_t Object);
  void Delete(int Index);
  void Clear() { FItems.clear(); }
  // The index of S, -1 when absent: a binary search in a sorted list, else
  // the first item that compares equal.
  int IndexOf(const std::string& S) const;

  // Binary search of a sorted list for S. True when found; Index is then the
  // item found (the first of equal items unless duplicates are accepted), or
  // else the position where S would be inserted.
  virtual bool Find(const std::string& S, int& Index) const;
  // Puts the items in the order of CompareStrings; items that compare equal
  // keep their order.
  virtual void Sort();

  bool Sorted() const { return FSorted; }
  // Sorting a list sorts its items first.
  void SetSorted(bool Sorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Duplicates) { FDuplicates = Duplicates; }
  bool CaseSensitive() const { return FCaseSensitive; }
  // A sorted list is sorted again in the new order.
  void SetCaseSensitive(bool CaseSensitive);

 protected:
  // -1, 0 or 1 as S1 sorts before, with or after S2.
  virtual int CompareStrings(const std::string& S1, const std::string& S2) const;

  // The binary search behind Find over the items from Low on: Compare(item)
  // gives the order of an item against the string sought.
  template <class TCompare>
  bool Search(int Low, int& Index, TCompare Compare) const {
    return BisectSorted(Low, Count(), FDuplicates, Index,
                        [&](int I) { return Compare(FItems[static_cast<std::size_t>(I)].String); });
  }

  // Stable sort of the items: Compare(a, b) orders two strings as -1, 0, 1.
  template <class TCompare>
  void SortItems(TCompare Compare) {
    std::stable_sort(FItems.begin(), FItems.end(), [&Compare](const TItem& A, const TItem& B) {
      return Compare(A.String, B.String) < 0;
    });
  }

 private:
  struct TItem {
    std::string String;
    std::intptr_t Object;
  };

  const TItem& At(int Index) const;
  TItem& At(int Index) {
    return const_cast<TItem&>(static_cast<const TStringList*>(this)->At(Index));
  }

  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = dupIgnore;
};

}  // namespace rtl
