// A statement's "?" parameters as they travel to and from its caller: one
// definition per parameter and one buffer of slots (a has-value byte, then
// the value in the engine's record form), BLOB bytes beside the buffer.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "engine/base/byte_order.h"
#include "engine/base/field_definition.h"
#include "engine/expr/expr_token.h"
#include "engine/sql/parameter_definitions.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

namespace {

// Describes a prepared statement's parameters to its caller and takes changed ones back.
// GetStatementParameters walks the markers in FConstantParameters twice, first to size the buffer,
// then to fill slots, definitions and BLOB holders. SetStatementParameters goes the other way:
// FindParameterDefinitionFault checks the whole set, then the values are copied into the markers
// by position. Both directions rely on the same layout, slots packed without gaps and one holder
// per BLOB parameter in order. The holders and BLOB copies stay with the statement between the
// calls, so a caller may hand back the definitions and buffer alone.
constexpr std::int32_t HasValueSize = 1;
// A BLOB slot: a 32-bit length and a pointer word that stays zero.
constexpr std::int32_t BlobSlotSize = 8;
// The largest string value: 512 characters (256 wide ones) and the zero.
constexpr std::int32_t MaxStringSize = 513;

// The cast is unchecked, so the list must hold nothing but expression tokens and Index must be
// below its Count().
TMORVATExprToken& ParameterToken(const TMORVATObjectList& Parameters, std::int32_t Index) {
  return *static_cast<TMORVATExprToken*>(Parameters.GetObject(Index));
}

// Whether a slot of Size value bytes can hold a value of the definition's
// type; false for unknown types.
bool SuitsDataType(TMORVATDataType DataType, std::int32_t Size) {
  switch (DataType) {
    case dtString:
      // A string slot needs at least one byte, because SetStatementParameters writes a zero at
      // DataSize - 1. Byte values have no terminator and may be empty.
      return Size >= 1 && Size <= MaxStringSize;
    case dtBytes:
    case dtVarBytes:
      return Size <= MaxStringSize;
    case dtDate:
    case dtInteger:
    case dtTime:
      return Size == 4;
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
      return Size == 2;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      return Size == 8;
    case dtBCD:
      return Size == 34;
    case dtBlob:
      return Size == BlobSlotSize;
    default:
      return false;
  }
}

// The value bytes of a marker's slot. A marker typed by the operand it
// meets ("a = ?") is a NULL of that type without value bytes; its slot
// still holds a value of the type, so that the caller can fill it in and
// hand the parameters back.
std::int32_t SlotDataSize(const TMORVATExprToken& Token) {
  const TMORVATDataType dataType = Token.GetParamDataType();
  switch (dataType) {
    case dtDate:
    case dtInteger:
    case dtTime:
    case dtBoolean:
    case dtSmallInt:
    case dtWord:
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
    case dtBCD:
      // The size comes from the type, not from the token, whose own size may be zero for a marker
      // that has no value yet.
      return GetExprDataSize(dataType, Token.GetParamSubType());
    default:
      return Token.GetParamDataSize();
  }
}

// The range test depends on the order of the enumerators from dtString to dtWord. The two types
// named separately are accepted in addition to that range.
bool IsKnownDataType(TMORVATDataType DataType) {
  return (DataType >= dtString && DataType <= dtWord) || DataType == dtVarBytes ||
         DataType == dtLargeInt;
}

}  // namespace

