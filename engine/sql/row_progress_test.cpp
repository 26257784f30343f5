#include "engine/sql/row_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvat {
namespace {

// What a pass tells: the percents, and whether each step went on.
struct ProgressTold {
  std::vector<int> percents;
  std::vector<bool> steps;
  bool finished = false;
  friend bool operator==(const ProgressTold&, const ProgressTold&) = default;
};

// The progress worked out at every step, as the percent is defined: the
// steps so far (before this one) over the total, told once it has grown by
// the step since it was last told.
ProgressTold ModelProgress(std::int32_t total, std::int32_t step, const std::vector<std::int32_t>& records,
           int abort_at) {
  ProgressTold told;
  std::int64_t steps = 1;
  std::int32_t last_percent = 0;
  std::int32_t last_record = -1;
  bool aborted = false;
  for (const std::int32_t record : records) {
    if (record == last_record) {
      told.steps.push_back(true);
      continue;
    }
    last_record = record;
    const std::int32_t percent =
        total > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(100, steps * 100 / total))
                  : 100;
    ++steps;
    if (percent < step + last_percent) {
      told.steps.push_back(true);
      continue;
    }
    told.percents.push_back(percent);
    last_percent = percent;
    aborted = percent >= abort_at;
    told.steps.push_back(!aborted);
    if (aborted) break;
  }
  if (!aborted && last_percent != 100) told.percents.push_back(100);
  told.finished = !aborted;
  return told;
}

ProgressTold RunProgress(std::int32_t total, std::int32_t step, const std::vector<std::int32_t>& records,
         int abort_at) {
  ProgressTold told;
  TMORVATRowProgress progress(total, step, [&](std::uint8_t Percent, bool& Abort) {
    told.percents.push_back(Percent);
    Abort = Percent >= abort_at;
  });
  for (const std::int32_t record : records) {
    const bool on = progress.Step(record);
    told.steps.push_back(on);
    if (!on) break;
  }
  told.finished = progress.Finish();
  return told;
}

// The percents are told at the steps where the plain division reaches them:
// totals below, at and above 100 rows, totals of none, steps of 0, 1, odd
// sizes, 100 and above, rows read twice in a row (one step), more rows than
// the total (100 % at most), and an abort.
TEST(RowProgressTest, TellsThePercentsAtTheStepsThatReachThem) {
  struct Case {
    std::int32_t total;
    std::int32_t rows;
  };
  const Case cases[] = {{0, 5},  {-1, 5},  {1, 3},     {3, 5},       {7, 7},
                        {99, 99}, {100, 100}, {101, 130}, {997, 1000}, {100'000, 100'000}};
  for (const Case& c : cases) {
    std::vector<std::int32_t> records;
    for (std::int32_t row = 1; row <= c.rows; ++row) {
      records.push_back(row);
      if (row % 3 == 0) records.push_back(row);  // the same slot again
    }
    for (const std::int32_t step : {-5, 0, 1, 3, 7, 33, 100, 101}) {
      for (const int abort_at : {1000, 50}) {
        SCOPED_TRACE(testing::Message() << "total " << c.total << " rows " << c.rows << " step "
                                        << step << " abort at " << abort_at);
        EXPECT_EQ(RunProgress(c.total, step, records, abort_at), ModelProgress(c.total, step, records, abort_at));
      }
    }
  }
}

}  // namespace
}  // namespace morvat
