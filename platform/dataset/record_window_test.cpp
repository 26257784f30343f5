// The window of record buffers: its size, fetching at its edges, the
// distances links see, resynchronising, failed fetches, aliasing buffers,
// buffer generations and bookmarks.

#include "platform/dataset/record_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryDataSet;
using mtest::TSpyLink;

std::vector<int> Ids(int From, int To) {
  std::vector<int> ids(static_cast<std::size_t>(To - From + 1));
  std::iota(ids.begin(), ids.end(), From);
  return ids;
}

class RecordWindow : public testing::Test {
 protected:
  void Make(int Records, int LinkBuffers) {
    DS = new TMemoryDataSet(&Owner, MakeStore(Records));
    Link.SetBufferCount(LinkBuffers);
    Link.SetDataSource(&Source);
    Source.SetDataSet(DS);
  }
  int Id() { return DS->FieldByName(u"Id")->AsInteger(); }

  TComponent Owner{nullptr};
  TDataSource Source{nullptr};
  TSpyLink Link;
  TMemoryDataSet* DS = nullptr;
};

TEST_F(RecordWindow, NextFetchesOnlyAtTheEdgeAndLinksSeeEachScrollsDistance) {
  Make(25, 10);
  DS->Open();
  EXPECT_EQ(DS->BufferCount(), 10);
  EXPECT_EQ(DS->WindowIds(), Ids(1, 10));
  const int afterOpen = DS->FetchCount();
  for (int i = 1; i <= 9; ++i) {
    DS->Next();
    EXPECT_EQ(Link.ActiveRecord(), i);
  }
  EXPECT_EQ(DS->FetchCount(), afterOpen);
  EXPECT_EQ(Link.Distances, std::vector<int>(9, 0));
  DS->Next();
  EXPECT_EQ(DS->FetchCount(), afterOpen + 1);
  EXPECT_EQ(Link.Distances.back(), 1);
  EXPECT_EQ(Link.ActiveRecord(), 9);
  EXPECT_EQ(DS->WindowIds(), Ids(2, 11));
  EXPECT_EQ(Id(), 11);

  EXPECT_EQ(DS->MoveBy(5), 5);
  EXPECT_EQ(Link.Distances.back(), 5);
  EXPECT_EQ(DS->WindowIds(), Ids(7, 16));
  EXPECT_EQ(DS->MoveBy(100), 9);  // to the last record
  EXPECT_TRUE(DS->Eof());
  EXPECT_EQ(Id(), 25);
  DS->Next();
  EXPECT_TRUE(DS->Eof());
  EXPECT_EQ(Id(), 25);

  DS->First();
  EXPECT_TRUE(DS->Bof());
  EXPECT_EQ(DS->WindowIds(), Ids(1, 10));
  DS->Last();
  EXPECT_EQ(DS->WindowIds(), Ids(16, 25));
  EXPECT_EQ(Link.ActiveRecord(), 9);
  const int beforePrior = DS->FetchCount();
  EXPECT_EQ(DS->MoveBy(-9), 9);
  EXPECT_EQ(DS->FetchCount(), beforePrior);
  DS->Prior();
  EXPECT_EQ(Link.Distances.back(), -1);
  EXPECT_EQ(DS->WindowIds(), Ids(15, 24));
  EXPECT_EQ(Id(), 15);
  EXPECT_EQ(DS->MoveBy(-100), 14);
  EXPECT_TRUE(DS->Bof());
}

TEST_F(RecordWindow, AWindowOfOneBufferMovesRecordByRecord) {
  Make(4, 1);
  DS->Open();
  std::vector<int> seen;
  for (; !DS->Eof(); DS->Next())
    seen.push_back(Id());
  for (DS->Prior(); !DS->Bof(); DS->Prior())
    seen.push_back(Id());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 3, 2, 1}));
  EXPECT_EQ(Link.Distances, (std::vector<int>{1, 1, 1, 0, -1, -1, -1, 0}));
}

TEST_F(RecordWindow, InsertsAndDeletesAfterTheRingTurned) {
  Make(10, 4);
  DS->Open();
  DS->MoveBy(5);  // the window scrolled twice: its ring's head moved
  EXPECT_EQ(DS->WindowIds(), Ids(3, 6));
  DS->Prior();
  DS->Insert();
  EXPECT_EQ(DS->WindowIds(), (std::vector<int>{3, 4, 0, 5}));
  DS->Cancel();
  EXPECT_EQ(DS->WindowIds(), Ids(3, 6));
  EXPECT_EQ(Id(), 5);
  DS->OnNewRecord = [](TDataSet*) { throw rtl::EDatabaseError("no"); };
  EXPECT_THROW(DS->Insert(), rtl::EDatabaseError);
  EXPECT_EQ(DS->WindowIds(), Ids(3, 6));
  EXPECT_EQ(Id(), 5);
  DS->OnNewRecord = nullptr;
  DS->Delete();
  EXPECT_EQ(Id(), 6);  // in the deleted record's row
  EXPECT_EQ(DS->WindowIds(), (std::vector<int>{3, 4, 6, 7}));
  DS->Prior();
  DS->Prior();
  DS->Prior();
  EXPECT_EQ(Id(), 2);
  EXPECT_EQ(DS->WindowIds(), (std::vector<int>{2, 3, 4, 6}));
}

