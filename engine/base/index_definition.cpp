/*
 * Converts an index definition between its typed members and the 768-byte image. Load and Store
 * both walk the one member-to-slot list in ForEachMember, so reading and writing use the same
 * offsets.
 */
#include "engine/base/index_definition.h"

#include <algorithm>

namespace morvat {

namespace {

using TIndexLayout = TIndexDefinitionLayout;

// Visits the members with their slots; the reserved slots are never visited.
template <class TDefinition, class TVisit>
void ForEachMember(TDefinition& Definition, TVisit Visit) {
  // A member left out of this list gets its default on Load and zeros in the image on Store, with
  // no compile error.
  Visit(TSlotAt<TIndexLayout::IndexName>{}, Definition.IndexName);
  Visit(TSlotAt<TIndexLayout::KeySize>{}, Definition.KeySize);
  Visit(TSlotAt<TIndexLayout::KeyDescending>{}, Definition.KeyDescending);
  Visit(TSlotAt<TIndexLayout::KeyCaseInsensitive>{}, Definition.KeyCaseInsensitive);
  Visit(TSlotAt<TIndexLayout::KeyUnique>{}, Definition.KeyUnique);
  Visit(TSlotAt<TIndexLayout::KeyCompressionType>{}, Definition.KeyCompressionType);
  Visit(TSlotAt<TIndexLayout::KeyFieldCount>{}, Definition.KeyFieldCount);
  Visit(TSlotAt<TIndexLayout::KeyDescendingFields>{}, Definition.KeyDescendingFields);
  Visit(TSlotAt<TIndexLayout::KeyFields>{}, Definition.KeyFields);
  Visit(TSlotAt<TIndexLayout::NoKeyStatistics>{}, Definition.NoKeyStatistics);
  Visit(TSlotAt<TIndexLayout::IndexChanged>{}, Definition.IndexChanged);
  Visit(TSlotAt<TIndexLayout::RemoveIndex>{}, Definition.RemoveIndex);
}

}  // namespace

void TMORVATIndexDefinition::Load(std::span<const std::uint8_t, IndexDefinitionSize> Bytes) {
  *this = TMORVATIndexDefinition{};
  // The slot arrives as the type of At, since a function parameter's value could not serve as a
  // template argument.
  ForEachMember(*this,
                [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATIndexDefinition::Store(std::span<std::uint8_t, IndexDefinitionSize> Bytes) const {
  // Must come before the members are written: no visit reaches bytes 63 to 125 and 518 to 767, so
  // this fill alone clears what the caller's buffer held there.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

}  // namespace morvat
