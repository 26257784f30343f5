/*
 * Copies a message header between separate field values and its packed 27-byte form, one field at
 * a time at fixed offsets, so neither struct padding nor host byte order reaches the wire.
 */
#include "engine/remote/message_header.h"

#include <cstring>

#include "engine/base/byte_order.h"

namespace morvat {

using namespace message_header;

// Bytes must point to 27 readable bytes; nothing is validated, so a negative size comes through
// unchanged.
TMORVATMessageHeader TMORVATMessageHeader::Load(const std::uint8_t* Bytes) {
  TMORVATMessageHeader header;
  std::memcpy(header.Signature.Bytes.data(), Bytes + SignatureOffset, sizeof(TMD5Digest));
  header.TotalSize = LoadLE<std::int32_t>(Bytes + TotalSizeOffset);
  header.Compression = Bytes[CompressionOffset];
  header.Code = LoadLE<std::uint16_t>(Bytes + CodeOffset);
  header.ParamSize = LoadLE<std::int32_t>(Bytes + ParamSizeOffset);
  return header;
}

void TMORVATMessageHeader::Store(std::uint8_t* Bytes) const {
  std::memcpy(Bytes + SignatureOffset, Signature.Bytes.data(), sizeof(TMD5Digest));
  StoreLE<std::int32_t>(Bytes + TotalSizeOffset, TotalSize);
  Bytes[CompressionOffset] = Compression;
  StoreLE<std::uint16_t>(Bytes + CodeOffset, Code);
  StoreLE<std::int32_t>(Bytes + ParamSizeOffset, ParamSize);
}

}  // namespace morvat
