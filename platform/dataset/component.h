#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dataset {

// The root of the framework's classes: a polymorphic object with a class name.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject();

  // The name of the object's most derived class, without its namespace.
  std::string ClassName() const;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// An object that can take the value of another. Assign asks the source to
// assign itself to this object (AssignTo); a pair that neither side knows
// raises the assignment error.
class TPersistent : public TObject {
 public:
  ~TPersistent() override;

  virtual void Assign(const TPersistent* Source);

 protected:
  virtual void AssignTo(TPersistent* Destination) const;
  // The object that owns this one, for its identity in messages.
  virtual TPersistent* GetOwner() const;
};

enum TOperation { opInsert, opRemove };

// States of a component, as bits.
enum TComponentStateFlag : unsigned {
  csLoading = 1,
  csReading = 2,
  csDestroying = 4,
  // There is no form designer: this bit is never set.
  csDesigning = 8,
};
using TComponentState = unsigned;

// A component: an object with an owner that frees it, a name unique among
// the components of its owner, and notifications.
//
// Ownership: a component made with an owner is freed by that owner (in its
// destructor); a component without owner is freed by whoever made it. A
// component is freed with delete; freeing removes it from its owner.
//
// Notifications: when a component is inserted into or removed from an owner,
// the owner's Notification runs, and the owner's Notification passes it on to
// every component it owns. A component that asked another for free
// notification (FreeNotification) gets Notification(that one, opRemove)
// when it is freed. Notifications are sent while the freed component is
// still whole only as far as the destructor that sends them; a destructor of
// a class that others point to calls NotifyDestruction first thing, so that
// they let go while the object is still whole. A Notification handler lets go
// of the pointer and calls nothing on the component being removed.
//
// Loading: there is no form streaming. Code that sets up components the way
// a stored form would calls BeginLoading, sets the properties, then Loaded;
// while loading, components remember some property values (Active,
// Connected) and apply them in Loaded.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const;
  // The owned component of that name (without regard to case), or null.
  TComponent* FindComponent(std::u16string_view Name) const;

  const std::u16string& Name() const { return FName; }
  // Renames the component: a name must be empty or an identifier (letters,
  // digits and "_", not starting with a digit) that no other component of the
  // owner has (without regard to case); else EComponentError.
  virtual void SetName(const std::u16string& NewName);

  std::intptr_t Tag = 0;

  TComponentState ComponentState() const { return FComponentState; }
  bool Loading() const { return (FComponentState & csLoading) != 0; }
  bool Destroying() const { return (FComponentState & csDestroying) != 0; }
  bool Designing() const { return false; }

  void BeginLoading();
  // Ends loading; a component applies what it remembered while loading.
  virtual void Loaded();

  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);
  void DestroyComponents();

  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Marks the component as being destroyed and tells those that watch it and
  // its owner's components that it goes; idempotent.
  void NotifyDestruction();

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  virtual void ValidateRename(TComponent* AComponent, std::u16string_view CurName,
                              std::u16string_view NewName);
  // Names the component without the checks (for derived renaming rules).
  void ChangeName(const std::u16string& NewName) { FName = NewName; }
  void SetComponentState(TComponentState Flags) { FComponentState |= Flags; }
  void ClearComponentState(TComponentState Flags) { FComponentState &= ~Flags; }

 private:
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::u16string FName;
  TComponentState FComponentState = 0;
  bool FDestructionNotified = false;
};

// Whether Name is a valid component name (an identifier).
bool IsValidIdent(std::u16string_view Name);

}  // namespace dataset
