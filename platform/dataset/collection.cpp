/*
 * Keeps an ordered list of items that it owns, with a pointer back from each item to its
 * collection. Whichever side starts it, joining and leaving go through InsertItem and RemoveItem,
 * which keep both ends of that link in step, notify, and then announce the change. An announcement
 * calls Update at once or, while FUpdateCount is above zero, only sets a flag that the closing
 * EndUpdate turns into a single Update(nullptr).
 */
#include "platform/dataset/collection.h"

#include <algorithm>
#include <iterator>

#include "platform/dataset/errors.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

// ---- TCollectionItem

TCollectionItem::~TCollectionItem() {
  // The derived part of the item is already destroyed here, so a Notify override that gets
  // cnExtracting must treat it as a plain TCollectionItem.
  if (FCollection != nullptr) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* Value) {
  if (Value == FCollection) return;
  if (FCollection != nullptr) FCollection->RemoveItem(this);
  if (Value != nullptr) Value->InsertItem(this);
}

int TCollectionItem::Index() const {
  if (FCollection == nullptr) return -1;
  const auto& items = FCollection->FItems;
  return static_cast<int>(std::find(items.begin(), items.end(), this) - items.begin());
}

void TCollectionItem::SetIndex(int Value) {
  const int current = Index();
  if (current < 0 || Value == current) return;
  auto& items = FCollection->FItems;
  // Value is the final position, counted after the item has been taken out. Moving A to 2 in A B C
  // D gives B C D and then B C A D; a value of 9 is clamped to 3, the end.
  Value = std::clamp(Value, 0, static_cast<int>(items.size()) - 1);
  items.erase(items.begin() + current);
  items.insert(items.begin() + Value, this);
  FCollection->ItemMoved(this);
  Changed(true);
}

std::u16string TCollectionItem::DisplayName() const {
  return rtl::AnsiToWide(ClassName());
}

void TCollectionItem::Changed(bool AllItems) {
  if (FCollection == nullptr) return;
  if (AllItems)
    FCollection->Changed();
  else
    FCollection->ItemChanged(this);
}

TPersistent* TCollectionItem::GetOwner() const {
  return FCollection;
}

// ---- TCollection

TCollection::TCollection(TCollectionItemClass ItemClass) : FItemClass(ItemClass) {}

TCollection::~TCollection() {
  FUpdateCount = 1;  // nothing announced while the items go
  // The item's destructor calls RemoveItem, which shrinks FItems; that is what ends the loop.
  while (!FItems.empty())
    delete FItems.back();
}

TCollectionItem* TCollection::Items(int Index) const {
  if (Index < 0 || Index >= Count()) {
    throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
  }
  return FItems[static_cast<std::size_t>(Index)];
}

TCollectionItem* TCollection::Add() {
  TCollectionItem* item = FItemClass();
  InsertItem(item);
  return item;
}

// The item is appended and then moved, so outside a bracket a real move announces the whole
// collection twice.
TCollectionItem* TCollection::Insert(int Index) {
  TCollectionItem* item = Add();
  item->SetIndex(Index);
  return item;
}

void TCollection::Delete(int Index) {
  TCollectionItem* item = Items(Index);
  // Sent while the item is still whole and in the list; cnExtracting follows from its destructor.
  Notify(item, cnDeleting);
  delete item;
}

void TCollection::Clear() {
  if (FItems.empty()) return;
  BeginUpdate();
  try {
    while (!FItems.empty())
      Delete(Count() - 1);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TCollectionItem* TCollection::FindItemID(int ID) const {
  for (TCollectionItem* item : FItems)
    if (item->FID == ID) return item;
  return nullptr;
}

void TCollection::BeginUpdate() {
  ++FUpdateCount;
}

void TCollection::EndUpdate() {
  if (FUpdateCount > 0 && --FUpdateCount == 0 && FChangedInUpdate) {
    // Cleared before Update runs, so that a bracket opened inside Update starts with a clean flag.
    FChangedInUpdate = false;
    Update(nullptr);
  }
}

void TCollection::Assign(const TPersistent* Source) {
  const auto* source = dynamic_cast<const TCollection*>(Source);
  if (source == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Without this check Clear would empty the source before it is copied.
  if (source == this) return;
  BeginUpdate();
  try {
    Clear();
    for (const TCollectionItem* item : source->FItems)
      Add()->Assign(item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::Update(TCollectionItem*) {}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

void TCollection::ItemMoved(TCollectionItem*) {}

void TCollection::Changed() {
  if (FUpdateCount == 0)
    Update(nullptr);
  else
    FChangedInUpdate = true;
}

void TCollection::ItemChanged(TCollectionItem* Item) {
  if (FUpdateCount == 0)
    Update(Item);
  else
    FChangedInUpdate = true;
}

void TCollection::InsertItem(TCollectionItem* Item) {
  FItems.push_back(Item);
  Item->FCollection = this;
  // The ID is set before Notify, so an override can already rely on it. FNextID only counts up,
  // and an item that changes collection gets a new ID.
  Item->FID = FNextID++;
  Notify(Item, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* Item) {
  Notify(Item, cnExtracting);
  // Searched from the end: a collection cleared or freed gives up its last
  // item each time.
  const auto found = std::find(FItems.rbegin(), FItems.rend(), Item);
  // base() of a reverse iterator points one past its element, so the iterator is advanced first:
  // for the last item this yields end() - 1.
  if (found != FItems.rend()) FItems.erase(std::next(found).base());
  Item->FCollection = nullptr;
  Changed();
}

TOwnedCollection::~TOwnedCollection() = default;

}  // namespace dataset
