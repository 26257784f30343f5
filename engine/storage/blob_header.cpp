/*
 * Converts the BLOB file header and the block header between struct members and packed bytes. One
 * visitor function per header pairs members with layout slots, and Load and Store both go through
 * it, so they cannot disagree on an offset. A member not visited is neither read nor written.
 */
#include "engine/storage/blob_header.h"

#include <algorithm>

namespace morvat {

namespace {

// The slot travels as a type, so the lambdas can pass it on as a template argument.
template <class THeader, class TVisit>
void ForEachHeaderMember(THeader& Header, TVisit Visit) {
  using TLayout = TBlobHeaderLayout;
  Visit(TSlotAt<TLayout::UpdateStamp>{}, Header.UpdateStamp);
  Visit(TSlotAt<TLayout::VersionNum>{}, Header.VersionNum);
  Visit(TSlotAt<TLayout::FileSignature>{}, Header.FileSignature);
  Visit(TSlotAt<TLayout::NextFreeBlock>{}, Header.NextFreeBlock);
  Visit(TSlotAt<TLayout::NextEndingBlock>{}, Header.NextEndingBlock);
  Visit(TSlotAt<TLayout::IsDirty>{}, Header.IsDirty);
}

template <class THeader, class TVisit>
void ForEachBlockMember(THeader& Header, TVisit Visit) {
  using TLayout = TBlockHeaderLayout;
  Visit(TSlotAt<TLayout::PrevNumber>{}, Header.PrevNumber);
  Visit(TSlotAt<TLayout::NextNumber>{}, Header.NextNumber);
  Visit(TSlotAt<TLayout::Length>{}, Header.Length);
  Visit(TSlotAt<TLayout::Signature>{}, Header.Signature);
  Visit(TSlotAt<TLayout::TotalLength>{}, Header.TotalLength);
}

}  // namespace

void TMORVATBlobHeader::Load(std::span<const std::uint8_t, BlobHeaderSize> Bytes) {
  ForEachHeaderMember(
      *this, [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATBlobHeader::Store(std::span<std::uint8_t, BlobHeaderSize> Bytes) const {
  // The visitor skips the reserved slots; without this, bytes 4 to 7 and 34 to 511 would keep the
  // buffer's old contents.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachHeaderMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

void TMORVATBlockHeader::Load(std::span<const std::uint8_t, BlockHeaderSize> Bytes) {
  ForEachBlockMember(
      *this, [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATBlockHeader::Store(std::span<std::uint8_t, BlockHeaderSize> Bytes) const {
  // No fill is needed first: the five slots cover all 18 bytes.
  ForEachBlockMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

}  // namespace morvat