TEST_F(RecordWindow, ItsSizeFollowsTheLargestLinkAndKeepsTheCurrentRecord) {
  Make(25, 3);
  TDataSource other(nullptr);
  other.SetDataSet(DS);
  TSpyLink big;
  big.SetBufferCount(7);
  big.SetDataSource(&other);
  DS->Open();
  EXPECT_EQ(DS->BufferCount(), 7);
  DS->MoveBy(6);
  EXPECT_EQ(Id(), 7);
  // The view of three rows follows the current record inside the window.
  EXPECT_EQ(Link.ActiveRecord(), 2);
  EXPECT_EQ(Link.RecordCount(), 3);
  big.SetDataSource(nullptr);
  EXPECT_EQ(DS->BufferCount(), 3);
  EXPECT_EQ(Id(), 7);
  EXPECT_EQ(DS->WindowRecordCount(), 3);
  Link.SetBufferCount(1);
  EXPECT_EQ(DS->BufferCount(), 1);  // at least one
  EXPECT_EQ(Id(), 7);
  Link.SetBufferCount(5);
  EXPECT_EQ(DS->WindowRecordCount(), 5);
  EXPECT_EQ(Id(), 7);
}

TEST_F(RecordWindow, ResyncExactSurfacesTheDatasetsOwnErrorAndCenterCentres) {
  Make(25, 5);
  DS->Open();
  DS->MoveBy(9);
  DS->Resync(rmCenter);
  EXPECT_EQ(Id(), 10);
  EXPECT_EQ(DS->WindowIds(), Ids(8, 12));
  EXPECT_EQ(Link.ActiveRecord(), 2);

  DS->Last();
  DS->UpdateCursorPos();
  const std::vector<int> window = DS->WindowIds();
  DS->Store().Remove(24);  // the current record goes behind the dataset's back
  try {
    DS->Resync(rmExact);
    FAIL();
  } catch (const rtl::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The memory dataset has no current record");
  }
  EXPECT_EQ(DS->WindowIds(), window);
  DS->Resync(0);  // without rmExact the nearest record stands in
  EXPECT_EQ(Id(), 24);
}

TEST_F(RecordWindow, AFailingFetchRaisesAndLeavesTheWindowNoScanEndsQuietly) {
  Make(25, 4);
  DS->Open();
  DS->MoveBy(3);
  const std::vector<int> window = DS->WindowIds();
  DS->FailFetch(1);
  EXPECT_THROW(DS->Next(), rtl::EDatabaseError);
  EXPECT_EQ(DS->WindowIds(), window);
  EXPECT_EQ(Id(), 4);
  EXPECT_FALSE(DS->Eof());
  DS->Next();
  EXPECT_EQ(Id(), 5);

  DS->First();
  DS->FailFetch(7);
  int seen = 0;
  EXPECT_THROW(
      {
        while (!DS->Eof()) {
          ++seen;
          DS->Next();
        }
      },
      rtl::EDatabaseError);
  EXPECT_LT(seen, 25);
  DS->FailFetch(2);
  EXPECT_THROW(DS->Last(), rtl::EDatabaseError);
  DS->First();
  EXPECT_EQ(Id(), 1);
}

