#include "engine/storage/blob_header.h"

#include <algorithm>

namespace morvat {

namespace {

template <class THeader, class TVisit>
void ForEachHeaderMember(THeader& Header, TVisit Visit) {
  using TLayout = TBlobHeaderLayout;
  Visit(TAt<TLayout::UpdateStamp>{}, Header.UpdateStamp);
  Visit(TAt<TLayout::VersionNum>{}, Header.VersionNum);
  Visit(TAt<TLayout::FileSignature>{}, Header.FileSignature);
  Visit(TAt<TLayout::NextFreeBlock>{}, Header.NextFreeBlock);
  Visit(TAt<TLayout::NextEndingBlock>{}, Header.NextEndingBlock);
  Visit(TAt<TLayout::IsDirty>{}, Header.IsDirty);
}

template <class THeader, class TVisit>
void ForEachBlockMember(THeader& Header, TVisit Visit) {
  using TLayout = TBlockHeaderLayout;
  Visit(TAt<TLayout::PrevNumber>{}, Header.PrevNumber);
  Visit(TAt<TLayout::NextNumber>{}, Header.NextNumber);
  Visit(TAt<TLayout::Length>{}, Header.Length);
  Visit(TAt<TLayout::Signature>{}, Header.Signature);
  Visit(TAt<TLayout::TotalLength>{}, Header.TotalLength);
}

}  // namespace

void TMORVATBlobHeader::Load(std::span<const std::uint8_t, BlobHeaderSize> Bytes) {
  LoadMembers(Bytes, *this, [](auto& Header, auto Visit) { ForEachHeaderMember(Header, Visit); });
}

void TMORVATBlobHeader::Store(std::span<std::uint8_t, BlobHeaderSize> Bytes) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  StoreMembers(Bytes, *this,
               [](const auto& Header, auto Visit) { ForEachHeaderMember(Header, Visit); });
}

void TMORVATBlockHeader::Load(std::span<const std::uint8_t, BlockHeaderSize> Bytes) {
  LoadMembers(Bytes, *this, [](auto& Header, auto Visit) { ForEachBlockMember(Header, Visit); });
}

void TMORVATBlockHeader::Store(std::span<std::uint8_t, BlockHeaderSize> Bytes) const {
  StoreMembers(Bytes, *this,
               [](const auto& Header, auto Visit) { ForEachBlockMember(Header, Visit); });
}

}  // namespace morvat
