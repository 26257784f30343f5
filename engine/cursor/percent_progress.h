#pragma once

// Progress of a long cursor operation in whole percents: a percentage is sent
// when it has moved on by the session's step since the last one sent, and
// 100 once at the end whatever was sent before.

#include <algorithm>
#include <cstdint>

#include "engine/cursor/cursor.h"

namespace morvat {

class TMORVATPercentProgress {
 public:
  TMORVATPercentProgress(const TMORVATProgressEvent& Handler, std::uint8_t Step)
      : FHandler(Handler), FStep(Step) {}

  void Report(std::uint64_t Done, std::uint64_t Total) {
    if (!FHandler || Total == 0) return;
    const auto percent =
        static_cast<std::int32_t>(std::min<std::uint64_t>(Done * 100 / Total, 100));
    if (percent >= FLastSent + FStep) Send(percent);
  }
  void Finish() {
    if (FHandler && FLastSent != 100) Send(100);
  }

 private:
  void Send(std::int32_t Percent) {
    FLastSent = Percent;
    FHandler(static_cast<std::uint8_t>(Percent));
  }

  const TMORVATProgressEvent& FHandler;
  std::int32_t FStep;
  std::int32_t FLastSent = 0;
};

}  // namespace morvat
