#pragma once

#include <string>
#include <vector>

#include "platform/dataset/component.h"

namespace dataset {

class TCollection;

// One item of a collection. Items are made by their collection (Add, Insert)
// or made alone and placed with SetCollection; a collection frees its items,
// and freeing an item removes it from its collection.
class TCollectionItem : public TPersistent {
 public:
  TCollectionItem() = default;
  ~TCollectionItem() override;

  TCollection* Collection() const { return FCollection; }
  // Moves the item to the end of another collection (or out of any).
  void SetCollection(TCollection* Value);
  int Index() const;
  void SetIndex(int Value);
  // A number unique in the collection, never used again there.
  int ID() const { return FID; }
  // The item's name for people: the class name unless a derived class says.
  virtual std::u16string DisplayName() const;

 protected:
  // Tells the collection that this item (or, with AllItems, the whole
  // collection) changed.
  void Changed(bool AllItems);
  TPersistent* GetOwner() const override;

 private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

// The factory of a collection's items.
using TCollectionItemClass = TCollectionItem* (*)();

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

// A list of items of one class. Changes are announced through Update: with
// the item for a change of one item, with null for a change of the whole;
// inside an update bracket (BeginUpdate ... EndUpdate, nesting) nothing is
// announced until the bracket closes, and then the whole once.
class TCollection : public TPersistent {
 public:
  explicit TCollection(TCollectionItemClass ItemClass);
  ~TCollection() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EComponentError for an index outside the list.
  TCollectionItem* Items(int Index) const;
  TCollectionItem* Add();
  TCollectionItem* Insert(int Index);
  void Delete(int Index);
  void Clear();
  TCollectionItem* FindItemID(int ID) const;
  TCollectionItemClass ItemClass() const { return FItemClass; }

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  // From another collection: the items are replaced by copies (each new
  // item assigned from the source's item at its place).
  void Assign(const TPersistent* Source) override;

 protected:
  virtual void Update(TCollectionItem* Item);
  virtual void Notify(TCollectionItem* Item, TCollectionNotification Action);
  // Announced at once (also inside an update bracket) when an item moved to
  // another place in the list (SetIndex), before the change is announced.
  virtual void ItemMoved(TCollectionItem* Item);
  // Announces a change of the whole collection, or marks it for the end of
  // the bracket.
  void Changed();

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* Item);
  void RemoveItem(TCollectionItem* Item);
  void ItemChanged(TCollectionItem* Item);

  TCollectionItemClass FItemClass;
  std::vector<TCollectionItem*> FItems;
  int FUpdateCount = 0;
  int FNextID = 0;
  bool FChangedInUpdate = false;
};

// A collection that names an owner (for messages and for items that need
// the object they describe).
class TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* Owner, TCollectionItemClass ItemClass)
      : TCollection(ItemClass), FOwner(Owner) {}
  ~TOwnedCollection() override;

  TPersistent* Owner() const { return FOwner; }

 protected:
  TPersistent* GetOwner() const override { return FOwner; }

 private:
  TPersistent* FOwner;
};

}  // namespace dataset
