/*
 * Feeds TransferAll scripted answers instead of real system calls and checks its result, its errno
 * and the offset each step was asked from. Each table row is one transfer, and its answers are
 * handed out in order by the step lambda, which also sets errno as a system call would.
 */
#include "engine/base/system_call.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace morvat {
namespace {

// A step of a transfer as the system might answer it: a count, or -1 with
// the error.
struct TStepAnswer {
  ssize_t Result;
  int Error = 0;
};

TEST(SystemCall, TransferAllRepeatsInterruptedStepsAndStopsAtTheEnd) {
  struct TCase {
    const char* Name;
    std::size_t Count;
    std::vector<TStepAnswer> Answers;
    ssize_t Expected;
    int ExpectedError;
    std::vector<std::size_t> Offsets;  // Done as each step was asked
  };
  // In the first row the interrupted step is asked again at 0, 3 bytes move the offset to 3, and 2
  // more reach the count of 5.
  const TCase cases[] = {
      {"interrupted, then in pieces", 5, {{-1, EINTR}, {3}, {-1, EINTR}, {2}}, 5, 0, {0, 0, 3, 3}},
      {"end of file first", 5, {{2}, {0}}, 2, 0, {0, 2}},
      {"failure after a piece", 5, {{2}, {-1, EIO}}, -1, EIO, {0, 2}},
      {"nothing asked: one step all the same", 0, {{0}}, 0, 0, {0}},
      {"nothing asked, refused", 0, {{-1, EBADF}}, -1, EBADF, {0}},
  };
  for (const TCase& c : cases) {
    std::vector<std::size_t> offsets;
    std::size_t next = 0;
    errno = 0;
    const ssize_t result = TransferAll(c.Count, [&](std::size_t Done) -> ssize_t {
      offsets.push_back(Done);
      // at() throws when TransferAll asks for more steps than the row scripts, so a surplus step
      // fails the test.
      const TStepAnswer& answer = c.Answers.at(next++);
      errno = answer.Error;
      return answer.Result;
    });
    // Saved at once, because the checks below may themselves change errno.
    const int error = errno;
    EXPECT_EQ(result, c.Expected) << c.Name;
    if (c.Expected < 0) {
      EXPECT_EQ(error, c.ExpectedError) << c.Name;
    }
    EXPECT_EQ(offsets, c.Offsets) << c.Name;
  }
}

}  // namespace
}  // namespace morvat
