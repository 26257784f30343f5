// Parameters to and from the engine's form (one 768-byte definition per
// parameter and one record buffer of slots, the BLOB bytes beside it) and
// the stored "Data" form of a parameter collection.

#include <cstring>

#include "engine/base/bounded_reader.h"
#include "engine/components/engine_text.h"
#include "engine/components/params.h"
#include "engine/sql/parameter_definitions.h"
#include "platform/dataset/errors.h"

namespace morvat {

using namespace dataset;

namespace {

// Each slot in the record buffer starts with this one byte, 1 for a value and 0 for NULL, and the
// value bytes follow it.
constexpr std::size_t HasValueSize = 1;

// Runs Work; on a failure the collection is emptied before it passes on.
template <class TWork>
void EmptiedOnFailure(TMORVATParams& Params, TWork&& Work) {
  // The bare throw passes on the original exception unchanged, so the caller sees the real error
  // but never a half-filled collection.
  try {
    Work();
  } catch (...) {
    Params.Clear();
    throw;
  }
}

}  // namespace

// The outputs are emptied first and filled only at the end from local vectors. If a check or a
// value conversion raises on the way, the caller is left with empty outputs and a BlobCount of 0,
// not with a partial set.
std::uint16_t TMORVATParams::BuildParamDefinitions(
    std::vector<TMORVATFieldDefinition>& ParamDefinitions, std::uint16_t& BlobCount,
    std::vector<std::string>& BlobBuffers, std::vector<std::uint8_t>& RecordBuffer) const {
  ParamDefinitions.clear();
  BlobBuffers.clear();
  RecordBuffer.clear();
  BlobCount = 0;
  const int count = Count();
  if (count == 0) return 0;
  if (count > MaxStatementParameters) DatabaseError(MaxParametersExceeded, OwnerComponent());

  // Every parameter is checked before anything is built: its type first,
  // then the room its slot takes.
  for (int i = 0; i < count; ++i) {
    const TMORVATParam* param = Items(i);
    if (param->EngineDataType() == dtUnknown)
      DatabaseErrorFmt(messages::NoParamType, {MessageText(Item(i)->Name())}, OwnerComponent());
  }
  std::vector<std::int32_t> sizes(static_cast<std::size_t>(count));
  // The sum is 64 bits wide and tested after each addition, so it cannot wrap before the limit is
  // noticed. Two values of 4 and 20 bytes need 5 + 21 = 26.
  std::int64_t bufferSize = 0;
  for (int i = 0; i < count; ++i) {
    sizes[static_cast<std::size_t>(i)] = Items(i)->EngineDataSize();
    bufferSize += static_cast<std::int64_t>(HasValueSize) + sizes[static_cast<std::size_t>(i)];
    if (bufferSize > MaxParameterBufferSize)
      DatabaseError(messages::ParamValuesTooLarge, OwnerComponent());
  }

  std::vector<TMORVATFieldDefinition> definitions(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize), 0);
  std::vector<std::string> blobs;
  std::size_t offset = 0;
  for (int i = 0; i < count; ++i) {
    const TMORVATParam* param = Items(i);
    const std::int32_t size = sizes[static_cast<std::size_t>(i)];
    TMORVATFieldDefinition& definition = definitions[static_cast<std::size_t>(i)];
    // Field numbers start at 1, while the collection's index starts at 0.
    definition.FieldNum = static_cast<std::int16_t>(i + 1);
    definition.FieldName =
        EngineText(Item(i)->Name(), "parameter '" + MessageText(Item(i)->Name()) + "'");
    definition.DataType = param->EngineDataType();
    definition.SubType = param->EngineSubType();
    definition.DataSize = static_cast<std::uint16_t>(size);
    // BCD parameters are declared with four decimals whatever value they hold.
    if (definition.DataType == dtBCD) definition.DataDecimals = 4;
    // The offset points at the has-value byte, not at the value. After a first parameter of 4
    // bytes, the second has offset 5 and its value starts at 6.
    definition.Offset = static_cast<std::uint16_t>(offset);

    std::uint8_t* slot = buffer.data() + offset;
    const std::span<std::uint8_t> value(slot + HasValueSize, static_cast<std::size_t>(size));
    std::string blob;
    param->WriteEngineValue(value, blob);
    // A NULL BLOB gets an entry as well, so the n-th buffer belongs to the n-th BLOB parameter.
    if (definition.DataType == dtBlob) blobs.push_back(std::move(blob));
    bool present = !param->IsNull();
    if (present && definition.DataType == dtString) {
      // Trailing blanks are not part of a text parameter unless it is of
      // fixed length; an empty one is NULL.
      auto* text = reinterpret_cast<char*>(value.data());
      // Text that fills its slot has no terminating zero, hence the bounded search. "ab" with two
      // blanks in a 10-byte slot gives length 4, is cut to 2, and bytes 2..9 are zeroed. Text of
      // blanks alone shrinks to 0 and is sent as NULL, unless it is sbFixed, where the blanks
      // stay.
      std::size_t length = strnlen(text, value.size());
      while (definition.SubType != sbFixed && length > 0 && text[length - 1] == ' ')
        --length;
      std::memset(text + length, 0, value.size() - length);
      present = length > 0;
    }
    slot[0] = present ? 1 : 0;
    offset += HasValueSize + static_cast<std::size_t>(size);
  }
  ParamDefinitions = std::move(definitions);
  RecordBuffer = std::move(buffer);
  BlobCount = static_cast<std::uint16_t>(blobs.size());
  BlobBuffers = std::move(blobs);
  return static_cast<std::uint16_t>(count);
}

