// The cursor's side of the table's full-text word rules: read once per open
// through the cursor's change detection, changed with the words of every
// record indexed again under them, and written when the cursor closes.

#include <cassert>

#include "engine/base/run_then_release.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/text_index.h"

namespace morvat {

TMORVATTextIndex& TMORVATCursor::OpenTextIndex() const {
  assert(FTextIndex != nullptr && "the cursor is open");
  return *FTextIndex;
}

void TMORVATCursor::GetTextIndexParams() {
  if (FRemote != nullptr) return RemoteGetTextIndexParams();
  TMORVATTextIndex& text = OpenTextIndex();
  RunOperation([&] { text.GetTextIndexParams(); });
}

const TMORVATLocaleStringList& TMORVATCursor::TextStopWords() {
  if (FRemote != nullptr) {
    RemoteGetTextIndexParams();
    return FRemoteStopWords;
  }
  GetTextIndexParams();
  return OpenTextIndex().TextStopWords();
}

TMORVATCharSet TMORVATCursor::TextSpaceChars() {
  if (FRemote != nullptr) {
    RemoteGetTextIndexParams();
    return FRemoteSpaceChars;
  }
  GetTextIndexParams();
  return OpenTextIndex().TextSpaceChars();
}

TMORVATCharSet TMORVATCursor::TextIncludeChars() {
  if (FRemote != nullptr) {
    RemoteGetTextIndexParams();
    return FRemoteIncludeChars;
  }
  GetTextIndexParams();
  return OpenTextIndex().TextIncludeChars();
}

void TMORVATCursor::SetTextIndexParams(const TMORVATLocaleStringList* StopWords,
                                       const TMORVATCharSet& SpaceChars,
                                       const TMORVATCharSet& IncludeChars) {
  TMORVATTextIndex& text = OpenTextIndex();
  RunOperation([&] {
    // Under the write lock the rules compared are those stored now, and no
    // other edit meets words of the old rules.
    WriteLockTable();
    RunThenRelease([this] { WriteUnlockTable(); },
                   [&] {
                     try {
                       if (!text.SetTextIndexParams(StopWords, SpaceChars, IncludeChars)) return;
                       // The words already indexed follow the old rules: an
                       // update would miss the keys of words that became
                       // words, and the keys of new stop words would stay.
                       text.RebuildTextIndex();
                       FlushBuffers({.ForceIndexHeader = true});
                     } catch (...) {
                       text.DiscardTextIndexParams();
                       throw;
                     }
                   });
  });
}

void TMORVATCursor::WriteChangedTextIndexParams() {
  if (FTextIndex == nullptr || !FTextIndex->TextParamsDirty()) return;
  RunOperation(
      [&] {
        WriteLockTable();
        RunThenRelease([this] { WriteUnlockTable(); },
                       [&] {
                         FTextIndex->WriteTextIndexParams();
                         FlushBuffers({.ForceIndexHeader = true});
                       });
      },
      /*WithChangeDetection=*/false);
}

}  // namespace morvat
