#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/base/handle_objects.h"

namespace morvat {

// How a BLOB value was opened: for reading, for writing, or as a private
// copy that is never written back.
inline constexpr std::uint8_t BlobOpenRead = 1;
inline constexpr std::uint8_t BlobOpenWrite = 2;
inline constexpr std::uint8_t BlobOpenCopy = 3;

// An allocator whose vectors leave new elements uninitialised, so that a
// value read from its block chain is not zero-filled first.
template <class T>
struct TUninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TUninitializedAllocator<U>;
  };
  TUninitializedAllocator() = default;
  template <class U>
  explicit TUninitializedAllocator(const TUninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* Place) noexcept {
    ::new (static_cast<void*>(Place)) U;
  }
  template <class U, class... TArgs>
  void construct(U* Place, TArgs&&... Args) {
    ::new (static_cast<void*>(Place)) U(std::forward<TArgs>(Args)...);
  }
};

using TMORVATBlobBytes = std::vector<std::uint8_t, TUninitializedAllocator<std::uint8_t>>;

// One open BLOB value of one field of one record buffer of a cursor: the
// whole value in memory, the chain of BLOB file blocks it came from
// (BlockNumber, 0 while it has none) and the signature that ties the chain
// to its record, with its open mode and the number of opens not yet freed.
// The cursor's table of open BLOBs owns it; the record buffer's field holds
// minus its handle while it is open. The engine's own readers (a value read
// whole, a repair's memo) use one of no handle for a single read.
//
// A buffer holds a copy of the field's definition as it was opened (physical
// or logical), so that a changed field mapping cannot leave it pointing at
// nothing. Used by its owner's thread only.
class TMORVATBlobBuffer : public TMORVATHandleObject {
 public:
  TMORVATBlobBuffer();
  ~TMORVATBlobBuffer() override;
  TMORVATBlobBuffer(const TMORVATBlobBuffer&) = delete;
  TMORVATBlobBuffer& operator=(const TMORVATBlobBuffer&) = delete;

  // The value was changed since it was read or last written.
  bool IsDirty() const { return FIsDirty; }
  void SetIsDirty(bool Value) { FIsDirty = Value; }
  // The signature the first block of the chain must carry.
  std::int32_t Signature() const { return FSignature; }
  void SetSignature(std::int32_t Value) { FSignature = Value; }
  const TMORVATFieldDefinition& FieldDefinition() const { return FFieldDefinition; }
  void SetFieldDefinition(const TMORVATFieldDefinition& Value) { FFieldDefinition = Value; }
  // The first block of the chain; 0 while the value has none.
  std::int32_t BlockNumber() const { return FBlockNumber; }
  void SetBlockNumber(std::int32_t Value) { FBlockNumber = Value; }
  // The record number in the record buffer's header when it was opened (the
  // slot the record was read from); 0 for a new record.
  std::int32_t RecordNumber() const { return FRecordNumber; }
  void SetRecordNumber(std::int32_t Value) { FRecordNumber = Value; }
  std::uint8_t OpenMode() const { return FOpenMode; }
  void SetOpenMode(std::uint8_t Value) { FOpenMode = Value; }
  // Opened by the engine for its own work rather than by a caller.
  bool EngineAllocated() const { return FEngineAllocated; }
  void SetEngineAllocated(bool Value) { FEngineAllocated = Value; }
  // On a remote cursor, the server's handle of the same BLOB.
  std::int32_t RemoteID() const { return FRemoteID; }
  void SetRemoteID(std::int32_t Value) { FRemoteID = Value; }

  // ---- The value

  std::uint8_t* Buffer() { return FBuffer.data(); }
  const std::uint8_t* Buffer() const { return FBuffer.data(); }
  std::int32_t Size() const { return static_cast<std::int32_t>(FBuffer.size()); }
  // Nothing when the size is unchanged; otherwise the value becomes dirty and
  // takes the new size, keeping its bytes, zero-filling a grown part and
  // giving back the memory of a shrunk one. The size is at least 0.
  void SetSize(std::int32_t Value);
  // Room for a value of that size whose bytes the caller fills; not dirty.
  std::uint8_t* AllocateValue(std::int32_t Value);
  // Takes the value over (its memory, not a copy); the value becomes dirty.
  void SetValue(TMORVATBlobBytes&& Value) {
    FBuffer = std::move(Value);
    FIsDirty = true;
  }
  // Gives the value away; the buffer is then empty.
  TMORVATBlobBytes TakeValue() { return std::exchange(FBuffer, {}); }
  // The value as it was opened (kept for the full-text index only).
  const std::uint8_t* OldBuffer() const { return FOldBuffer.data(); }
  std::int32_t OldSize() const { return static_cast<std::int32_t>(FOldBuffer.size()); }
  void SaveBuffer();

  std::uint16_t UseCount() const { return FUseCount; }
  void IncUseCount() { ++FUseCount; }
  // Never below 0.
  void DecUseCount() {
    if (FUseCount > 0) --FUseCount;
  }

  // A compressed field's value (the definition's Compression 1 to 9, the
  // level) as its chain stores it, into Stored; false, leaving Stored alone,
  // when the field is not compressed or the value is empty. 15001 when the
  // compression fails.
  bool CompressBuffer(std::vector<std::uint8_t>& Stored) const;
  // The value read from a compressed field's chain becomes the plain value.
  // Nothing when the field is not compressed or the value is empty. 15002
  // when the stream is damaged or would give more than a BLOB can hold.
  void DecompressBuffer();

 private:
  bool FIsDirty = false;
  std::int32_t FSignature = 0;
  TMORVATFieldDefinition FFieldDefinition;
  std::int32_t FBlockNumber = 0;
  std::int32_t FRecordNumber = 0;
  TMORVATBlobBytes FBuffer;
  TMORVATBlobBytes FOldBuffer;
  std::uint8_t FOpenMode = BlobOpenRead;
  std::uint16_t FUseCount = 0;
  bool FEngineAllocated = false;
  std::int32_t FRemoteID = 0;
};

}  // namespace morvat