// Reports the first fault in parameter order, or nullopt when the set can be read as it stands. It
// changes nothing, so a caller can run it before touching any marker.
std::optional<TParameterDefinitionFault> FindParameterDefinitionFault(
    std::span<const TMORVATFieldDefinition> ParamDefinitions,
    std::span<const std::uint8_t> RecordBuffer, std::span<const TMORVATBlobHolder> BlobHolders) {
  std::int64_t expectedOffset = 0;
  std::size_t blob = 0;
  for (std::size_t i = 0; i < ParamDefinitions.size(); ++i) {
    const TMORVATFieldDefinition& definition = ParamDefinitions[i];
    auto fault = [i](std::string Fault) {
      return std::optional<TParameterDefinitionFault>({.Index = i, .Fault = std::move(Fault)});
    };
    if (!IsKnownDataType(definition.DataType))
      return fault("unknown data type " + std::to_string(definition.DataType));
    if (!SuitsDataType(definition.DataType, definition.DataSize))
      return fault("data size " + std::to_string(definition.DataSize) +
                   " does not suit data type " + std::to_string(definition.DataType));
    // Slots must follow each other exactly. An integer at offset 0 ends at 0 + 1 + 4 = 5, so the
    // next definition must have offset 5; a gap or an overlap is refused.
    if (definition.Offset != expectedOffset)
      return fault("slot at offset " + std::to_string(definition.Offset) + " instead of " +
                   std::to_string(expectedOffset));
    const std::int64_t end = expectedOffset + HasValueSize + definition.DataSize;
    // This has to precede the BLOB check below, which reads the slot's bytes. A buffer longer than
    // its slots is accepted.
    if (end > MaxParameterBufferSize || end > static_cast<std::int64_t>(RecordBuffer.size()))
      return fault("slot beyond the end of the parameter buffer");
    if (definition.DataType == dtBlob) {
      const std::uint8_t* slot = RecordBuffer.data() + definition.Offset;
      const std::uint32_t length = LoadLE<std::uint32_t>(slot + HasValueSize);
      // A memo's value keeps a terminating zero after its bytes.
      const std::uint32_t limit = definition.SubType == sbMemo
                                      ? std::numeric_limits<std::int32_t>::max() - 1
                                      : std::numeric_limits<std::int32_t>::max();
      if (slot[0] != 0 && length > limit)
        return fault("BLOB length " + std::to_string(length) + " too large");
      // Only a present BLOB with a nonzero length needs a holder with bytes; a NULL or empty one
      // may have a null holder or none.
      if (slot[0] != 0 && length > 0 &&
          (blob >= BlobHolders.size() || BlobHolders[blob] == nullptr))
        return fault("BLOB value without its bytes");
      // NULL and empty BLOBs use up a holder index too. Skipping them would pair later BLOBs with
      // the wrong bytes.
      ++blob;
    }
    expectedOffset = end;
  }
  return std::nullopt;
}

// Returns the number of parameters and replaces the contents of all four outputs. With no markers
// they are left empty and the result is 0.
std::uint16_t TMORVATStatementManager::GetStatementParameters(
    std::vector<TMORVATFieldDefinition>& ParamDefinitions, std::vector<std::uint8_t>& RecordBuffer,
    std::uint16_t& BlobCount, std::vector<TMORVATBlobHolder*>& BlobBuffers) {
  CheckPrepared();
  ParamDefinitions.clear();
  RecordBuffer.clear();
  BlobCount = 0;
  BlobBuffers.clear();
  FreeBlobHolders();
  const std::int32_t count = FConstantParameters.Count();
  if (count == 0) return 0;

  // The slots' offsets are 16-bit: a slot that would pass them is refused
  // before anything is allocated.
  std::int64_t bufferSize = 0;
  std::int32_t blobs = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const TMORVATExprToken& token = ParameterToken(FConstantParameters, i);
    bufferSize += HasValueSize + static_cast<std::int64_t>(SlotDataSize(token));
    if (bufferSize > MaxParameterBufferSize)
      ExecuteError("Parameter Param_" + std::to_string(i) + " does not fit in the " +
                   std::to_string(MaxParameterBufferSize) + " bytes of the parameter buffer");
    if (token.GetParamDataType() == dtBlob) ++blobs;
  }

  // The zero fill gives a defined value to every byte that GetParamData leaves unwritten, as for a
  // typed marker without a value.
  RecordBuffer.assign(static_cast<std::size_t>(bufferSize), 0);
  ParamDefinitions.resize(static_cast<std::size_t>(count));
  FBlobHolders = std::make_unique<TMORVATBlobHolder[]>(static_cast<std::size_t>(blobs));
  FBlobHolderCount = blobs;
  FBlobCopies.reserve(static_cast<std::size_t>(blobs));
  std::int32_t offset = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const TMORVATExprToken& token = ParameterToken(FConstantParameters, i);
    TMORVATFieldDefinition& definition = ParamDefinitions[static_cast<std::size_t>(i)];
    const std::int32_t dataSize = SlotDataSize(token);
    // Field numbers start at 1 but names at 0: the first marker has FieldNum 1 and the name
    // Param_0.
    definition.FieldNum = static_cast<std::int16_t>(i + 1);
    definition.FieldName = "Param_" + std::to_string(i);
    definition.DataType = token.GetParamDataType();
    definition.SubType = token.GetParamSubType();
    definition.DataSize = static_cast<std::uint16_t>(dataSize);
    if (definition.DataType == dtBCD) definition.DataDecimals = token.DataDecimals();
    definition.Offset = static_cast<std::uint16_t>(offset);

    std::uint8_t* slot = RecordBuffer.data() + offset;
    TMORVATMemoryPtr copy;
    token.GetParamData(slot + HasValueSize, copy);
    if (definition.DataType == dtBlob) {
      // The address is taken before the move, which hands ownership to FBlobCopies; the holder
      // itself owns nothing.
      FBlobHolders[BlobCount] = copy.get();
      FBlobCopies.push_back(std::move(copy));
      // The caller gets the address of the holder, not of the bytes. A pointer it stores there is
      // the one SetStatementParameters reads when called without holders of its own.
      BlobBuffers.push_back(&FBlobHolders[BlobCount]);
      ++BlobCount;
    }
    bool present = !token.IsNull();
    if (present && definition.DataType == dtString && definition.SubType != sbFixed) {
      // Trailing blanks are not part of a text parameter; an empty or blank
      // one is NULL.
      char* text = reinterpret_cast<char*>(slot + HasValueSize);
      // In a slot of 5 bytes, "ab" with two blanks has length 4, is cut to 2, and the remaining 3
      // bytes are zeroed. The search is bounded by the slot, so text without a terminator is
      // handled too.
      std::size_t length = strnlen(text, static_cast<std::size_t>(dataSize));
      while (length > 0 && text[length - 1] == ' ')
        --length;
      std::memset(text + length, 0, static_cast<std::size_t>(dataSize) - length);
      present = length > 0;
    }
    slot[0] = present ? 1 : 0;
    offset += HasValueSize + dataSize;
  }
  return static_cast<std::uint16_t>(count);
}

