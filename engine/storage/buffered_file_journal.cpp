// The change journal of a buffered file: the images of the blocks that one
// change (a record's post) gives out, so that a change that fails half-way
// can be taken back whole.

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/storage/buffered_file.h"
#include "engine/storage/shared_file.h"

namespace morvat {

// A part's length is kept in a byte.
static_assert(TMORVATBufferedFile::JournalStateSize <= UINT8_MAX);

bool TMORVATBufferedFile::BeginJournal() {
  if (FJournaling) return false;
  // The last journal's end left FJournal empty, its room kept.
  FJournalBlocksUsed = IOBlocksUsed();
  SaveJournalHeader();
  ++FJournalEpoch;
  FJournaling = true;
  return true;
}

void TMORVATBufferedFile::JournalSlot(std::int32_t Slot, bool MayDefer) {
  const std::int32_t number = StateOf(Slot).Number;
  // A block appended since the journal began is dropped again by an undo:
  // it needs no image. Nor does a clean block inside a transaction, whose
  // flushes write nothing: the file holds its bytes, read again after an
  // undo drops the block.
  const bool transaction = InTransaction();
  const bool clean = !StateOf(Slot).IsDirty && transaction;
  std::unique_ptr<TMORVATBuffer> image;
  if (number <= FJournalBlocksUsed && !clean) {
    // Left to the caller, who journals it before changing it.
    if (MayDefer && FDeferJournalImages && transaction) return;
    if (FJournalSpares.empty()) {
      // A new buffer takes a state of its own, which may move the states.
      image = CreateBuffer();
    } else {
      image = std::move(FJournalSpares.back());
      FJournalSpares.pop_back();
    }
    image->Copy(*StateOf(Slot).Buffer);
  }
  // Made in its place: an entry is large.
  TJournalEntry& entry = FJournal.emplace_back();
  entry.Number = number;
  entry.Image = std::move(image);
  entry.Clean = clean;
  // Marked only once the image is safe, so that a failure here leaves the
  // block to be remembered by the next get.
  StateOf(Slot).JournalMark = FJournalEpoch;
}

void TMORVATBufferedFile::JournalBuffer(const TMORVATBuffer& Buffer) {
  if (FJournaling && StateOf(Buffer.FSlot).JournalMark != FJournalEpoch)
    JournalSlot(Buffer.FSlot, /*MayDefer=*/false);
}

bool TMORVATBufferedFile::JournalsInPart(const TMORVATBuffer& Buffer, std::size_t Size) {
  if (!FJournaling) return false;
  const TMORVATBufferState& state = StateOf(Buffer.FSlot);
  if (state.JournalMark == FJournalEpoch) return false;
  // Only a dirty block inside a transaction stays in the cache, unwritten,
  // until an undo; any other is journaled whole.
  if (state.IsDirty && InTransaction() && state.Number <= FJournalBlocksUsed &&
      Size <= JournalStateSize)
    return true;
  JournalSlot(Buffer.FSlot, /*MayDefer=*/false);
  return false;
}

void TMORVATBufferedFile::JournalBytes(const TMORVATBuffer& Buffer, std::int32_t Offset,
                                       std::int32_t Length) {
  if (Offset < 0 || Length < 1 || Offset > Buffer.Size() - Length) {
    JournalBuffer(Buffer);
    return;
  }
  if (!JournalsInPart(Buffer, static_cast<std::size_t>(Length))) return;
  TJournalEntry& entry = FJournal.emplace_back();
  entry.Number = Buffer.Number();
  entry.Offset = Offset;
  entry.Length = static_cast<std::uint8_t>(Length);
  std::memcpy(entry.Bytes.data(), Buffer.Buffer() + Offset, static_cast<std::size_t>(Length));
  // Not marked: a change of more than these bytes still journals it whole,
  // and an undo puts that image back before these bytes.
}

void TMORVATBufferedFile::JournalChange(const TMORVATBuffer& Buffer, TTakeBack TakeBack,
                                        const void* State, std::size_t Size) {
  if (!JournalsInPart(Buffer, Size)) return;
  TJournalEntry& entry = FJournal.emplace_back();
  entry.Number = Buffer.Number();
  entry.TakeBack = TakeBack;
  std::memcpy(entry.Bytes.data(), State, Size);
  // Not marked, as a journal of bytes.
}

void TMORVATBufferedFile::EndJournal() noexcept {
  FJournaling = false;
  for (TJournalEntry& entry : FJournal) {
    if (entry.Image == nullptr) continue;
    try {
      FJournalSpares.push_back(std::move(entry.Image));
    } catch (const std::bad_alloc&) {
      // The image goes with the entry.
    }
  }
  FJournal.clear();
}

void TMORVATBufferedFile::DiscardSlot(std::int32_t Slot) noexcept {
  TMORVATBufferState& state = StateOf(Slot);
  if (state.UseCount > 0) return;
  if (state.WriteFlag) {
    std::erase(FWriteBuffers, Slot);
    state.WriteFlag = false;
  }
  state.IsDirty = false;
  DropVictims();
  if (!state.Cached) return;
  // The buffer goes with its state.
  RemoveBuffer(Slot);
}

void TMORVATBufferedFile::UndoJournal(bool Rewrite) noexcept {
  // The block count goes back too.
  DropView();
  if (!FJournaling) return;
  ++FChanges;
  // Latest first, so that a block remembered twice (dropped from the cache
  // and read again) ends with its first image.
  for (auto it = FJournal.rbegin(); it != FJournal.rend(); ++it) {
    TJournalEntry& entry = *it;
    const std::int32_t slot = FLookup.Find(entry.Number);
    if (entry.Offset >= 0 || entry.TakeBack != nullptr) {
      // A dirty block of a transaction, still cached; it stays dirty.
      if (slot < 0) continue;
      TMORVATBufferState& state = StateOf(slot);
      if (entry.TakeBack != nullptr) {
        try {
          entry.TakeBack(*state.Buffer, entry.Bytes.data());
        } catch (const std::exception&) {
          // Only a block damaged meanwhile refuses; it stays as it is.
        }
      } else if (entry.Offset <= state.Buffer->Size() - entry.Length) {
        std::memcpy(state.Buffer->Buffer() + entry.Offset, entry.Bytes.data(), entry.Length);
      }
      state.IsDirty = true;
      if (!state.WriteFlag && state.UseCount == 0) QueueBuffer(slot);
      continue;
    }
    if (entry.Image == nullptr) {
      if (slot >= 0) DiscardSlot(slot);
      continue;
    }
    const bool dirty = entry.Image->IsDirty() || Rewrite;
    try {
      if (slot >= 0) {
        TMORVATBufferState& state = StateOf(slot);
        state.Buffer->Copy(*entry.Image);
        state.IsDirty = dirty;
        if (dirty && !state.WriteFlag && state.UseCount == 0) QueueBuffer(slot);
        continue;
      }
      // A block that left the cache was clean; when it must be written again
      // its image joins the cache in its place.
      if (!dirty) continue;
      std::unique_ptr<TMORVATBuffer> image = std::move(entry.Image);
      const std::int32_t image_slot = image->FSlot;
      InsertBuffer(std::move(image));
      StateOf(image_slot).IsDirty = true;
      QueueBuffer(image_slot);
    } catch (const std::exception&) {
      // Memory ran out: a clean block is dropped, so that the file's own
      // bytes are read again.
      if (slot >= 0 && !dirty) DiscardSlot(slot);
    }
  }
  // Blocks appended by the change may have been written past the end the
  // file had: it is cut back there.
  if (Rewrite && IOBlocksUsed() > FJournalBlocksUsed) CutAfterBlock(FJournalBlocksUsed);
  RestoreJournalHeader(Rewrite);
  EndJournal();
}

void TMORVATBufferedFile::CutAfterBlock(std::int32_t Last) noexcept {
  try {
    TMORVATFileSection section(*this);
    const std::int64_t end = BlockPosition(Last + 1);
    // Never longer: blocks held in the cache only are not on disk yet.
    if (Seek(0, FileSeekFromEnd) <= end) return;
    if (Seek(end, FileSeekFromBeginning) == end) Write(nullptr, 0);
  } catch (const std::exception&) {
    // Left longer; the header's count stays what tells the blocks in use.
  }
}

}  // namespace morvat
