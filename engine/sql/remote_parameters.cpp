#include "engine/sql/remote_parameters.h"

#include <array>
#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/sql/parameter_definitions.h"
#include "engine/sql/statement_types.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

constexpr std::size_t HasValueSize = 1;
// A BLOB's slot in the record buffer: the has-value byte, the 32-bit length
// and a pointer word that stays zero (the bytes hang from the set's holder).
constexpr std::uint16_t BlobDataSize = 8;
static_assert(HasValueSize + BlobDataSize == BlobParameterSlotSize);

[[noreturn]] void RaiseInvalid() {
  GetEngineManager().RaiseError(ErrInvalidRequest);
}

[[noreturn]] void RaiseMalformed() {
  GetEngineManager().RaiseError(ErrUncompressing);
}

// The next parameter into Buffer, which it must fill exactly.
void UnpackExactly(TMORVATParameterMessage& Message, void* Buffer, std::uint32_t Size) {
  if (Message.Unpack(Buffer, Size) != Size) RaiseMalformed();
}

}  // namespace

void PackParameterSet(TMORVATParameterMessage& Message,
                      std::span<const TMORVATFieldDefinition> Definitions,
                      std::span<const std::uint8_t> RecordBuffer,
                      std::span<const TMORVATBlobHolder> BlobHolders) {
  std::array<std::uint8_t, 2> count{};
  if (RecordBuffer.empty() || Definitions.empty()) {
    Message.Pack(count.data(), count.size());
    return;
  }
  if (Definitions.size() > static_cast<std::size_t>(MaxStatementParameters)) RaiseInvalid();
  if (FindParameterDefinitionFault(Definitions, RecordBuffer, BlobHolders)) RaiseInvalid();

  StoreLE<std::uint16_t>(count.data(), static_cast<std::uint16_t>(Definitions.size()));
  Message.Pack(count.data(), count.size());
  std::array<std::uint8_t, FieldDefinitionSize> image;
  for (const TMORVATFieldDefinition& definition : Definitions) {
    definition.Store(image, TFieldDefinitionImage::AllMembers);
    Message.Pack(image.data(), image.size());
  }
  std::size_t blob = 0;
  for (const TMORVATFieldDefinition& definition : Definitions) {
    const std::uint8_t* slot = RecordBuffer.data() + definition.Offset;
    if (definition.DataType != dtBlob) {
      Message.Pack(slot, HasValueSize + definition.DataSize);
      continue;
    }
    // A NULL BLOB goes without bytes, whatever length its slot keeps.
    const bool present = slot[0] != 0;
    const std::uint32_t length = present ? LoadLE<std::uint32_t>(slot + HasValueSize) : 0;
    std::array<std::uint8_t, BlobParameterSlotSize> wire{};
    wire[0] = slot[0];
    StoreLE<std::uint32_t>(wire.data() + HasValueSize, length);
    Message.Pack(wire.data(), wire.size());
    static constexpr std::uint8_t NoBytes = 0;
    Message.Pack(length > 0 ? BlobHolders[blob] : &NoBytes, length);
    ++blob;
  }
}

TMORVATParameterSet UnpackParameterSet(TMORVATParameterMessage& Message) {
  std::array<std::uint8_t, 2> countBytes{};
  UnpackExactly(Message, countBytes.data(), countBytes.size());
  const std::uint16_t count = LoadLE<std::uint16_t>(countBytes.data());
  if (count > MaxStatementParameters) RaiseInvalid();

  TMORVATParameterSet set;
  if (count == 0) return set;
  // The definitions, their slots laid out from 0 as the form says, all
  // checked before a value is read.
  set.Definitions.resize(count);
  std::array<std::uint8_t, FieldDefinitionSize> image;
  std::int64_t bufferSize = 0;
  for (TMORVATFieldDefinition& definition : set.Definitions) {
    UnpackExactly(Message, image.data(), image.size());
    definition.Load(image, TFieldDefinitionImage::AllMembers);
    if (definition.DataType == dtBlob) definition.DataSize = BlobDataSize;
    if (bufferSize + static_cast<std::int64_t>(HasValueSize) + definition.DataSize >
        MaxParameterBufferSize)
      RaiseInvalid();
    definition.Offset = static_cast<std::uint16_t>(bufferSize);
    bufferSize += static_cast<std::int64_t>(HasValueSize) + definition.DataSize;
  }
  set.RecordBuffer.assign(static_cast<std::size_t>(bufferSize), 0);
  if (FindParameterDefinitionFault(set.Definitions, set.RecordBuffer, {})) RaiseInvalid();

  for (const TMORVATFieldDefinition& definition : set.Definitions) {
    std::uint8_t* slot = set.RecordBuffer.data() + definition.Offset;
    if (definition.DataType != dtBlob) {
      UnpackExactly(Message, slot, HasValueSize + definition.DataSize);
      continue;
    }
    UnpackExactly(Message, slot, BlobParameterSlotSize);
    // The peer's pointer word means nothing here.
    std::memset(slot + HasValueSize + 4, 0, BlobDataSize - 4);
    const std::int32_t length = LoadLE<std::int32_t>(slot + HasValueSize);
    if (length < 0) RaiseInvalid();
    // Bytes the message cannot hold are not allocated for.
    if (length > Message.Remaining()) RaiseMalformed();
    std::vector<std::uint8_t>& bytes =
        set.BlobValues.emplace_back(static_cast<std::size_t>(length));
    UnpackExactly(Message, bytes.data(), static_cast<std::uint32_t>(length));
  }
  set.BlobHolders.reserve(set.BlobValues.size());
  for (const std::vector<std::uint8_t>& bytes : set.BlobValues)
    set.BlobHolders.push_back(bytes.empty() ? nullptr : bytes.data());
  // The lengths against what each type holds (a memo keeps room for its
  // terminating zero).
  if (FindParameterDefinitionFault(set.Definitions, set.RecordBuffer, set.BlobHolders))
    RaiseInvalid();
  return set;
}

}  // namespace morvat