// Markers beyond the given definitions keep their values, and definitions beyond the markers are
// checked but otherwise ignored. The result is 0 on success; refusals go through ExecuteError.
std::uint16_t TMORVATStatementManager::SetStatementParameters(
    std::span<const TMORVATFieldDefinition> ParamDefinitions,
    std::span<const std::uint8_t> RecordBuffer, std::span<const TMORVATBlobHolder> BlobHolders) {
  CheckPrepared();
  // An empty span selects the statement's own holders, filled by the last GetStatementParameters.
  // This must come before the check, which tests the holders that will be read.
  if (BlobHolders.empty())
    BlobHolders = std::span<const TMORVATBlobHolder>(FBlobHolders.get(),
                                                     static_cast<std::size_t>(FBlobHolderCount));
  if (ParamDefinitions.size() > static_cast<std::size_t>(MaxStatementParameters))
    ExecuteError("Too many parameter definitions (" + std::to_string(ParamDefinitions.size()) +
                 "; at most " + std::to_string(MaxStatementParameters) + ")");
  // The whole set is checked before the first marker changes, so a bad later parameter does not
  // leave earlier ones already replaced.
  if (const auto fault =
          FindParameterDefinitionFault(ParamDefinitions, RecordBuffer, BlobHolders)) {
    ExecuteError("Invalid parameter " + ParamDefinitions[fault->Index].FieldName.Str() + " (" +
                 fault->Fault + ")");
  }
  auto blobHolder = [BlobHolders](std::int32_t Index) -> const std::uint8_t* {
    return static_cast<std::size_t>(Index) < BlobHolders.size()
               ? static_cast<const std::uint8_t*>(BlobHolders[static_cast<std::size_t>(Index)])
               : nullptr;
  };

  const auto count = std::min<std::size_t>(ParamDefinitions.size(),
                                           static_cast<std::size_t>(FConstantParameters.Count()));
  std::int32_t blob = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const TMORVATFieldDefinition& definition = ParamDefinitions[i];
    TMORVATExprToken& token = ParameterToken(FConstantParameters, static_cast<std::int32_t>(i));
    const std::uint8_t* slot = RecordBuffer.data() + definition.Offset;
    const bool present = slot[0] != 0;
    token.SetDataType(definition.DataType);
    token.SetSubType(definition.SubType);
    token.SetIsNull(!present);
    if (definition.DataType != dtBlob) {
      token.SetDataSize(definition.DataSize);
      token.SetDataDecimals(definition.DataDecimals);
      std::memcpy(token.Value(), slot + HasValueSize, definition.DataSize);
      // The last byte is overwritten whatever it held: a 5-byte slot filled with "abcde" yields
      // "abcd".
      if (definition.DataType == dtString) token.Value()[definition.DataSize - 1] = 0;
      continue;
    }
    const bool memo = definition.SubType == sbMemo;
    // The length word of a NULL slot is not checked, so it is not used either; the length is taken
    // as 0.
    const std::int32_t length =
        present ? static_cast<std::int32_t>(LoadLE<std::uint32_t>(slot + HasValueSize)) : 0;
    token.SetDataDecimals(0);
    // A memo of 10 bytes gets size 11, and a NULL or empty one gets size 1 for its zero alone.
    token.SetDataSize(memo ? length + 1 : length);
    if (length > 0) std::memcpy(token.Value(), blobHolder(blob), static_cast<std::size_t>(length));
    if (memo) token.Value()[length] = 0;
    // Advances for NULL BLOBs as well, in step with the index used by the check.
    ++blob;
  }
  return 0;
}

}  // namespace morvat
