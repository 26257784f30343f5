/*
 * Tests ownership, naming and notification of components, the texts of error messages, the
 * replaceable exception handler, and the announcements of collections. TWatcher turns
 * notifications into text lines and TTestCollection stores the pointers given to Update, so that
 * tests can compare whole sequences, order included. Logs are cleared after the setup steps, which
 * produce entries of their own.
 */
#include "platform/dataset/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dataset/collection.h"
#include "platform/dataset/errors.h"

namespace dataset {
namespace {

// A component that writes down its notifications.
class TWatcher : public TComponent {
 public:
  using TComponent::TComponent;
  std::vector<std::string>* Log = nullptr;

 protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    // Logged before the inherited call passes the notification on, so an owner's line comes ahead
    // of those of its components.
    if (Log != nullptr)
      Log->push_back(MessageText(Name()) + (Operation == opInsert ? " +" : " -") +
                     MessageText(AComponent->Name()));
    TComponent::Notification(AComponent, Operation);
  }
};

TEST(Component, OwnerFreesItsComponentsAndFreeingRemovesFromOwner) {
  auto* owner = new TComponent(nullptr);
  auto* a = new TComponent(owner);
  auto* b = new TComponent(owner);
  a->SetName(u"A");
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->FindComponent(u"a"), a);
  // Deleting b also takes it out of the owner's list; otherwise the owner would delete it a second
  // time.
  delete b;
  EXPECT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_THROW(owner->Components(1), EComponentError);
  delete owner;  // frees a; the address sanitizer sees a leak or a double free otherwise
}

TEST(Component, NamesAreIdentifiersUniqueAmongTheOwnersComponents) {
  TComponent owner(nullptr);
  auto* a = new TComponent(&owner);
  auto* b = new TComponent(&owner);
  a->SetName(u"Tabel1");
  EXPECT_THROW(b->SetName(u"TABEL1"), EComponentError);
  EXPECT_TRUE(b->Name().empty());
  // One name for each broken rule: a leading digit, a space, a hyphen.
  for (const char16_t* bad : {u"1abc", u"a b", u"a-b"})
    EXPECT_THROW(b->SetName(bad), EComponentError);
  b->SetName(u"_\u00e6bler2");
  a->SetName(u"TABEL1");  // its own name in other letters
  EXPECT_EQ(a->Name(), u"TABEL1");
  a->SetName(u"");
  b->SetName(u"");  // empty names never clash
}

TEST(Component, InsertAndRemoveReachTheOwnersComponentsAndFreeNotificationsTheWatchers) {
  std::vector<std::string> log;
  TWatcher owner(nullptr);
  owner.SetName(u"Owner");
  owner.Log = &log;
  auto* sibling = new TWatcher(&owner);
  sibling->SetName(u"Sibling");
  sibling->Log = &log;
  // The constructor inserts sibling before it has a name, so the log already holds "Owner +" with
  // nothing after it.
  log.clear();
  auto* added = new TComponent(nullptr);
  added->SetName(u"Added");
  owner.InsertComponent(added);
  EXPECT_EQ(log, (std::vector<std::string>{"Owner +Added", "Sibling +Added"}));

  TWatcher outsider(nullptr);
  outsider.SetName(u"Outsider");
  outsider.Log = &log;
  outsider.FreeNotification(added);
  log.clear();
  delete added;
  // Watchers linked by FreeNotification are told first, then the owner, which logs and passes the
  // removal on to sibling. The component added is a plain TComponent and logs nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"Outsider -Added", "Owner -Added", "Sibling -Added"}));
}

TEST(Component, ClassNamesAndTheAssignmentError) {
  TComponent a(nullptr);
  EXPECT_EQ(a.ClassName(), "TComponent");
  try {
    // Neither side overrides Assign or AssignTo, so the request runs through both defaults and
    // ends in the error, even for an object assigned to itself.
    a.Assign(&a);
    FAIL();
  } catch (const rtl::EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TComponent to a TComponent");
  }
  EXPECT_THROW(a.Assign(nullptr), rtl::EConvertError);
}

TEST(Component, DatabaseErrorPutsTheComponentNameFirst) {
  TComponent named(nullptr);
  named.SetName(u"Kunder");
  try {
    DatabaseErrorFmt(messages::FieldNotFound, {"Konto"}, &named);
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Kunder: Field 'Konto' not found");
  }
  TComponent unnamed(nullptr);
  EXPECT_THROW(DatabaseError("x", &unnamed), rtl::EDatabaseError);
  EXPECT_EQ(FormatMessage("%s of %s, 100%%", {"a", "b"}), "a of b, 100%");
}

