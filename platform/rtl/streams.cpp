/*
 * Implements the general stream operations on top of the virtual Read, Write and Seek, and a
 * stream that keeps its bytes in a vector. The exact-count calls turn a short transfer into
 * EStreamError, and CopyFrom moves data through them in chunks. In the memory stream the position
 * is independent of the size: it may lie past the end, where reads give nothing and a write first
 * fills the gap.
 */
#include "platform/rtl/streams.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace rtl {

EStreamError::~EStreamError() = default;
TStream::~TStream() = default;
TMemoryStream::~TMemoryStream() = default;

namespace {

// Bytes of memory a stream may hold: what a vector and a size_t can address.
constexpr std::int64_t MemoryLimit = static_cast<std::int64_t>(std::min<std::uint64_t>(
    std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max() / 2));

}  // namespace

std::int64_t TStream::SeekTarget(std::int64_t Base, std::int64_t Offset) {
  std::int64_t target = 0;
  // The sum is checked before the caller stores it, so a refused seek leaves the position as it
  // was.
  if (__builtin_add_overflow(Base, Offset, &target) || target < 0) {
    throw EStreamError("Invalid stream position");
  }
  return target;
}

std::int64_t TStream::Size() {
  // Measured by seeking to the end, so the old position is noted first and restored afterwards.
  const std::int64_t position = Seek(0, soCurrent);
  const std::int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* Buffer, std::int64_t Count) {
  // A Count of 0 returns without calling Read, so Buffer is not touched.
  if (Count != 0 && Read(Buffer, Count) != Count) throw EStreamError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, std::int64_t Count) {
  if (Count != 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

std::int64_t TStream::CopyFrom(TStream& Source, std::int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  constexpr std::int64_t ChunkSize = 64 * 1024;
  // The buffer is no larger than the copy needs; 100000 bytes go as 65536 and then 34464. If the
  // source runs short, the chunks already written stay in this stream.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(Count, ChunkSize)));
  std::int64_t copied = 0;
  while (copied < Count) {
    const std::int64_t n = std::min(Count - copied, ChunkSize);
    Source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    copied += n;
  }
  return copied;
}

std::int64_t TMemoryStream::Read(void* Buffer, std::int64_t Count) {
  const std::int64_t size = Size();
  // Tested before the subtraction below, which would turn negative for a position past the end.
  if (Count <= 0 || FPosition >= size) return 0;
  const std::int64_t n = std::min(Count, size - FPosition);
  std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* Buffer, std::int64_t Count) {
  if (Count <= 0) return 0;
  std::int64_t end = 0;
  if (__builtin_add_overflow(FPosition, Count, &end) || end > MemoryLimit) {
    throw EStreamError("Stream write error");
  }
  // Growing with resize zero-fills everything new, including a gap before the position. A write
  // that ends inside the existing bytes overwrites them and keeps the size.
  if (end > Size()) FBytes.resize(static_cast<std::size_t>(end));
  std::memcpy(FBytes.data() + FPosition, Buffer, static_cast<std::size_t>(Count));
  FPosition = end;
  return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
  const std::int64_t base = Origin == soBeginning ? 0 : (Origin == soCurrent ? FPosition : Size());
  FPosition = SeekTarget(base, Offset);
  return FPosition;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
  if (NewSize < 0 || NewSize > MemoryLimit) throw EStreamError("Invalid stream size");
  // FPosition is left alone, so after shrinking it may lie past the end.
  FBytes.resize(static_cast<std::size_t>(NewSize));
}

void TMemoryStream::SwapBytes(std::vector<std::uint8_t>& Bytes) {
  FBytes.swap(Bytes);
  FPosition = 0;
}

void TMemoryStream::Clear() {
  FBytes.clear();
  FPosition = 0;
}

}  // namespace rtl