// A step forward (Next, MoveBy(1)) goes its own way, without MoveBy's loop.
// From every place of seven records in windows of 1, 3 and 10 buffers, two
// steps leave the dataset as one MoveBy(2) does: the record, the window,
// Bof and Eof, the fetches made and the distance the links saw; and so they
// do when the next fetch fails (both raise).
TEST(RecordWindowStep, TwoStepsForwardEndAsAMoveByTwo) {
  struct TEnd {
    int Id = 0;
    bool Bof = false;
    bool Eof = false;
    std::vector<int> Window;
    int Fetches = 0;
    int Distance = 0;
    bool Raised = false;
    bool operator==(const TEnd&) const = default;
  };
  const auto run = [](int Buffers, int Start, bool Fail, bool Steps) {
    TComponent owner{nullptr};
    TDataSource source{nullptr};
    TSpyLink link;
    auto* ds = new TMemoryDataSet(&owner, MakeStore(7));
    link.SetBufferCount(Buffers);
    link.SetDataSource(&source);
    source.SetDataSet(ds);
    ds->Open();
    ds->MoveBy(Start);
    const int fetches = ds->FetchCount();
    link.Distances.clear();
    if (Fail) ds->FailFetch(1);
    TEnd end;
    try {
      if (Steps) {
        ds->Next();
        ds->Next();
      } else {
        ds->MoveBy(2);
      }
    } catch (const rtl::EDatabaseError&) {
      end.Raised = true;
    }
    end.Id = ds->FieldByName(u"Id")->AsInteger();
    end.Bof = ds->Bof();
    end.Eof = ds->Eof();
    end.Window = ds->WindowIds();
    end.Fetches = ds->FetchCount() - fetches;
    end.Distance = std::accumulate(link.Distances.begin(), link.Distances.end(), 0);
    return end;
  };
  for (const int buffers : {1, 3, 10}) {
    for (int start = 0; start < 7; ++start) {
      for (const bool fail : {false, true}) {
        SCOPED_TRACE("buffers " + std::to_string(buffers) + ", start " + std::to_string(start) +
                     (fail ? ", failing" : ""));
        const TEnd steps = run(buffers, start, fail, true);
        const TEnd moved = run(buffers, start, fail, false);
        EXPECT_EQ(steps.Id, moved.Id);
        EXPECT_EQ(steps.Bof, moved.Bof);
        EXPECT_EQ(steps.Eof, moved.Eof);
        EXPECT_EQ(steps.Window, moved.Window);
        EXPECT_EQ(steps.Fetches, moved.Fetches);
        EXPECT_EQ(steps.Distance, moved.Distance);
        EXPECT_EQ(steps.Raised, moved.Raised);
      }
    }
  }
}

// The window's slots against a model of them in window order (the spare
// last), through every operation in a long seeded mix, after the ring has
// turned many times: each record's buffer and the spare, which every fetch
// fills, stay where the model has them.
TEST(RecordWindowSlots, EveryOperationPlacesTheBuffersAsTheModelDoes) {
  for (const int capacity : {1, 2, 4}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    std::vector<TRecordBuffer> allocated;
    bool failAllocation = false;
    TRecordWindow window(
        [&] {
          if (failAllocation) throw std::bad_alloc();
          allocated.push_back(new std::uint8_t[1]);
          return allocated.back();
        },
        [&](TRecordBuffer& Buffer) {
          std::erase(allocated, Buffer);
          delete[] Buffer;
          Buffer = nullptr;
        });
    window.Allocate(capacity);
    // The model: the capacity's slots in window order, then the spare.
    std::vector<TRecordBuffer> slots(allocated.begin(), allocated.begin() + capacity + 1);
    int count = 0;
    int cap = capacity;
    const auto turn = [&](int From) {  // the slots from From on, then those before
      std::rotate(slots.begin(), slots.begin() + From, slots.end());
    };
    // The spare becomes the last record; a full window drops its first
    // record into the spare.
    const auto spareToLast = [&] {
      if (count < cap)
        std::swap(slots[static_cast<std::size_t>(count++)], slots.back());
      else
        turn(1);
    };
    std::mt19937 random(7);
    for (int step = 0; step < 3000; ++step) {
      const unsigned op = random() % 9;
      const int at = count > 0 ? static_cast<int>(random() % static_cast<unsigned>(count)) : 0;
      switch (op) {
        case 0:
        case 1:
          window.AdvanceToSpare();
          spareToLast();
          break;
        case 2:
          window.RenewSpare();
          window.AppendSpare();
          spareToLast();
          break;
        case 3:
          window.PrependSpare();
          turn(cap);
          count = std::min(count + 1, cap);
          break;
        case 4: {
          window.InsertSpare(at);
          const TRecordBuffer spare = slots.back();
          slots.pop_back();
          slots.insert(slots.begin() + at, spare);
          count = std::min(count + 1, cap);
          break;
        }
        case 5:
          if (count == 0) break;
          window.Remove(at);
          slots.push_back(slots[static_cast<std::size_t>(at)]);
          slots.erase(slots.begin() + at);
          --count;
          break;
        case 6:
          window.ResetToSpare();
          std::swap(slots.front(), slots.back());
          count = 1;
          break;
        case 7: {
          // A new capacity, the active record first, so that none drops out.
          window.SetActive(0);
          const int resized = 1 + static_cast<int>(random() % 5);
          if (resized > cap && random() % 2 == 0) {
            // A failed growth leaves the window as it was.
            failAllocation = true;
            EXPECT_THROW(window.Resize(resized), std::bad_alloc);
            failAllocation = false;
            break;
          }
          const std::size_t before = allocated.size();
          window.Resize(resized);
          const TRecordBuffer spare = slots.back();
          slots.resize(static_cast<std::size_t>(std::min(cap, resized)));
          for (std::size_t i = before; i < allocated.size(); ++i)
            slots.push_back(allocated[i]);
          slots.push_back(spare);
          cap = resized;
          count = std::min(count, cap);
          break;
        }
        default:
          if (step % 2 == 0) window.Empty(), count = 0;
          break;
      }
      ASSERT_EQ(window.Count(), count) << "step " << step;
      ASSERT_EQ(window.Capacity(), cap) << "step " << step;
      for (int i = 0; i < cap; ++i)
        ASSERT_EQ(window.Buffer(i), slots[static_cast<std::size_t>(i)]) << "step " << step;
      ASSERT_EQ(window.Spare(), slots.back()) << "step " << step;
      if (count > 0) window.SetActive(count - 1);
      ASSERT_EQ(window.ActiveBuffer(), count > 0 ? slots[static_cast<std::size_t>(count - 1)]
                                                 : nullptr);
    }
  }
}

