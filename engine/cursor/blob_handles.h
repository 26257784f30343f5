#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/base/field_definition.h"
#include "engine/base/handle_objects.h"
#include "engine/cursor/blob_buffer.h"
#include "engine/cursor/blob_chain_reader.h"

namespace morvat {

class TMORVATBufferPin;
class TMORVATCursor;
class TMORVATExprToken;
class TMORVATTableManager;

// The most BLOB values one cursor holds open at once.
inline constexpr std::int32_t MaxOpenBlobs = 256;

// One BLOB that a post writes: the handle of an open buffer named by a BLOB
// field of the posted record buffer, and where that field lies in it (its
// not-null byte; the reference and the signature follow).
struct TMORVATPostBlob {
  std::int32_t Handle = 0;
  std::uint16_t FieldOffset = 0;
};
// In handle order.
using TMORVATPostBlobs = std::vector<TMORVATPostBlob>;

// The cursor's open BLOBs and everything done to them: opening a BLOB field
// of a record buffer reads the value's whole block chain into a
// TMORVATBlobBuffer (decompressed when the field is compressed) and puts
// minus the buffer's handle into the field; reads, writes and truncation work
// on that copy; a post writes the changed values back into block chains
// (TakePostBlobs, UpdateBlobBlocks, UpdateBlobSignatures, WriteChangedBlobs);
// the last free puts the first block number back into the field.
//
// A BLOB field of a record buffer holds a not-null byte, a 32-bit reference
// (0 no chain, positive the chain's first block, negative minus an open
// buffer's handle) and the 32-bit signature that the chain's first block
// carries. Each block carries at most the BLOB file's buffer size of data;
// the first carries the signature and the value's total (stored) length, the
// others signature 0 and length 0, linked by NextNumber and PrevNumber.
//
// A chain is read for at most the blocks its length needs, every block once:
// a block met again, a number outside the file, or a length longer than the
// file's blocks can hold raise 8963; a chain that ends before its length
// 8711. A first block whose signature is not the record's means that another
// cursor rewrote the value (or the record went): the record is read again
// from its slot once, and the value with it, else 8708 (the slot was deleted
// or holds another record) or 8963 (it still does not match).
//
// Chains are never given back: an emptied value keeps its blocks with length
// 0, a shorter value leaves the old tail linked behind it, and a deleted
// record's chains stay with its slot for the next record stored there.
//
// The table of open buffers holds at most MaxOpenBlobs handles, given out
// lowest first; walks go in handle order. Used by the cursor's thread only;
// chains are read under the cursor's operation (its table read lock or lazy
// change detection) and written under the post's table write lock.
class TMORVATBlobHandles {
 public:
  explicit TMORVATBlobHandles(TMORVATCursor& Cursor);
  ~TMORVATBlobHandles();
  TMORVATBlobHandles(const TMORVATBlobHandles&) = delete;
  TMORVATBlobHandles& operator=(const TMORVATBlobHandles&) = delete;

  const TMORVATHandleObjects& BlobBuffers() const { return FBlobBuffers; }
  // The open buffer of the handle; 10030 when there is none.
  TMORVATBlobBuffer& FindBlobBuffer(std::int32_t Handle) const;

  // ---- One field of a record buffer. FieldNum counts from 1, physical or
  // logical by UsePhysicalFields (9985 for an unknown one, 10753 for a field
  // that is not a stored BLOB field).

