#include "engine/storage/index_header.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TIndexHeaderLayout;

template <class THeader, class TVisit>
void ForEachMember(THeader& Header, TVisit Visit) {
  Visit(TAt<TLayout::UpdateStamp>{}, Header.UpdateStamp);
  Visit(TAt<TLayout::VersionNum>{}, Header.VersionNum);
  Visit(TAt<TLayout::FileSignature>{}, Header.FileSignature);
  Visit(TAt<TLayout::NextFreePage>{}, Header.NextFreePage);
  Visit(TAt<TLayout::NextEndingPage>{}, Header.NextEndingPage);
  Visit(TAt<TLayout::IndexCount>{}, Header.IndexCount);
  Visit(TAt<TLayout::RootPages>{}, Header.RootPages);
  Visit(TAt<TLayout::DataRootPages>{}, Header.DataRootPages);
  Visit(TAt<TLayout::IsDirty>{}, Header.IsDirty);
}

}  // namespace

void TMORVATIndexHeader::Load(std::span<const std::uint8_t, IndexHeaderSize> Bytes) {
  LoadMembers(Bytes, *this, [](auto& Header, auto Visit) { ForEachMember(Header, Visit); });
}

void TMORVATIndexHeader::Store(std::span<std::uint8_t, IndexHeaderSize> Bytes) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  StoreMembers(Bytes, *this, [](const auto& Header, auto Visit) { ForEachMember(Header, Visit); });
}

}  // namespace morvat