TEST_F(RecordWindow, AliasedBuffersAreNeitherCopiedOverEachOtherNorFreed) {
  Make(8, 4);
  DS->AliasBuffers = true;
  DS->Open();
  EXPECT_EQ(DS->BuffersAllocated(), 0);
  DS->MoveBy(5);
  DS->Last();
  DS->First();
  DS->Insert();
  DS->Cancel();
  DS->Edit();
  DS->FieldByName(u"Name")->SetAsString(u"shared");
  DS->Post();
  DS->Delete();
  DS->Close();  // the address sanitizer reports a copy onto itself or a stray free
  EXPECT_EQ(DS->BuffersAllocated(), 0);
}

TEST_F(RecordWindow, GenerationsChangeWhenABufferIsRefilledOrFreed) {
  Make(25, 3);
  DS->Open();
  const TRecordBuffer first = DS->ActiveBuffer();
  const std::uint64_t generation = DS->RecordBufferGeneration(first);
  EXPECT_NE(generation, 0u);
  DS->Next();
  DS->Next();
  EXPECT_EQ(DS->RecordBufferGeneration(first), generation);  // still record 1
  DS->Next();                                                // record 1 leaves the window
  EXPECT_NE(DS->RecordBufferGeneration(first), generation);
  const TRecordBuffer current = DS->ActiveBuffer();
  const std::uint64_t now = DS->RecordBufferGeneration(current);
  DS->ReplaceRecordBuffers();  // as an index change rebuilds the ring
  EXPECT_NE(DS->RecordBufferGeneration(current), now);
  EXPECT_EQ(DS->RecordBufferGeneration(nullptr), 0u);
}

TEST_F(RecordWindow, BookmarksCarryTheirLayoutAndForeignOnesAreRefused) {
  Make(10, 3);
  DS->Open();
  DS->MoveBy(4);
  const TBookmark five = DS->GetBookmark();
  EXPECT_EQ(five.Bytes().size(), 4u);
  DS->Last();
  const TBookmark ten = DS->GetBookmark();
  EXPECT_TRUE(DS->BookmarkValid(five));
  EXPECT_EQ(DS->CompareBookmarks(five, ten), -1);
  EXPECT_EQ(DS->CompareBookmarks(ten, five), 1);
  EXPECT_EQ(DS->CompareBookmarks(five, TBookmark()), -1);
  EXPECT_EQ(DS->CompareBookmarks(TBookmark(), five), 1);
  EXPECT_EQ(DS->CompareBookmarks(TBookmark(), TBookmark()), 0);
  DS->GotoBookmark(five);
  EXPECT_EQ(Id(), 5);

  // The same bytes from another dataset.
  TMemoryDataSet other(nullptr, MakeStore(10));
  other.Open();
  other.MoveBy(4);
  const TBookmark foreign = other.GetBookmark();
  EXPECT_FALSE(DS->BookmarkValid(foreign));
  EXPECT_THROW(DS->GotoBookmark(foreign), rtl::EDatabaseError);
  EXPECT_THROW(DS->CompareBookmarks(five, foreign), rtl::EDatabaseError);
  // A bookmark of the dataset before it was opened again.
  DS->Close();
  DS->Open();
  EXPECT_FALSE(DS->BookmarkValid(five));
  EXPECT_THROW(DS->GotoBookmark(five), rtl::EDatabaseError);
  // A bookmark of a record that went.
  DS->MoveBy(2);
  const TBookmark three = DS->GetBookmark();
  DS->Delete();
  EXPECT_FALSE(DS->BookmarkValid(three));
  EXPECT_THROW(DS->GotoBookmark(three), rtl::EDatabaseError);
}

}  // namespace
}  // namespace dataset