TEST(Component, ApplicationExceptionHandlerIsReplaceableAndNeverThrows) {
  std::vector<std::string> seen;
  TComponent sender(nullptr);
  const TExceptionHandler previous =
      SetApplicationExceptionHandler([&](TObject* Sender, std::exception_ptr E) {
        EXPECT_EQ(Sender, &sender);
        try {
          std::rethrow_exception(E);
        } catch (const std::exception& e) {
          seen.push_back(e.what());
        }
        // Must not escape from ApplicationHandleException, or the test would end with an uncaught
        // exception.
        throw std::runtime_error("the handler fails too");
      });
  try {
    throw rtl::EDatabaseError("shown");
  } catch (...) {
    // Called inside the catch block, while the exception to be handed to the handler is still the
    // current one.
    ApplicationHandleException(&sender);
  }
  // The handler refers to seen and sender, so it must be gone before these locals are.
  SetApplicationExceptionHandler(previous);
  EXPECT_EQ(seen, std::vector<std::string>{"shown"});
}

// ---- Collections

class TTestItem : public TCollectionItem {
 public:
  int Value = 0;
  // Announces a change of this item alone; writing Value directly, as other tests do, announces
  // nothing.
  void SetValue(int V) {
    Value = V;
    Changed(false);
  }
  // Copies Value only. The ID and the collection stay those of the receiving item, and the base
  // class raises the error for any other kind of source.
  void Assign(const TPersistent* Source) override {
    if (const auto* item = dynamic_cast<const TTestItem*>(Source)) {
      Value = item->Value;
      return;
    }
    TCollectionItem::Assign(Source);
  }
};

class TTestCollection : public TCollection {
 public:
  TTestCollection() : TCollection([]() -> TCollectionItem* { return new TTestItem(); }) {}
  std::vector<TCollectionItem*> Updates;
  TTestItem* Item(int I) const { return static_cast<TTestItem*>(Items(I)); }

 protected:
  void Update(TCollectionItem* Item) override { Updates.push_back(Item); }
};

TEST(Collection, ChangesOfOneItemAndOfTheWholeAndTheUpdateBracket) {
  TTestCollection c;
  auto* first = static_cast<TTestItem*>(c.Add());
  EXPECT_EQ(c.Updates, std::vector<TCollectionItem*>{nullptr});
  c.Updates.clear();
  first->SetValue(3);
  EXPECT_EQ(c.Updates, std::vector<TCollectionItem*>{first});
  c.Updates.clear();
  // With two brackets open, the first EndUpdate only lowers the count to 1. The second reports the
  // added item and the changed value together as one null entry, although SetValue alone would
  // have named its item.
  c.BeginUpdate();
  c.BeginUpdate();
  c.Add();
  first->SetValue(4);
  c.EndUpdate();
  EXPECT_TRUE(c.Updates.empty());
  c.EndUpdate();
  EXPECT_EQ(c.Updates, std::vector<TCollectionItem*>{nullptr});
  EXPECT_EQ(first->DisplayName(), u"TTestItem");
  // The new item is appended at 2 and moved to 0, which pushes first from 0 to 1. Deleting first
  // then leaves two of the three.
  EXPECT_EQ(c.Insert(0)->Index(), 0);
  EXPECT_EQ(first->Index(), 1);
  EXPECT_EQ(c.FindItemID(first->ID()), first);
  delete first;  // leaves its collection
  EXPECT_EQ(c.Count(), 2);
  EXPECT_THROW(c.Items(2), EComponentError);
}

TEST(Collection, AssignCopiesTheItems) {
  TTestCollection a;
  static_cast<TTestItem*>(a.Add())->Value = 7;
  static_cast<TTestItem*>(a.Add())->Value = 8;
  TTestCollection b;
  b.Add();
  b.Updates.clear();
  b.Assign(&a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(b.Item(0)->Value, 7);
  EXPECT_EQ(b.Item(1)->Value, 8);
  // One removal and two additions, yet a single entry: the bracket of Clear is nested in that of
  // Assign.
  EXPECT_EQ(b.Updates, std::vector<TCollectionItem*>{nullptr});  // once
  TComponent other(nullptr);
  // The source is refused before Clear is reached, so b keeps its items.
  EXPECT_THROW(b.Assign(&other), rtl::EConvertError);
}

}  // namespace
}  // namespace dataset
