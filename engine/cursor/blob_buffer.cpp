/*
 * Holds the bytes of one BLOB value in memory: it resizes them, keeps a second copy of them and
 * converts between the plain and the compressed form. Compressing writes to the caller's vector
 * and leaves the held value plain, whereas decompressing replaces the held bytes.
 */
#include "engine/cursor/blob_buffer.h"

#include <algorithm>

#include "engine/storage/engine_manager.h"

namespace morvat {

TMORVATBlobBuffer::TMORVATBlobBuffer() = default;

TMORVATBlobBuffer::~TMORVATBlobBuffer() = default;

void TMORVATBlobBuffer::SetSize(std::int32_t Value) {
  const std::int32_t size = std::max(Value, 0);
  const std::int32_t old = Size();
  if (size == old) return;
  FIsDirty = true;
  FBuffer.resize(static_cast<std::size_t>(size));
  if (size > old) {
    // The allocator leaves the elements added by resize uninitialised, so the grown part is zeroed
    // here: going from 4 to 10 bytes clears bytes 4 to 9.
    std::fill(FBuffer.begin() + old, FBuffer.end(), std::uint8_t{0});
  } else {
    FBuffer.shrink_to_fit();
  }
}

std::uint8_t* TMORVATBlobBuffer::AllocateValue(std::int32_t Value) {
  // A new block, not a grown one: the old bytes are not copied.
  TMORVATBlobBytes value;
  value.resize(static_cast<std::size_t>(std::max(Value, 0)));
  FBuffer.swap(value);
  return FBuffer.data();
}

void TMORVATBlobBuffer::SaveBuffer() {
  FOldBuffer = FBuffer;
}

bool TMORVATBlobBuffer::CompressBuffer(std::vector<std::uint8_t>& Stored) const {
  if (FFieldDefinition.Compression == 0 || FBuffer.empty()) return false;
  GetEngineManager().Compress(FBuffer.data(), Size(), FFieldDefinition.Compression, Stored);
  return true;
}

void TMORVATBlobBuffer::DecompressBuffer() {
  if (FFieldDefinition.Compression == 0 || FBuffer.empty()) return;
  std::vector<std::uint8_t> plain;
  // No value is longer than its 32-bit size can say.
  GetEngineManager().Decompress(FBuffer.data(), Size(), DecompressBlobLimit, plain);
  std::copy(plain.begin(), plain.end(), AllocateValue(static_cast<std::int32_t>(plain.size())));
}

}  // namespace morvat
