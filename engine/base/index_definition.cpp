#include "engine/base/index_definition.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TIndexDefinitionLayout;

// Visits the members with their slots; the reserved slots are never visited.
template <class TDefinition, class TVisit>
void ForEachMember(TDefinition& Definition, TVisit Visit) {
  Visit(TSlotAt<TLayout::IndexName>{}, Definition.IndexName);
  Visit(TSlotAt<TLayout::KeySize>{}, Definition.KeySize);
  Visit(TSlotAt<TLayout::KeyDescending>{}, Definition.KeyDescending);
  Visit(TSlotAt<TLayout::KeyCaseInsensitive>{}, Definition.KeyCaseInsensitive);
  Visit(TSlotAt<TLayout::KeyUnique>{}, Definition.KeyUnique);
  Visit(TSlotAt<TLayout::KeyCompressionType>{}, Definition.KeyCompressionType);
  Visit(TSlotAt<TLayout::KeyFieldCount>{}, Definition.KeyFieldCount);
  Visit(TSlotAt<TLayout::KeyDescendingFields>{}, Definition.KeyDescendingFields);
  Visit(TSlotAt<TLayout::KeyFields>{}, Definition.KeyFields);
  Visit(TSlotAt<TLayout::NoKeyStatistics>{}, Definition.NoKeyStatistics);
  Visit(TSlotAt<TLayout::IndexChanged>{}, Definition.IndexChanged);
  Visit(TSlotAt<TLayout::RemoveIndex>{}, Definition.RemoveIndex);
}

}  // namespace

void TMORVATIndexDefinition::Load(std::span<const std::uint8_t, IndexDefinitionSize> Bytes) {
  *this = TMORVATIndexDefinition{};
  ForEachMember(*this,
                [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATIndexDefinition::Store(std::span<std::uint8_t, IndexDefinitionSize> Bytes) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

}  // namespace morvat
