#include "engine/base/index_definition.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TIndexDefinitionLayout;

// Visits the members with their slots; the reserved slots are never visited.
template <class TDefinition, class TVisit>
void ForEachMember(TDefinition& Definition, TVisit Visit) {
  Visit(TAt<TLayout::IndexName>{}, Definition.IndexName);
  Visit(TAt<TLayout::KeySize>{}, Definition.KeySize);
  Visit(TAt<TLayout::KeyDescending>{}, Definition.KeyDescending);
  Visit(TAt<TLayout::KeyCaseInsensitive>{}, Definition.KeyCaseInsensitive);
  Visit(TAt<TLayout::KeyUnique>{}, Definition.KeyUnique);
  Visit(TAt<TLayout::KeyCompressionType>{}, Definition.KeyCompressionType);
  Visit(TAt<TLayout::KeyFieldCount>{}, Definition.KeyFieldCount);
  Visit(TAt<TLayout::KeyDescendingFields>{}, Definition.KeyDescendingFields);
  Visit(TAt<TLayout::KeyFields>{}, Definition.KeyFields);
  Visit(TAt<TLayout::NoKeyStatistics>{}, Definition.NoKeyStatistics);
  Visit(TAt<TLayout::IndexChanged>{}, Definition.IndexChanged);
  Visit(TAt<TLayout::RemoveIndex>{}, Definition.RemoveIndex);
}

}  // namespace

void TMORVATIndexDefinition::Load(std::span<const std::uint8_t, IndexDefinitionSize> Bytes) {
  *this = TMORVATIndexDefinition{};
  LoadMembers(Bytes, *this, [](auto& Definition, auto Visit) { ForEachMember(Definition, Visit); });
}

void TMORVATIndexDefinition::Store(std::span<std::uint8_t, IndexDefinitionSize> Bytes) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  StoreMembers(Bytes, *this,
               [](const auto& Definition, auto Visit) { ForEachMember(Definition, Visit); });
}

}  // namespace morvat