  // Opens the field in Mode (BlobOpenRead, BlobOpenWrite, BlobOpenCopy) and
  // gives the value's size; the field then holds minus the handle, blank
  // when the value is empty. A field already open gets one use more (and in
  // write mode a buffer the engine opened passes to the caller instead); its
  // mode stays. A negative reference not open here raises 9998; a full table
  // raises the handle table's capacity error. A failed open leaves no buffer.
  std::int32_t OpenBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::uint8_t Mode,
                        bool UsePhysicalFields, bool SystemBlob);
  // Ends one open; the last one frees the buffer (a value written but not
  // posted is lost) and puts its first block number back into the field.
  void FreeBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, bool UsePhysicalFields);
  // These find the buffer through the field: 10030 unless it holds minus
  // the handle of an open buffer. A negative offset raises 9998, a negative
  // count 10029, a value that would pass 2^31 - 1 bytes 10029.
  // Copies the bytes from Offset on, at most ReadBytes, and gives the count.
  std::int32_t GetBlob(std::int32_t FieldNum, const std::uint8_t* RecordBuffer, std::int32_t Offset,
                       void* Buffer, std::int32_t ReadBytes, bool UsePhysicalFields) const;
  // In write mode only (else nothing): writes the bytes at Offset, growing
  // the value first (a gap is zero-filled).
  void PutBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::int32_t Offset,
               const void* Buffer, std::int32_t WriteBytes, bool UsePhysicalFields);
  // In write mode only (else nothing): the value's new length, zero-filled
  // when it grows.
  void TruncateBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer, std::int32_t NewBytes,
                    bool UsePhysicalFields);
  std::int32_t GetBlobSize(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                           bool UsePhysicalFields) const;
  // Whether the field holds minus the handle of an open buffer; no error for
  // a field that does not.
  bool ValidBlobHandle(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                       bool UsePhysicalFields) const;

  // ---- Every BLOB field of a record buffer

  // Opens every physical BLOB field for writing as the engine's and empties
  // it (a delete's first step).
  void DeleteAllBlobs(std::uint8_t* RecordBuffer);
  // Copies every BLOB field's reference and signature, fields in order of
  // position.
  void CopyBlobBlocks(const std::uint8_t* SourceRecordBuffer, std::uint8_t* DestRecordBuffer,
                      bool UsePhysicalFields);
  // The edit of the record buffer was cancelled: frees the open BLOBs of its
  // logical fields that are not blank and were not changed or were opened by
  // the engine.
  void CancelAllBlobs(std::uint8_t* RecordBuffer);
  // Frees every buffer (ForceFree) or only those the engine opened. Record
  // buffers that named them then hold stale handles (9998 when opened).
  void FreeAllBlobs(bool ForceFree) noexcept;
  // Opens every BLOB field as a private copy that no post writes back.
  void CreateBlobCopies(std::uint8_t* RecordBuffer, bool UsePhysicalFields);

  // ---- The post of a record buffer (insert, update, delete), under the
  // table's write lock, with physical fields:
  //   insert: Blobs := TakePostBlobs(caller's buffer) before the slot's
  //           chains are copied over it (CopyBlobBlocks from the slot), then
  //           UpdateBlobBlocks(Reuse true), UpdateBlobSignatures,
  //           WriteChangedBlobs, UpdateBlobBlocks(Reuse false), FreeAllBlobs;
  //   update: Blobs := TakePostBlobs(caller's buffer), UpdateBlobSignatures,
  //           WriteChangedBlobs, UpdateBlobBlocks(false), FreeAllBlobs;
  //   delete: DeleteAllBlobs(the slot's image), Blobs := TakePostBlobs(it),
  //           then as an update.
  // Only the buffers the posted record names take part: a BLOB open on
  // another record buffer keeps its chain and its unposted value.

  // The open buffers that the BLOB fields of the record buffer name (buffers
  // opened for those very fields), in handle order.
  TMORVATPostBlobs TakePostBlobs(const std::uint8_t* RecordBuffer, bool UsePhysicalFields) const;
  // Between the buffers and the record's fields. Without ReuseBlockNumbers
  // each field gets its buffer's first block (a copy's being the chain it
  // was opened on). With it (an insert, after the reused slot's references
  // were copied into the record) each buffer takes the slot's chain; a
  // buffer that held the chain of another record, or this chain under
  // another signature (read before the delete emptied it), is marked
  // changed, so that its value goes into the new record's own chain rather
  // than two records sharing one or the value being lost.
  void UpdateBlobBlocks(std::uint8_t* RecordBuffer, const TMORVATPostBlobs& Blobs,
                        bool ReuseBlockNumbers);
  // Each changed buffer (not a copy) gets the table's next signature, in the
  // record's field as well.
  void UpdateBlobSignatures(std::uint8_t* RecordBuffer, const TMORVATPostBlobs& Blobs);
  // Writes the changed values (not copies) into their chains, compressed for
  // a compressed field: an emptied value keeps its chain with length 0, a
  // buffer without a chain takes new blocks. True when any was written.
  // 8963, before any is written, when the values belong to different
  // records.
  bool WriteChangedBlobs(const TMORVATPostBlobs& Blobs);
  // The three steps that end every post's BLOB work: signatures, the write,
  // and the record's references to the chains written. True when any value
  // was written.
  bool WritePostBlobs(std::uint8_t* RecordBuffer, const TMORVATPostBlobs& Blobs);

  // ---- Reads of the engine's own

  // The whole value of a BLOB field: an open one as it is now, written or
  // not; another read from its chain (as OpenBlob reads it: decompressed,
  // read again once when another cursor rewrote it), without opening a
  // handle or changing the record. For the engine's own readers (expression
  // fields, a full-text index's stored memos).
  TMORVATBlobBytes ReadBlobValue(const TMORVATFieldDefinition& Field,
                                 const std::uint8_t* RecordBuffer);
  // The whole value of a BLOB field that is not blank into an expression's
  // column node (a memo's text with a terminator).
  void GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t* RecordBuffer,
                    TMORVATExprToken& Token);
  // The blocks the chain being read still needs, which the BLOB file's cache
  // reads at once (up to its own limit).
  std::int32_t ReadAheadBlocks() const { return FChains.ReadAheadBlocks(); }

 private:
  TMORVATTableManager& Table() const;
  [[noreturn]] void RaiseBlobError(TMORVATErrorCode ErrorCode,
                                   std::string_view FieldName = {}) const;
  // The definition of a stored BLOB field by number.
  const TMORVATFieldDefinition& BlobField(std::int32_t FieldNum, bool UsePhysicalFields) const;
  // The stored BLOB fields of the record, physical or logical.
  std::vector<const TMORVATFieldDefinition*> BlobFields(bool UsePhysicalFields) const;
  // The open buffer the field names; null when it names none.
  TMORVATBlobBuffer* FindFieldBuffer(const TMORVATFieldDefinition& Field,
                                     const std::uint8_t* RecordBuffer) const;
  // The same, 10030 when it names none.
  TMORVATBlobBuffer& FieldBuffer(const TMORVATFieldDefinition& Field,
                                 const std::uint8_t* RecordBuffer) const;
  // The field holds minus the buffer's handle, blank when it is empty.
  static void PutHandle(const TMORVATFieldDefinition& Field, std::uint8_t* RecordBuffer,
                        const TMORVATBlobBuffer& Buffer);

  std::int32_t Open(const TMORVATFieldDefinition& Field, std::uint8_t* RecordBuffer,
                    std::uint8_t Mode, bool SystemBlob);
  void Free(const TMORVATFieldDefinition& Field, std::uint8_t* RecordBuffer);
  // Takes the buffer out of the table and frees it.
  void Release(TMORVATBlobBuffer& Buffer) noexcept;
  bool IsTextIndexField(const TMORVATFieldDefinition& Field) const;

  // Reads the buffer's chain, reading its record again from the slot once
  // when the chain does not match it (RecordBuffer, when given, then takes
  // the slot's reference and signature).
  void LoadBlob(TMORVATBlobBuffer& Buffer, const std::uint8_t* RecordBuffer,
                std::uint8_t* RecordToUpdate);
  // False, with the value unread, when the chain does not match: its first
  // block carries another signature, or the cache gave up a read because
  // another process changed the table.
  bool ReadBlobBlocks(TMORVATBlobBuffer& Buffer);
  // Writes the buffer's value into its chain (new blocks where it has none
  // or ends).
  void WriteBlobBlocks(TMORVATBlobBuffer& Buffer);
  // An emptied value: its chain's first block gets length 0 and the
  // buffer's signature; the chain stays.
  void ClearBlobBlocks(TMORVATBlobBuffer& Buffer);

  // A block of a chain (TMORVATBlobChainReader::GetChainBlock), asking
  // again once when the cache gave up (a writer holds the write lock: the
  // second read is made from disk).
  void GetBlockForWrite(std::int32_t Block, std::int32_t ReadAhead, TMORVATBufferPin& Pin);
  // A block for a new part of a chain: the head of the free chain, or a new
  // block at the end; initialised empty.
  void NewBlock(TMORVATBufferPin& Pin);

  TMORVATCursor& FCursor;
  TMORVATHandleObjects FBlobBuffers{MaxOpenBlobs, /*ObjectsAreLockable=*/false};
  TMORVATBlobChainReader FChains;
};

}  // namespace morvat
