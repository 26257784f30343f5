#include "engine/base/field_definition.h"

#include <algorithm>
#include <type_traits>

#include "engine/base/byte_order.h"

namespace morvat {

namespace {

using TLayout = TFieldDefinitionLayout;
using TSlot = TFieldDefinitionLayout::TSlot;

// A slot as a type, so that its offset and width stay compile-time constants
// through the visit below.
template <TSlot S>
struct TAt {
  static constexpr TSlot Slot = S;
};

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

template <class T>
concept ShortString = requires {
  T::Width;
};

// Booleans are one byte, true for any byte but 0 and written as 1; texts are
// length-prefixed; numbers little-endian. The width of the slot and of the
// member must agree.
template <TSlot Slot, class T>
void LoadMember(std::span<const std::uint8_t, FieldDefinitionSize> Bytes, T& Member) {
  if constexpr (ShortString<T>) {
    static_assert(T::Width == Slot.Width);
    Member.Load(Bytes.template subspan<Slot.Offset, Slot.Width>());
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(Slot.Width == 1);
    Member = Bytes[Slot.Offset] != 0;
  } else {
    static_assert(sizeof(T) == Slot.Width);
    Member = LoadLE<T>(Bytes.data() + Slot.Offset);
  }
}

template <TSlot Slot, class T>
void StoreMember(std::span<std::uint8_t, FieldDefinitionSize> Bytes, const T& Member) {
  if constexpr (ShortString<T>) {
    static_assert(T::Width == Slot.Width);
    Member.Store(Bytes.template subspan<Slot.Offset, Slot.Width>());
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(Slot.Width == 1);
    Bytes[Slot.Offset] = Member ? 1 : 0;
  } else {
    static_assert(sizeof(T) == Slot.Width);
    StoreLE<T>(Bytes.data() + Slot.Offset, Member);
  }
}

}  // namespace

void TMORVATFieldDefinition::Load(std::span<const std::uint8_t, FieldDefinitionSize> Bytes,
                                  TFieldDefinitionImage Image) {
  *this = TMORVATFieldDefinition{};
  ForEachMember(*this, Image,
                [Bytes](auto At, auto& Member) { LoadMember<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATFieldDefinition::Store(std::span<std::uint8_t, FieldDefinitionSize> Bytes,
                                   TFieldDefinitionImage Image) const {
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachMember(*this, Image, [Bytes](auto At, const auto& Member) {
    StoreMember<decltype(At)::Slot>(Bytes, Member);
  });
}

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
