/*
 * Moves the index file's header between its 512-byte image and the struct's members. One walk over
 * pairs of slot and member serves both directions, so Load and Store cannot disagree about where a
 * member lies.
 */
#include "engine/storage/index_header.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TIndexHeaderLayout;

// The header type is deduced, so Store can pass a const object and Load a mutable one.
template <class THeader, class TVisit>
void ForEachMember(THeader& Header, TVisit Visit) {
  Visit(TSlotAt<TLayout::UpdateStamp>{}, Header.UpdateStamp);
  Visit(TSlotAt<TLayout::VersionNum>{}, Header.VersionNum);
  Visit(TSlotAt<TLayout::FileSignature>{}, Header.FileSignature);
  Visit(TSlotAt<TLayout::NextFreePage>{}, Header.NextFreePage);
  Visit(TSlotAt<TLayout::NextEndingPage>{}, Header.NextEndingPage);
  Visit(TSlotAt<TLayout::IndexCount>{}, Header.IndexCount);
  Visit(TSlotAt<TLayout::RootPages>{}, Header.RootPages);
  Visit(TSlotAt<TLayout::DataRootPages>{}, Header.DataRootPages);
  Visit(TSlotAt<TLayout::IsDirty>{}, Header.IsDirty);
}

}  // namespace

void TMORVATIndexHeader::Load(std::span<const std::uint8_t, IndexHeaderSize> Bytes) {
  ForEachMember(*this,
                [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATIndexHeader::Store(std::span<std::uint8_t, IndexHeaderSize> Bytes) const {
  // The reserved ranges have no member to visit; without this fill they would keep the caller's
  // old bytes.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

}  // namespace morvat
