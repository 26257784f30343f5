#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/string_list.h"

namespace rtl {

// A list of UTF-16 strings, each with an associated object (a pointer-sized
// value the list keeps but never owns): the dataset framework's string list,
// beside the 8-bit TStringList. TStrings states what every such list offers;
// TWideStringList keeps the strings.
//
// Text joins the strings, each followed by LineBreak ("\r\n" unless set);
// SetText splits at a carriage return, a line feed or the two together, and
// a break at the end of the text opens no further line. An update bracket
// (BeginUpdate ... EndUpdate, nesting) makes a list announce a series of
// changes once. Indexes outside the list raise rtl::Exception.
class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;
  virtual ~TStrings();

  virtual int Count() const = 0;
  virtual const std::u16string& Strings(int Index) const = 0;
  const std::u16string& operator[](int Index) const { return Strings(Index); }
  // Replaces the string at Index, keeping its object.
  virtual void Put(int Index, const std::u16string& S);
  virtual std::intptr_t Objects(int Index) const;
  virtual void PutObject(int Index, std::intptr_t Object);

  // Adds at the end (or, in a sorted list, at its place) and returns the index.
  int Add(const std::u16string& S) { return AddObject(S, 0); }
  virtual int AddObject(const std::u16string& S, std::intptr_t Object);
  void Insert(int Index, const std::u16string& S) { InsertObject(Index, S, 0); }
  virtual void InsertObject(int Index, const std::u16string& S, std::intptr_t Object) = 0;
  virtual void Delete(int Index) = 0;
  virtual void Clear() = 0;
  // The first string equal to S as CompareStrings sees it; -1 when none.
  virtual int IndexOf(std::u16string_view S) const;

  void AddStrings(const TStrings& Strings);
  // This list becomes a copy of Source (strings and objects), announced once.
  virtual void Assign(const TStrings& Source);
  // The same strings in the same order (objects aside).
  bool Equals(const TStrings& Other) const;

  std::u16string Text() const;
  virtual void SetText(std::u16string_view Text);
  const std::u16string& LineBreak() const { return FLineBreak; }
  void SetLineBreak(std::u16string LineBreak) { FLineBreak = std::move(LineBreak); }

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

 protected:
  // Called with True when the outermost bracket opens, False when it closes.
  virtual void SetUpdateState(bool Updating);
  // -1, 0 or 1: without regard to case here.
  virtual int CompareStrings(std::u16string_view S1, std::u16string_view S2) const;
  [[noreturn]] static void RaiseIndexError(int Index);

 private:
  int FUpdateCount = 0;
  std::u16string FLineBreak = u"\r\n";
};

// The string list that keeps its strings. Unsorted lists keep the order in
// which strings were added; sorted ones keep CompareStrings order (without
// case unless CaseSensitive) and search by bisection, treating a string they
// already hold as Duplicates says. OnChanging runs before and OnChange after
// each change, or once around an update bracket.
class TWideStringList : public TStrings {
 public:
  using TChangeEvent = std::function<void(TWideStringList&)>;

  TWideStringList() = default;
  ~TWideStringList() override;

  int Count() const override { return static_cast<int>(FItems.size()); }
  const std::u16string& Strings(int Index) const override { return At(Index).String; }
  void Put(int Index, const std::u16string& S) override;
  std::intptr_t Objects(int Index) const override { return At(Index).Object; }
  void PutObject(int Index, std::intptr_t Object) override;
  int AddObject(const std::u16string& S, std::intptr_t Object) override;
  // Refused for a sorted list.
  void InsertObject(int Index, const std::u16string& S, std::intptr_t Object) override;
  void Delete(int Index) override;
  void Clear() override;
  int IndexOf(std::u16string_view S) const override;

  // Bisection of a sorted list: True when found; Index is then the item (the
  // first of equal ones unless duplicates are accepted), else the place where
  // S would go.
  bool Find(std::u16string_view S, int& Index) const;
  void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool Sorted);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Duplicates) { FDuplicates = Duplicates; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool CaseSensitive);

  TChangeEvent OnChange;
  TChangeEvent OnChanging;

 protected:
  void SetUpdateState(bool Updating) override;
  int CompareStrings(std::u16string_view S1, std::u16string_view S2) const override;
  void Changing();
  void Changed();

 private:
  struct TItem {
    std::u16string String;
    std::intptr_t Object = 0;
  };
  const TItem& At(int Index) const;
  TItem& At(int Index) { return const_cast<TItem&>(std::as_const(*this).At(Index)); }
  void InsertItem(int Index, const std::u16string& S, std::intptr_t Object);

  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  TDuplicates FDuplicates = dupIgnore;
};

}  // namespace rtl
