// A lookup by the leading bytes of a key of the active index, made for
// callers that look up one key after another (a join reading its target by
// the outer rows' values): no buffer is taken from the heap. Such callers
// may keep the answers while nothing they depend on changes (SeekMark).

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/storage/session_manager.h"

namespace morvat {

bool TMORVATCursor::SeekKeyPrefix(const std::uint8_t* Key, std::int32_t CompareLength,
                                  std::uint8_t* RecordBuffer) {
  if (Key == nullptr || !HasActiveKeys()) return false;
  bool found = false;
  RunOperation([&] {
    const std::int32_t size = FKeys.KeySize();
    if (size < 1) return;
    const std::int32_t length = std::clamp(CompareLength, 1, size);
    std::array<std::uint8_t, MaxKeyBufferSize> key;
    std::memcpy(key.data(), Key, static_cast<std::size_t>(size));
    FKeys.FillKeyRemainderLow(key.data(), length);
    SearchVisibleKey(key.data(), /*Nearest=*/true);
    RefreshCurrentRecord(ReadAheadNone);
    VerifyCurrentRecord(ReadAheadNone);
    CatchUpWithChange();
    if (PositionCode() != 0) return;
    // The record as read now, which may have changed since its key was
    // found.
    std::array<std::uint8_t, MaxKeyBufferSize> current;
    FKeys.GetKeyValues(FCurrentRecord.data(), current.data());
    found = FKeys.CompareKeys(current.data(), key.data(), length) == 0;
    if (found && RecordBuffer != nullptr)
      std::memcpy(RecordBuffer, FCurrentRecord.data(), static_cast<std::size_t>(RecordSize()));
  });
  return found;
}

TMORVATCursor::TSeekMark TMORVATCursor::SeekMark() const {
  const TMORVATTableManager& table = Table();
  const TMORVATDataFile& data = table.DataFile();
  const TMORVATIndexFile& index = table.IndexFile();
  return {.IndexPos = FIndexPos,
          .DataStamp = data.LastUpdateStamp(),
          .IndexStamp = index.LastUpdateStamp(),
          .DataGeneration = data.Generation(),
          .IndexGeneration = index.Generation(),
          .DataChanges = data.Changes(),
          .IndexChanges = index.Changes()};
}

bool TMORVATCursor::SeekAnswersRepeat() const {
  return !FFiltersInEffect && !FilterKeysInEffect() && !RangeInEffect() && !HasExpressionFields() &&
         (SkipsLocks() || !SessionManager().StrictChangeDetection());
}

}  // namespace morvat
