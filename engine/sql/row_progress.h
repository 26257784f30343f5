#pragma once

#include <algorithm>
#include <cstdint>

namespace morvat {

// The progress of a pass over the candidate rows of a SELECT: each new row
// of the first table (by its slot number) is one step of Total; the percent
// is told (TTell: void(std::uint8_t Percent, bool& Abort)) whenever it has
// grown by the session's progress step since it was last told, and 100 at
// the end of a pass that was not aborted.
template <class TTell>
class TMORVATRowProgress {
 public:
  TMORVATRowProgress(std::int32_t Total, std::int32_t ProgressStep, TTell Tell)
      : FTotal(Total), FProgressStep(ProgressStep), FTell(Tell) {
    FTellAt = StepsToTell();
  }

  // The row of the first table's slot Record; false when the caller
  // aborted.
  bool Step(std::int32_t Record) {
    if (Record == FLastRecord) return true;
    FLastRecord = Record;
    // The percent grows with the steps: until the step that reaches the
    // next one to tell, none is worked out (a division per row).
    if (FSteps++ < FTellAt) return true;
    const std::int32_t percent = PercentOf(FSteps - 1);
    if (percent < FProgressStep + FLastPercent) return true;
    bool abort = false;
    FTell(static_cast<std::uint8_t>(percent), abort);
    FLastPercent = percent;
    FAborted = abort;
    FTellAt = StepsToTell();
    return !abort;
  }
  // 100 unless told already or aborted; whether the pass ran to its end.
  bool Finish() {
    if (!FAborted && FLastPercent != 100) {
      bool abort = false;
      FTell(100, abort);
    }
    return !FAborted;
  }

 private:
  std::int32_t PercentOf(std::int64_t Steps) const {
    return FTotal > 0 ? static_cast<std::int32_t>(std::min<std::int64_t>(100, Steps * 100 / FTotal))
                      : 100;
  }
  // The fewest steps whose percent is the next one told: FProgressStep past
  // the last one told, none above 100.
  std::int64_t StepsToTell() const {
    const std::int64_t wanted = std::int64_t{FProgressStep} + FLastPercent;
    if (wanted <= 0) return 0;
    if (wanted > 100) return INT64_MAX;
    if (FTotal <= 0) return 0;
    // Steps * 100 / Total >= wanted from Steps = ceil(wanted * Total / 100).
    return (wanted * FTotal + 99) / 100;
  }

  std::int32_t FTotal;
  std::int32_t FProgressStep;
  TTell FTell;
  std::int64_t FSteps = 1;
  std::int64_t FTellAt = 0;
  std::int32_t FLastPercent = 0;
  std::int32_t FLastRecord = -1;
  bool FAborted = false;
};

}  // namespace morvat
