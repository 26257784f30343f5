// The record lock set against a plain ordered set: the same answers after
// every lock and release, whether one record is held or many.

#include "engine/storage/record_lock_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace morvat {
namespace {

void ExpectSame(const TMORVATRecordLockSet& Locks, const std::set<std::int32_t>& Model) {
  ASSERT_EQ(Locks.Empty(), Model.empty());
  for (std::int32_t record = 1; record <= 41; ++record) {
    SCOPED_TRACE(record);
    EXPECT_EQ(Locks.Contains(record), Model.contains(record));
    std::int32_t from = record;
    const auto at = Model.lower_bound(record);
    ASSERT_EQ(Locks.FirstFrom(from), at != Model.end());
    EXPECT_EQ(from, at != Model.end() ? *at : record);
    std::int32_t after = record;
    const auto next = Model.upper_bound(record);
    ASSERT_EQ(Locks.NextAfter(after), next != Model.end());
    EXPECT_EQ(after, next != Model.end() ? *next : record);
  }
}

TEST(RecordLockSetTest, AnswersAsAnOrderedSet) {
  // Held at most: one (a statement's rows in turn), a few, many.
  for (const std::size_t most : {1u, 3u, 40u}) {
    SCOPED_TRACE(most);
    std::mt19937 random(static_cast<std::uint32_t>(most));
    TMORVATRecordLockSet locks;
    std::set<std::int32_t> model;
    for (int step = 0; step < 400; ++step) {
      const std::int32_t record = std::uniform_int_distribution<std::int32_t>(1, 40)(random);
      if (model.contains(record)) {
        locks.Erase(record);
        model.erase(record);
      } else if (model.size() < most) {
        locks.Insert(record);
        model.insert(record);
      }
      ExpectSame(locks, model);
      if (HasFailure()) return;
    }
    locks.Clear();
    ExpectSame(locks, {});
  }
}

TEST(RecordLockSetTest, TheHighestRecordHasNoneAfterIt) {
  TMORVATRecordLockSet locks;
  locks.Insert(INT32_MAX);
  std::int32_t record = INT32_MAX - 1;
  ASSERT_TRUE(locks.NextAfter(record));
  EXPECT_EQ(record, INT32_MAX);
  EXPECT_FALSE(locks.NextAfter(record));
  EXPECT_EQ(record, INT32_MAX);
}

}  // namespace
}  // namespace morvat
