/*
 * Converts field definitions to and from their 768-byte image, and gives the value sizes of
 * expressions. Load and Store both walk the one member list in ForEachMember, so reading and
 * writing agree on which members an image carries and where they lie. Each clears its target
 * before the walk, which is what leaves zeros in whatever the walk skips.
 */
#include "engine/base/field_definition.h"

#include <algorithm>

namespace morvat {

namespace {

using TLayout = TFieldDefinitionLayout;

// Visits the members the image carries, each with its slot. ExpressionTokens
// is never visited: its slot stays zero.
template <class TDefinition, class TVisit>
void ForEachMember(TDefinition& Definition, TFieldDefinitionImage Image, TVisit Visit) {
  // The slot travels as a type, so the visitors can hand it to LoadSlot and StoreSlot as a
  // template argument.
  Visit(TSlotAt<TLayout::FieldNum>{}, Definition.FieldNum);
  Visit(TSlotAt<TLayout::FieldName>{}, Definition.FieldName);
  Visit(TSlotAt<TLayout::Description>{}, Definition.Description);
  Visit(TSlotAt<TLayout::DataType>{}, Definition.DataType);
  Visit(TSlotAt<TLayout::SubType>{}, Definition.SubType);
  Visit(TSlotAt<TLayout::Length>{}, Definition.Length);
  Visit(TSlotAt<TLayout::Decimals>{}, Definition.Decimals);
  Visit(TSlotAt<TLayout::DataSize>{}, Definition.DataSize);
  Visit(TSlotAt<TLayout::DataDecimals>{}, Definition.DataDecimals);
  Visit(TSlotAt<TLayout::Offset>{}, Definition.Offset);
  Visit(TSlotAt<TLayout::Required>{}, Definition.Required);
  Visit(TSlotAt<TLayout::CharCase>{}, Definition.CharCase);
  Visit(TSlotAt<TLayout::Minimum>{}, Definition.Minimum);
  Visit(TSlotAt<TLayout::Maximum>{}, Definition.Maximum);
  Visit(TSlotAt<TLayout::Default>{}, Definition.Default);
  Visit(TSlotAt<TLayout::Compression>{}, Definition.Compression);
  // Hidden lies at offset 485, beyond ExpressionField at 480, but is visited here because data
  // files keep it; below the return it would be lost from them.
  Visit(TSlotAt<TLayout::Hidden>{}, Definition.Hidden);
  if (Image == TFieldDefinitionImage::StoredMembers) return;
  Visit(TSlotAt<TLayout::ExpressionField>{}, Definition.ExpressionField);
  Visit(TSlotAt<TLayout::FieldOrigin>{}, Definition.FieldOrigin);
  Visit(TSlotAt<TLayout::OriginFieldNum>{}, Definition.OriginFieldNum);
  Visit(TSlotAt<TLayout::FieldPos>{}, Definition.FieldPos);
  Visit(TSlotAt<TLayout::FieldDatabaseOrigin>{}, Definition.FieldDatabaseOrigin);
}

}  // namespace

void TMORVATFieldDefinition::Load(std::span<const std::uint8_t, FieldDefinitionSize> Bytes,
                                  TFieldDefinitionImage Image) {
  *this = TMORVATFieldDefinition{};
  ForEachMember(*this, Image,
                [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATFieldDefinition::Store(std::span<std::uint8_t, FieldDefinitionSize> Bytes,
                                   TFieldDefinitionImage Image) const {
  // This covers the pointer slot 481..484 and the empty space from 692, and for StoredMembers the
  // result-set slots too, so no old bytes of the buffer stay in the image.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachMember(*this, Image, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

// The sub-type matters for strings only: an auto-increment integer is still 4, and a fixed string
// takes the general 513.
std::int32_t GetExprDataSize(TMORVATDataType DataType, TMORVATSubType SubType) {
  switch (DataType) {
    case dtString:
      if (SubType == sbWide) return 256;
      if (SubType == sbGUID) return 39;
      return 513;
    case dtBlob:
    case dtBytes:
    case dtVarBytes:
      return 513;
    case dtDate:
    case dtInteger:
    case dtTime:
      return 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return 2;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return 8;
    case dtBCD:
      return 34;
    default:
      return 0;
  }
}

}  // namespace morvat
