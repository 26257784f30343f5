/*
 * Gives objects a readable class name, an assignment protocol, and components arranged in a tree
 * of owners. An owner holds its components in FComponents and deletes them in its destructor.
 * FFreeNotifies is a separate link in which two components list each other, so that either can go
 * first and clear the other's entry. A dying component tells its watchers, then its owner, whose
 * Notification passes the news down the tree, and frees its own components last.
 */
#include "platform/dataset/component.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/dataset/errors.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

// ---- TObject

TObject::~TObject() = default;

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // The demangler returns malloc memory, hence std::free as the deleter. "dataset::TComponent" is
  // cut after its last "::" to "TComponent"; if demangling fails, the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// ---- TPersistent

TPersistent::~TPersistent() = default;

// The source is asked to write itself into this object, so a class can support a pair from either
// side: by overriding Assign in the target or AssignTo in the source. A null source goes straight
// to the error.
void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    Source->AssignTo(this);
  } else {
    AssignError(nullptr, this);
  }
}

void TPersistent::AssignTo(TPersistent* Destination) const {
  AssignError(this, Destination);
}

TPersistent* TPersistent::GetOwner() const {
  return nullptr;
}

// ---- TComponent

bool IsValidIdent(std::u16string_view Name) {
  if (Name.empty()) return false;
  for (std::size_t i = 0; i < Name.size(); ++i) {
    const char16_t c = Name[i];
    // Every code unit from 0xC0 up counts as a letter, so a name such as "_æbler2" (æ is 0xE6)
    // passes. A digit is accepted only after the first place.
    const bool letter =
        (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0xC0;
    const bool digit = c >= u'0' && c <= u'9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

TComponent::TComponent(TComponent* AOwner) {
  if (AOwner != nullptr) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  NotifyDestruction();
  DestroyComponents();
}

void TComponent::NotifyDestruction() {
  // A derived destructor may have called this already; the call from ~TComponent then does
  // nothing.
  if (FDestructionNotified) return;
  FDestructionNotified = true;
  FComponentState |= csDestroying;
  // Those watching this component let go of it.
  while (!FFreeNotifies.empty()) {
    TComponent* watcher = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    auto& back = watcher->FFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    watcher->Notification(this, opRemove);
  }
  if (FOwner != nullptr) FOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int Index) const {
  if (Index < 0 || Index >= ComponentCount()) {
    throw EComponentError("Component index out of bounds (" + std::to_string(Index) + ")");
  }
  return FComponents[static_cast<std::size_t>(Index)];
}

TComponent* TComponent::FindComponent(std::u16string_view Name) const {
  // Unnamed components have an empty name, so without this check an empty search would find the
  // first of them.
  if (Name.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (rtl::WideSameText(c->FName, Name)) return c;
  return nullptr;
}

void TComponent::SetName(const std::u16string& NewName) {
  if (NewName == FName) return;
  if (!NewName.empty() && !IsValidIdent(NewName)) {
    throw EComponentError("'" + MessageText(NewName) + "' is not a valid component name");
  }
  // The checks come before the assignment, so a refused name leaves the old one in place. Without
  // an owner there is nothing to clash with.
  if (FOwner != nullptr) FOwner->ValidateRename(this, FName, NewName);
  FName = NewName;
}

void TComponent::ValidateRename(TComponent* AComponent, std::u16string_view CurName,
                                std::u16string_view NewName) {
  // A change of case only, "Tabel1" to "TABEL1", needs no search, since the component already
  // holds that name.
  if (NewName.empty() || rtl::WideSameText(CurName, NewName)) return;
  TComponent* other = FindComponent(NewName);
  if (other != nullptr && other != AComponent) {
    throw EComponentError("A component named " + MessageText(NewName) + " already exists");
  }
}

void TComponent::BeginLoading() {
  FComponentState |= csLoading | csReading;
}

void TComponent::Loaded() {
  FComponentState &= ~(csLoading | csReading);
}

void TComponent::Insert(TComponent* AComponent) {
  FComponents.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::Remove(TComponent* AComponent) {
  FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), AComponent),
                    FComponents.end());
  AComponent->FOwner = nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner == this) return;
  // The current name is passed as empty so that the component's own name is checked against the
  // new owner's components. This precedes the removal from the old owner, so a clash leaves the
  // component where it was.
  ValidateRename(AComponent, u"", AComponent->FName);
  if (AComponent->FOwner != nullptr) AComponent->FOwner->RemoveComponent(AComponent);
  Insert(AComponent);
  Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent->FOwner != this) return;
  // Sent before the removal, so the component is still in the owner's list while the others let go
  // of it.
  Notification(AComponent, opRemove);
  Remove(AComponent);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    // Taking the component out first clears its FOwner, so its destructor does not call back into
    // RemoveComponent. Its siblings therefore hear of it only if they are linked by
    // FreeNotification.
    Remove(c);
    delete c;
  }
}

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // Looking in one list is enough, because both lists are always changed together. A repeated
  // request adds nothing.
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end()) {
    FFreeNotifies.push_back(AComponent);
    AComponent->FFreeNotifies.push_back(this);
  }
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent),
                      FFreeNotifies.end());
  auto& back = AComponent->FFreeNotifies;
  back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  if (Operation == opRemove && AComponent != nullptr) RemoveFreeNotification(AComponent);
  // Passed on to the owned components (a copy: handlers may change the list).
  const std::vector<TComponent*> owned = FComponents;
  // Each pointer from the copy is looked up in the live list before use, so a component freed by
  // an earlier handler is not touched.
  for (TComponent* c : owned)
    if (std::find(FComponents.begin(), FComponents.end(), c) != FComponents.end())
      c->Notification(AComponent, Operation);
}

}  // namespace dataset
