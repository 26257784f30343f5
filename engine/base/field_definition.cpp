#include "engine/base/field_definition.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TFieldDefinitionLayout;

// Visits the members the image carries, each with its slot. ExpressionTokens
// is never visited: its slot stays zero.
template <class TDefinition, class TVisit>
void ForEachMember(TDefinition& Definition, TFieldDefinitionImage Image, TVisit Visit) {
  Visit(TAt<TLayout::FieldNum>{}, Definition.FieldNum);
  Visit(TAt<TLayout::FieldName>{}, Definition.FieldName);
  Visit(TAt<TLayout::Description>{}, Definition.Description);
  Visit(TAt<TLayout::DataType>{}, Definition.DataType);
  Visit(TAt<TLayout::SubType>{}, Definition.SubType);
  Visit(TAt<TLayout::Length>{}, Definition.Length);
  Visit(TAt<TLayout::Decimals>{}, Definition.Decimals);
  Visit(TAt<TLayout::DataSize>{}, Definition.DataSize);
  Visit(TAt<TLayout::DataDecimals>{}, Definition.DataDecimals);
  Visit(TAt<TLayout::Offset>{}, Definition.Offset);
  Visit(TAt<TLayout::Required>{}, Definition.Required);
  Visit(TAt<TLayout::CharCase>{}, Definition.CharCase);
  Visit(TAt<TLayout::Minimum>{}, Definition.Minimum);
  Visit(TAt<TLayout::Maximum>{}, Definition.Maximum);
  Visit(TAt<TLayout::Default>{}, Definition.Default);
  Visit(TAt<TLayout::Compression>{}, Definition.Compression);
  Visit(TAt<TLayout::Hidden>{}, Definition.Hidden);
  if (Image == TFieldDefinitionImage::StoredMembers) return;
  Visit(TAt<TLayout::ExpressionField>{}, Definition.ExpressionField);
  Visit(TAt<TLayout::FieldOrigin>{}, Definition.FieldOrigin);
  Visit(TAt<TLayout::OriginFieldNum>{}, Definition.OriginFieldNum);
  Visit(TAt<TLayout::FieldPos>{}, Definition.FieldPos);
  Visit(TAt<TLayout::FieldDatabaseOrigin>{}, Definition.FieldDatabaseOrigin);
}

}  // namespace

void TMORVATFieldDefinition::Load(std::span<const std::uint8_t, FieldDefinitionSize> Bytes,
                                  TFieldDefinitionImage Image) {
  *this = TMORVATFieldDefinition{};
  LoadMembers(Bytes, *this,
              [Image](auto& Definition, auto Visit) { ForEachMember(Definition, Image, Visit); });
}

void TMORVATFieldDefinition::Store(std::span<std::uint8_t, FieldDefinitionSize> Bytes,
                                   TFieldDefinitionImage Image) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  StoreMembers(Bytes, *this, [Image](const auto& Definition, auto Visit) {
    ForEachMember(Definition, Image, Visit);
  });
}

}  // namespace morvat