// Without ReadValues only the types are applied, by position: existing parameters keep their
// names, surplus definitions add parameters, and surplus parameters stay as they are. With
// ReadValues the collection is rebuilt from the definitions.
void TMORVATParams::LoadParamDefinitions(std::span<const TMORVATFieldDefinition> ParamDefinitions,
                                         bool ReadValues,
                                         std::span<const std::uint8_t> RecordBuffer,
                                         std::span<const TMORVATBlobHolder> BlobHolders) {
  if (!ReadValues) {
    for (std::size_t i = 0; i < ParamDefinitions.size(); ++i) {
      const TMORVATFieldDefinition& definition = ParamDefinitions[i];
      TMORVATParam* param = static_cast<int>(i) < Count() ? Items(static_cast<int>(i)) : nullptr;
      if (param == nullptr) {
        param = AddParam();
        param->SetName(FrameworkText(definition.FieldName.View()));
      }
      param->SetEngineType(definition.DataType, definition.SubType);
    }
    return;
  }

  // Clearing comes before the fault search, so rejected definitions also leave the collection
  // empty.
  Clear();
  // Too many definitions count as a fault at the first one over the limit, whose zero-based index
  // equals the limit. The full search is then skipped.
  const auto fault =
      ParamDefinitions.size() > static_cast<std::size_t>(MaxStatementParameters)
          ? std::optional<TParameterDefinitionFault>(
                {.Index = static_cast<std::size_t>(MaxStatementParameters)})
          : FindParameterDefinitionFault(ParamDefinitions, RecordBuffer, BlobHolders);
  if (fault) {
    DatabaseErrorFmt(messages::InvalidParamDefinition,
                     {MessageText(FrameworkText(ParamDefinitions[fault->Index].FieldName.View()))},
                     OwnerComponent());
  }
  EmptiedOnFailure(*this, [&] {
    std::size_t blob = 0;
    for (const TMORVATFieldDefinition& definition : ParamDefinitions) {
      TMORVATParam* param = AddParam();
      param->SetName(FrameworkText(definition.FieldName.View()));
      // The name belongs to the parameter just added, but type and value go to whichever one
      // ParamRef returns.
      param = param->ParamRef();
      param->SetEngineType(definition.DataType, definition.SubType);
      // Offset and DataSize are used as they stand, so the fault search must have run before this
      // loop.
      const std::uint8_t* slot = RecordBuffer.data() + definition.Offset;
      const TMORVATBlobHolder holder =
          definition.DataType == dtBlob && blob < BlobHolders.size() ? BlobHolders[blob] : nullptr;
      // The counter moves on for a NULL BLOB too, matching how BuildParamDefinitions fills its
      // buffers. For BLOB, integer, BLOB the holders used are 0 and 1.
      if (definition.DataType == dtBlob) ++blob;
      if (slot[0] == 0)
        param->Clear();
      else
        param->ReadEngineValue(std::span(slot + HasValueSize, definition.DataSize), holder);
    }
  });
}

// The stored form is a 32-bit count, then per parameter a 32-bit name length, the name, a type
// byte, a 32-bit size and the value unless the type is ftUnknown, and the null and bound flags.
void TMORVATParams::ReadData(std::span<const std::uint8_t> Bytes) {
  Clear();
  TMORVATBoundedReader reader(Bytes.data(), Bytes.size(), TMORVATDamageHandler([this] {
                                DatabaseError(messages::InvalidParamData, OwnerComponent());
                              }));
  // The fewest bytes a parameter takes: name length, type, flags.
  constexpr std::size_t MinParamSize = 4 + 1 + 1 + 1;
  EmptiedOnFailure(*this, [&] {
    const std::uint32_t count = reader.Read<std::uint32_t>();
    // Refuses an impossible count before a parameter is added. With 20 bytes left, 20 / 7 allows
    // 2, so a count of 3 fails. Dividing avoids the overflow that multiplying the count could
    // cause.
    reader.Require(count <= reader.Remaining() / MinParamSize);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t nameLength = reader.Read<std::uint32_t>();
      const auto* name = reinterpret_cast<const char*>(reader.Take(nameLength));
      const std::uint8_t type = reader.Read<std::uint8_t>();
      // The byte must lie within the known field types before it is cast to the enum.
      reader.Require(type <= ftSingle);
      TMORVATParam* param = AddParam();
      param->SetName(FrameworkText(std::string_view(name, nameLength)));
      param->ParamRef()->FDataType = static_cast<TFieldType>(type);
      if (type != ftUnknown) {
        const std::uint32_t size = reader.Read<std::uint32_t>();
        const std::uint8_t* value = reader.Take(size);
        if (IsBlobType(static_cast<TFieldType>(type)))
          param->SetBlobData(value, size);
        else
          param->SetData(value, size);
      }
      // The flag follows the value, so a NULL parameter's value is still read to keep the reader
      // in step, and is then cleared.
      if (reader.Read<std::uint8_t>() != 0) param->Clear();
      param->SetBound(reader.Read<std::uint8_t>() != 0);
    }
  });
}

}  // namespace morvat
