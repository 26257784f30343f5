/*
 * Keeps the open BLOB values of a cursor and moves them between record buffers, memory and the
 * block chains of the table's BLOB file. The reference in a record buffer's field is the first
 * block of a chain, 0 for no chain, or minus a handle while the value is open. Opening loads the
 * chain and stores the handle; reads and writes then work on memory, and the last free puts the
 * block number back. A post lists the open values first, gives the changed ones new signatures,
 * writes their chains and then replaces the handles by block numbers.
 */
#include "engine/cursor/blob_handles.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/index_definition.h"
#include "engine/cursor/cursor.h"
#include "engine/expr/expr_token.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

namespace {

// A BLOB field in a record buffer: the not-null byte, the reference, the
// signature.
constexpr std::size_t ReferenceOffset = 1;
// A field at offset 20 thus has its not-null byte at 20, its reference in bytes 21 to 24 and its
// signature in bytes 25 to 28.
constexpr std::size_t SignatureOffset = 5;

std::int32_t FieldReference(std::uint16_t FieldOffset, const std::uint8_t* Record) {
  return LoadLE<std::int32_t>(Record + FieldOffset + ReferenceOffset);
}
void PutFieldReference(std::uint16_t FieldOffset, std::uint8_t* Record, std::int32_t Value) {
  StoreLE<std::int32_t>(Record + FieldOffset + ReferenceOffset, Value);
}
std::int32_t FieldSignature(std::uint16_t FieldOffset, const std::uint8_t* Record) {
  return LoadLE<std::int32_t>(Record + FieldOffset + SignatureOffset);
}
void PutFieldSignature(std::uint16_t FieldOffset, std::uint8_t* Record, std::int32_t Value) {
  StoreLE<std::int32_t>(Record + FieldOffset + SignatureOffset, Value);
}

// The handle a negative reference names, as a 64-bit number (the most
// negative reference names no handle a table can hold).
std::int64_t HandleOf(std::int32_t Reference) {
  // Widened before the negation, because the negated smallest 32-bit number does not fit 32 bits.
  // FindFieldBuffer compares the wide result with MaxOpenBlobs before it narrows it again.
  return -static_cast<std::int64_t>(Reference);
}

}  // namespace

// ---------------------------------------------------------------------------
// The table of open buffers

TMORVATBlobHandles::TMORVATBlobHandles(TMORVATCursor& Cursor) : FCursor(Cursor), FChains(&Cursor) {}

TMORVATBlobHandles::~TMORVATBlobHandles() = default;

// Needs an open cursor: a closed one has a null TableManager, which BlobFields tests before it
// comes here.
TMORVATTableManager& TMORVATBlobHandles::Table() const {
  return *FCursor.TableManager();
}

// Does not return. Callers depend on that: they use a pointer or number right after the check that
// raises, with no else branch.
void TMORVATBlobHandles::RaiseBlobError(TMORVATErrorCode ErrorCode,
                                        std::string_view FieldName) const {
  GetEngineManager().RaiseError(ErrorCode, {.DatabaseName = FCursor.ProperDatabaseName(),
                                            .TableName = FCursor.ProperTableName(),
                                            .FieldName = std::string(FieldName)});
}

TMORVATBlobBuffer& TMORVATBlobHandles::FindBlobBuffer(std::int32_t Handle) const {
  auto* buffer = static_cast<TMORVATBlobBuffer*>(FBlobBuffers.FindObject(Handle));
  if (buffer == nullptr) RaiseBlobError(ErrInvalidBlobHandle);
  return *buffer;
}

// Takes the buffer out of the table before deleting it, so that the table never points at freed
// memory. Record buffers are not touched: Free puts the block number back in the field first,
// while FreeAllBlobs leaves the references as they stand.
void TMORVATBlobHandles::Release(TMORVATBlobBuffer& Buffer) noexcept {
  FBlobBuffers.RemoveObject(&Buffer);
  delete &Buffer;
}

void TMORVATBlobHandles::FreeAllBlobs(bool ForceFree) noexcept {
  std::int32_t handle = 0;
  TMORVATHandleObject* object = nullptr;
  // Use counts are not looked at, and changed values are dropped without being written. The walk
  // has to be able to go on after the object it has just returned was released.
  while (FBlobBuffers.NextObject(handle, object)) {
    auto& buffer = static_cast<TMORVATBlobBuffer&>(*object);
    if (ForceFree || buffer.EngineAllocated()) Release(buffer);
  }
}

// ---------------------------------------------------------------------------
// Fields

const TMORVATFieldDefinition& TMORVATBlobHandles::BlobField(std::int32_t FieldNum,
                                                            bool UsePhysicalFields) const {
  const TMORVATRecordLayout& layout = FCursor.Layout();
  const TMORVATFieldDefinition& field = UsePhysicalFields
                                            ? layout.GetPhysicalFieldDefinition(FieldNum)
                                            : layout.GetFieldDefinition(FieldNum);
  // An expression field of a result set holds a computed value, no chain.
  if (field.DataType != dtBlob || field.ExpressionField)
    RaiseBlobError(ErrInvalidBlobField, field.FieldName.View());
  return field;
}

// Selects by the same test as BlobField but skips other fields instead of raising. The pointers
// lead into the definition lists of the data file or the layout, so they must not be kept beyond
// the life of those lists.
std::vector<const TMORVATFieldDefinition*> TMORVATBlobHandles::BlobFields(
    bool UsePhysicalFields) const {
  std::vector<const TMORVATFieldDefinition*> fields;
  // A closed cursor has no fields.
  if (FCursor.TableManager() == nullptr) return fields;
  auto add = [&](const TMORVATFieldDefinition& Field) {
    if (Field.DataType == dtBlob && !Field.ExpressionField) fields.push_back(&Field);
  };
  if (UsePhysicalFields) {
    for (const TMORVATFieldDefinition& field : Table().DataFile().FieldDefinitions())
      add(field);
  } else {
    for (const TMORVATFieldDefinition& field : FCursor.Layout().FieldDefinitions())
      add(field);
  }
  return fields;
}

TMORVATBlobBuffer* TMORVATBlobHandles::FindFieldBuffer(const TMORVATFieldDefinition& Field,
                                                       const std::uint8_t* RecordBuffer) const {
  // A reference of -7 names handle 7. Zero and block numbers are not handles and give null, as
  // does a handle that the table does not hold; FieldBuffer turns that null into an error.
  const std::int32_t reference = FieldReference(Field.Offset, RecordBuffer);
  if (reference >= 0 || HandleOf(reference) > MaxOpenBlobs) return nullptr;
  return static_cast<TMORVATBlobBuffer*>(
      FBlobBuffers.FindObject(static_cast<std::int32_t>(HandleOf(reference))));
}

TMORVATBlobBuffer& TMORVATBlobHandles::FieldBuffer(const TMORVATFieldDefinition& Field,
                                                   const std::uint8_t* RecordBuffer) const {
  TMORVATBlobBuffer* buffer = FindFieldBuffer(Field, RecordBuffer);
  if (buffer == nullptr) RaiseBlobError(ErrInvalidBlobHandle);
  return *buffer;
}

void TMORVATBlobHandles::PutHandle(const TMORVATFieldDefinition& Field, std::uint8_t* RecordBuffer,
                                   const TMORVATBlobBuffer& Buffer) {
  // Called again after each change of the value, because the not-null byte follows the size: a
  // value cut to 0 bytes marks the field blank, and one written to from empty marks it filled.
  PutFieldReference(Field.Offset, RecordBuffer, -Buffer.Handle());
  RecordBuffer[Field.Offset] = Buffer.Size() != 0 ? 1 : 0;
}

bool TMORVATBlobHandles::IsTextIndexField(const TMORVATFieldDefinition& Field) const {
  // The indexed fields' numbers, up to the first 0.
  for (const std::int16_t number : Table().IndexFile().GetIndexDefinition(TextIndexPos).KeyFields) {
    if (number == 0) break;
    const TMORVATFieldDefinition* indexed = FCursor.Layout().FindPhysicalFieldDefinition(number);
    // Offsets are compared rather than numbers, since KeyFields holds physical field numbers while
    // Field may be a logical definition.
    if (indexed != nullptr && indexed->Offset == Field.Offset) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Opening and freeing

std::int32_t TMORVATBlobHandles::OpenBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer,
                                          std::uint8_t Mode, bool UsePhysicalFields,
                                          bool SystemBlob) {
  return Open(BlobField(FieldNum, UsePhysicalFields), RecordBuffer, Mode, SystemBlob);
}

std::int32_t TMORVATBlobHandles::Open(const TMORVATFieldDefinition& Field,
                                      std::uint8_t* RecordBuffer, std::uint8_t Mode,
                                      bool SystemBlob) {
  // The first open loads the value and leaves minus its handle in the field. A later open of the
  // same field finds that handle and shares the buffer, whose open mode stays that of the first
  // open.
  std::int32_t size = 0;
  FCursor.RunOperation([&] {
    const std::int32_t reference = FieldReference(Field.Offset, RecordBuffer);
    if (reference < 0) {
      TMORVATBlobBuffer* open = FindFieldBuffer(Field, RecordBuffer);
      if (open == nullptr) RaiseBlobError(ErrInvalidBlobOffset);
      // The use count is not raised on a takeover: with a count of 1, the engine's open becomes
      // the caller's, and the caller's single Free closes the value.
      if (Mode == BlobOpenWrite && open->EngineAllocated() && !SystemBlob) {
        // The caller takes over what the engine opened.
        open->SetEngineAllocated(false);
      } else {
        // A count that would wrap would free the value under its users.
        if (open->UseCount() == UINT16_MAX) RaiseBlobError(ErrTooManyBlobsOpen);
        open->IncUseCount();
      }
      size = open->Size();
      return;
    }

    auto owned = std::make_unique<TMORVATBlobBuffer>();
    // A full table raises and stores nothing.
    FBlobBuffers.AddObject(owned.get());
    // The table now holds the raw pointer, so ownership leaves the unique_ptr. Were it kept, an
    // exception would delete the buffer and leave its entry in the table; the catch block uses
    // Release, which removes both.
    TMORVATBlobBuffer& buffer = *owned.release();
    try {
      // LoadBlob works from the definition, block number, record number and signature found in the
      // buffer, so they are set before it runs.
      buffer.SetFieldDefinition(Field);
      buffer.SetBlockNumber(reference);
      buffer.SetRecordNumber(GetRecordNo(RecordBuffer));
      buffer.SetOpenMode(Mode);
      buffer.SetEngineAllocated(SystemBlob);
      buffer.SetSignature(FieldSignature(Field.Offset, RecordBuffer));
      // A remote cursor works on a copy of the server's value.
      if (FCursor.IsRemote())
        FCursor.RemoteOpenBlob(Field, RecordBuffer, buffer);
      else
        LoadBlob(buffer, RecordBuffer, RecordBuffer);
      buffer.IncUseCount();
      // The words of the value as it was are taken out of the full-text
      // index when the record is posted.
      if (!FCursor.IsRemote() && IsTextIndexField(Field)) buffer.SaveBuffer();
    } catch (...) {
      Release(buffer);
      throw;
    }
    // The handle goes into the record last, so that an open that failed leaves no handle of a
    // released buffer there.
    PutHandle(Field, RecordBuffer, buffer);
    size = buffer.Size();
  });
  return size;
}

void TMORVATBlobHandles::FreeBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer,
                                  bool UsePhysicalFields) {
  Free(BlobField(FieldNum, UsePhysicalFields), RecordBuffer);
}

void TMORVATBlobHandles::Free(const TMORVATFieldDefinition& Field, std::uint8_t* RecordBuffer) {
  TMORVATBlobBuffer& buffer = FieldBuffer(Field, RecordBuffer);
  // For a field opened twice, the first call takes the count from 2 to 1 and keeps the handle in
  // the record; the second takes it to 0 and ends the buffer. Nothing is written to the chain
  // here, so changes that no post has written are dropped.
  buffer.DecUseCount();
  if (buffer.UseCount() > 0) {
    PutFieldReference(Field.Offset, RecordBuffer, -buffer.Handle());
    return;
  }
  // The not-null byte stays as the open and the writes left it.
  PutFieldReference(Field.Offset, RecordBuffer, buffer.BlockNumber());
  // The call needs the buffer, so it has to come before Release deletes it.
  if (FCursor.IsRemote()) FCursor.RemoteFreeBlob(buffer);
  Release(buffer);
}

// ---------------------------------------------------------------------------
// Reading and writing the value in memory

std::int32_t TMORVATBlobHandles::GetBlob(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                                         std::int32_t Offset, void* Buffer, std::int32_t ReadBytes,
                                         bool UsePhysicalFields) const {
  const TMORVATBlobBuffer& blob = FieldBuffer(BlobField(FieldNum, UsePhysicalFields), RecordBuffer);
  if (Offset < 0) RaiseBlobError(ErrInvalidBlobOffset);
  if (ReadBytes < 0) RaiseBlobError(ErrInvalidBlobLength);
  // The sum is taken in 64 bits, as two large 32-bit numbers would overflow. Reading 8 bytes at
  // offset 6 of a 10-byte value gives an end of 14 and so returns 4 bytes; an offset of 10 or more
  // returns 0 and leaves the caller's memory alone.
  const std::int64_t end = static_cast<std::int64_t>(Offset) + ReadBytes;
  std::int32_t actual = 0;
  if (end <= blob.Size()) {
    actual = ReadBytes;
  } else if (Offset < blob.Size()) {
    actual = blob.Size() - Offset;
  }
  if (actual > 0) std::memcpy(Buffer, blob.Buffer() + Offset, static_cast<std::size_t>(actual));
  return actual;
}

void TMORVATBlobHandles::PutBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer,
                                 std::int32_t Offset, const void* Buffer, std::int32_t WriteBytes,
                                 bool UsePhysicalFields) {
  const TMORVATFieldDefinition& field = BlobField(FieldNum, UsePhysicalFields);
  TMORVATBlobBuffer& blob = FieldBuffer(field, RecordBuffer);
  if (Offset < 0) RaiseBlobError(ErrInvalidBlobOffset);
  if (WriteBytes < 0) RaiseBlobError(ErrInvalidBlobLength);
  const std::int64_t end = static_cast<std::int64_t>(Offset) + WriteBytes;
  if (end > INT32_MAX) RaiseBlobError(ErrInvalidBlobLength);
  // A value opened for reading or as a copy ignores the write without an error, but a bad offset
  // or length has already raised by then.
  if (blob.OpenMode() != BlobOpenWrite) return;
  // Set here because SetSize marks the value dirty only when the size changes, and a write inside
  // the value does not change it.
  blob.SetIsDirty(true);
  // Growing may move the bytes, so Buffer() is asked for its address afterwards. Writing 5 bytes
  // at offset 15 of a 10-byte value makes it 20 bytes long, with bytes 10 to 14 left zero.
  if (end > blob.Size()) blob.SetSize(static_cast<std::int32_t>(end));
  if (WriteBytes > 0)
    std::memcpy(blob.Buffer() + Offset, Buffer, static_cast<std::size_t>(WriteBytes));
  PutHandle(field, RecordBuffer, blob);
}

void TMORVATBlobHandles::TruncateBlob(std::int32_t FieldNum, std::uint8_t* RecordBuffer,
                                      std::int32_t NewBytes, bool UsePhysicalFields) {
  const TMORVATFieldDefinition& field = BlobField(FieldNum, UsePhysicalFields);
  TMORVATBlobBuffer& blob = FieldBuffer(field, RecordBuffer);
  if (NewBytes < 0) RaiseBlobError(ErrInvalidBlobLength);
  if (blob.OpenMode() != BlobOpenWrite) return;
  blob.SetIsDirty(true);
  // A NewBytes above the present size lengthens the value with zero bytes.
  blob.SetSize(NewBytes);
  PutHandle(field, RecordBuffer, blob);
}

std::int32_t TMORVATBlobHandles::GetBlobSize(std::int32_t FieldNum,
                                             const std::uint8_t* RecordBuffer,
                                             bool UsePhysicalFields) const {
  return FieldBuffer(BlobField(FieldNum, UsePhysicalFields), RecordBuffer).Size();
}

bool TMORVATBlobHandles::ValidBlobHandle(std::int32_t FieldNum, const std::uint8_t* RecordBuffer,
                                         bool UsePhysicalFields) const {
  // Uses the lookups that give null where BlobField and FieldBuffer would raise, so an unknown
  // number, a field of another type and a field that is not open all answer false.
  const TMORVATRecordLayout& layout = FCursor.Layout();
  const TMORVATFieldDefinition* field = UsePhysicalFields
                                            ? layout.FindPhysicalFieldDefinition(FieldNum)
                                            : layout.FindFieldDefinition(FieldNum);
  if (field == nullptr || field->DataType != dtBlob || field->ExpressionField) return false;
  return FindFieldBuffer(*field, RecordBuffer) != nullptr;
}

// ---------------------------------------------------------------------------
// Every BLOB field of a record buffer

void TMORVATBlobHandles::DeleteAllBlobs(std::uint8_t* RecordBuffer) {
  // Empties the values in memory and leaves their buffers open. The chains change when
  // WriteChangedBlobs meets these dirty, empty buffers.
  for (const TMORVATFieldDefinition* field : BlobFields(/*UsePhysicalFields=*/true)) {
    Open(*field, RecordBuffer, BlobOpenWrite, /*SystemBlob=*/true);
    TMORVATBlobBuffer& blob = FieldBuffer(*field, RecordBuffer);
    // Opening a field that was open already does not change its mode, so a value held for reading
    // or as a copy is passed over.
    if (blob.OpenMode() != BlobOpenWrite) continue;
    blob.SetIsDirty(true);
    blob.SetSize(0);
    PutHandle(*field, RecordBuffer, blob);
  }
}

void TMORVATBlobHandles::CopyBlobBlocks(const std::uint8_t* SourceRecordBuffer,
                                        std::uint8_t* DestRecordBuffer, bool UsePhysicalFields) {
  // The not-null byte is not copied. The reference is taken as it stands, so for an open field
  // both record buffers then name the same handle, and no use is counted for the second.
  for (const TMORVATFieldDefinition* field : BlobFields(UsePhysicalFields)) {
    PutFieldReference(field->Offset, DestRecordBuffer,
                      FieldReference(field->Offset, SourceRecordBuffer));
    PutFieldSignature(field->Offset, DestRecordBuffer,
                      FieldSignature(field->Offset, SourceRecordBuffer));
  }
}

void TMORVATBlobHandles::CancelAllBlobs(std::uint8_t* RecordBuffer) {
  for (const TMORVATFieldDefinition* field : BlobFields(/*UsePhysicalFields=*/false)) {
    // A field marked blank stays open.
    if (RecordBuffer[field->Offset] == 0) continue;
    const TMORVATBlobBuffer* blob = FindFieldBuffer(*field, RecordBuffer);
    // A changed value that a caller opened stays open. Free gives back one use, so a value opened
    // more than once also remains.
    if (blob != nullptr && (!blob->IsDirty() || blob->EngineAllocated()))
      Free(*field, RecordBuffer);
  }
}

void TMORVATBlobHandles::CreateBlobCopies(std::uint8_t* RecordBuffer, bool UsePhysicalFields) {
  // PutBlob and TruncateBlob leave a value in this mode alone, and the post methods do not write
  // it. A field that is already open gets one more use instead of a copy.
  for (const TMORVATFieldDefinition* field : BlobFields(UsePhysicalFields))
    Open(*field, RecordBuffer, BlobOpenCopy, /*SystemBlob=*/false);
}

// ---------------------------------------------------------------------------
// Posts

TMORVATPostBlobs TMORVATBlobHandles::TakePostBlobs(const std::uint8_t* RecordBuffer,
                                                   bool UsePhysicalFields) const {
  // To be taken while the record still holds its handles: UpdateBlobBlocks overwrites them with
  // block numbers, and from then on the post finds the values through this list.
  TMORVATPostBlobs blobs;
  for (const TMORVATFieldDefinition* field : BlobFields(UsePhysicalFields)) {
    const TMORVATBlobBuffer* blob = FindFieldBuffer(*field, RecordBuffer);
    // Only a buffer opened for this very field: a reference copied from
    // another field names that field's value.
    if (blob == nullptr || blob->FieldDefinition().Offset != field->Offset) continue;
    // Two definitions can share an offset and therefore a handle; the list names each handle once,
    // so that its value is written once.
    const bool taken = std::any_of(blobs.begin(), blobs.end(), [&](const TMORVATPostBlob& Post) {
      return Post.Handle == blob->Handle();
    });
    if (!taken) blobs.push_back({blob->Handle(), field->Offset});
  }
  std::sort(blobs.begin(), blobs.end(),
            [](const TMORVATPostBlob& A, const TMORVATPostBlob& B) { return A.Handle < B.Handle; });
  return blobs;
}

void TMORVATBlobHandles::UpdateBlobBlocks(std::uint8_t* RecordBuffer, const TMORVATPostBlobs& Blobs,
                                          bool ReuseBlockNumbers) {
  // With ReuseBlockNumbers this has to run before the values are written, since it decides which
  // chain each one goes to. Without it, it runs after the writing, when a value that had no chain
  // has received its first block.
  for (const TMORVATPostBlob& post : Blobs) {
    auto* blob = static_cast<TMORVATBlobBuffer*>(FBlobBuffers.FindObject(post.Handle));
    if (blob == nullptr) continue;
    if (blob->OpenMode() == BlobOpenCopy) {
      // A copy keeps its chain, which is the record's own: the record gets
      // that back rather than storing a handle.
      if (!ReuseBlockNumbers)
        PutFieldReference(post.FieldOffset, RecordBuffer, blob->BlockNumber());
      continue;
    }
    if (!ReuseBlockNumbers) {
      PutFieldReference(post.FieldOffset, RecordBuffer, blob->BlockNumber());
      continue;
    }
    // The chain the reused slot's deleted record left (0 when it had none),
    // with the signature it carries, which the record got with it.
    const std::int32_t slotChain = std::max(FieldReference(post.FieldOffset, RecordBuffer), 0);
    const std::int32_t slotSignature = FieldSignature(post.FieldOffset, RecordBuffer);
    // A value read from block 12, for a slot whose chain starts at 30, becomes dirty here and is
    // later written to the chain at 30, leaving block 12 alone. A value with block number 0 was
    // not read from a chain, so its dirty flag needs no correction.
    if (blob->BlockNumber() != 0 &&
        (blob->BlockNumber() != slotChain || blob->Signature() != slotSignature)) {
      // The value came from another record's chain, which stays that
      // record's, or from this chain before the delete emptied it: the new
      // record gets the value written into its own chain.
      blob->SetIsDirty(true);
    }
    blob->SetBlockNumber(slotChain);
    blob->SetSignature(slotSignature);
    PutFieldReference(post.FieldOffset, RecordBuffer, slotChain);
  }
}

void TMORVATBlobHandles::UpdateBlobSignatures(std::uint8_t* RecordBuffer,
                                              const TMORVATPostBlobs& Blobs) {
  // The new signature goes to both the buffer and the record, and WriteBlobBlocks or
  // ClearBlobBlocks then puts it in the chain's first block. A reader that still holds the old
  // signature gets Changed from ReadChain instead of bytes that do not belong to its record.
  for (const TMORVATPostBlob& post : Blobs) {
    auto* blob = static_cast<TMORVATBlobBuffer*>(FBlobBuffers.FindObject(post.Handle));
    if (blob == nullptr || !blob->IsDirty() || blob->OpenMode() == BlobOpenCopy) continue;
    blob->SetSignature(FCursor.NextBlobSignature());
    PutFieldSignature(post.FieldOffset, RecordBuffer, blob->Signature());
  }
}

bool TMORVATBlobHandles::WritePostBlobs(std::uint8_t* RecordBuffer, const TMORVATPostBlobs& Blobs) {
  // The order matters: the signatures come first because writing stores them in the chains, and
  // the block numbers come last because writing may give a value its first block. The buffers stay
  // open afterwards, although the record no longer names them.
  UpdateBlobSignatures(RecordBuffer, Blobs);
  const bool written = WriteChangedBlobs(Blobs);
  UpdateBlobBlocks(RecordBuffer, Blobs, /*ReuseBlockNumbers=*/false);
  return written;
}

bool TMORVATBlobHandles::WriteChangedBlobs(const TMORVATPostBlobs& Blobs) {
  std::vector<TMORVATBlobBuffer*> changed;
  std::int32_t lastRecord = 0;
  for (const TMORVATPostBlob& post : Blobs) {
    auto* blob = static_cast<TMORVATBlobBuffer*>(FBlobBuffers.FindObject(post.Handle));
    if (blob == nullptr || !blob->IsDirty() || blob->OpenMode() == BlobOpenCopy) continue;
    // All values written at one post belong to one record; values of
    // different records are refused before any chain is written, so that
    // neither record loses its value to the refused post.
    if (!changed.empty() && lastRecord != 0 && blob->RecordNumber() != lastRecord)
      RaiseBlobError(ErrBlobBlocksCorrupt);
    changed.push_back(blob);
    lastRecord = blob->RecordNumber();
  }
  for (TMORVATBlobBuffer* blob : changed) {
    // An emptied value keeps its blocks; ClearBlobBlocks sets the stored length to 0.
    if (blob->Size() <= 0) {
      ClearBlobBlocks(*blob);
    } else {
      WriteBlobBlocks(*blob);
    }
  }
  // Also true when the changed value was empty and had no chain, in which case no block was
  // touched.
  return !changed.empty();
}

// ---------------------------------------------------------------------------
// Expression fields

TMORVATBlobBytes TMORVATBlobHandles::ReadBlobValue(const TMORVATFieldDefinition& Field,
                                                   const std::uint8_t* RecordBuffer) {
  // An open value is copied from memory, including changes not yet written. Otherwise the chain is
  // read into a local buffer, so nothing stays open and the record buffer is unchanged.
  const std::int32_t reference = FieldReference(Field.Offset, RecordBuffer);
  if (reference < 0) {
    const TMORVATBlobBuffer* open = FindFieldBuffer(Field, RecordBuffer);
    if (open == nullptr) RaiseBlobError(ErrInvalidBlobOffset);
    return TMORVATBlobBytes(open->Buffer(), open->Buffer() + open->Size());
  }
  // Read into a buffer of no handle, which the record never names.
  TMORVATBlobBuffer chain;
  chain.SetFieldDefinition(Field);
  chain.SetBlockNumber(reference);
  chain.SetRecordNumber(GetRecordNo(RecordBuffer));
  chain.SetSignature(FieldSignature(Field.Offset, RecordBuffer));
  // With no record to update, LoadBlob can still follow a chain that was rewritten meanwhile, but
  // it corrects only the local buffer.
  FCursor.RunOperation([&] { LoadBlob(chain, RecordBuffer, /*RecordToUpdate=*/nullptr); });
  return chain.TakeValue();
}

void TMORVATBlobHandles::GetBlobValue(const TMORVATFieldDefinition& Field,
                                      const std::uint8_t* RecordBuffer, TMORVATExprToken& Token) {
  const TMORVATBlobBytes value = ReadBlobValue(Field, RecordBuffer);
  const bool memo = Field.SubType == sbMemo;
  // A memo gets one byte more for its terminator: 5 bytes of text give a data size of 6, with byte
  // 5 zero. The sum is checked before it is narrowed to 32 bits.
  const std::size_t size = value.size() + (memo ? 1 : 0);
  if (size > static_cast<std::size_t>(INT32_MAX)) RaiseBlobError(ErrInvalidBlobLength);
  Token.SetDataSize(static_cast<std::int32_t>(size));
  std::copy(value.begin(), value.end(), Token.Value());
  if (memo) Token.Value()[value.size()] = 0;
}

// ---------------------------------------------------------------------------
// Chains

void TMORVATBlobHandles::GetBlockForWrite(std::int32_t Block, std::int32_t ReadAhead,
                                          TMORVATBufferPin& Pin) {
  // GetChainBlock returns false when the cache gave up the read over another process's change, so
  // the read is tried a second time before it counts as an error.
  if (FChains.GetChainBlock(Table(), Block, ReadAhead, Pin) ||
      FChains.GetChainBlock(Table(), Block, ReadAhead, Pin))
    return;
  RaiseBlobError(ErrReadingFile);
}

void TMORVATBlobHandles::NewBlock(TMORVATBufferPin& Pin) {
  TMORVATBlobFile& file = Table().BlobFile();
  const std::int32_t number = file.GetNextFreeBlockNumber();
  // With 40 blocks in the file, the number 41 means append, while 17 is the head of the free
  // chain. The two need different calls, since GetChainBlock refuses a number past the last block.
  const bool append = number == file.IOBlocksUsed() + 1;
  if (append) {
    // Appended in the cache, never read.
    if (!Table().GetBlock(&FCursor, number, false, ReadAheadNone, Pin))
      RaiseBlobError(ErrReadingFile);
  } else {
    // The head of the free chain, a number the header holds.
    GetBlockForWrite(number, 1, Pin);
  }
  auto& block = Pin.As<TMORVATBlock>();
  if (!append) {
    // The free chain is linked through the next numbers, so the link is read, and the head moved
    // on to it, before the block is initialised for its new use. A block linked to itself would be
    // handed out again and again; 0 is accepted as the end.
    const std::int32_t next = block.NextNumber();
    if (next < 0 || next > file.IOBlocksUsed() || next == number) file.RaiseBuffersCorrupt(number);
    file.SetNextFreeBlockNumber(next);
  }
  block.Initialize(0);
  block.SetIsDirty(true);
}

void TMORVATBlobHandles::LoadBlob(TMORVATBlobBuffer& Buffer, const std::uint8_t* RecordBuffer,
                                  std::uint8_t* RecordToUpdate) {
  // The first try uses the reference and signature the record buffer gave. False means that they
  // no longer fit the chain or that the cache gave up the read.
  if (ReadBlobBlocks(Buffer)) return;
  // Another cursor rewrote the value (its record then carries the chain's
  // new signature), or the record went. The slot tells, read afresh.
  TMORVATDataFile& data = Table().DataFile();
  const TMORVATFieldDefinition& field = Buffer.FieldDefinition();
  const std::int32_t number = Buffer.RecordNumber();
  std::int32_t reference = 0;
  std::int32_t signature = 0;
  bool current = false;
  // A number outside the file, such as the 0 of a new record, skips the read, leaves current false
  // and ends in ErrRecordChanged.
  if (number >= 1 && number <= data.IOBlocksUsed()) {
    bool read = false;
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
      TMORVATBufferPin pin;
      if (!Table().GetRecord(&FCursor, number, false, ReadAheadNone, pin)) continue;
      read = true;
      const auto& slot = pin.As<TMORVATRecord>();
      // The field's definition is a copy, so its place is checked against the slot before anything
      // is read: a field at offset 20 needs a slot of at least 29 bytes.
      if (field.Offset + SignatureOffset + sizeof(std::int32_t) >
          static_cast<std::size_t>(slot.Size()))
        data.RaiseBuffersCorrupt(number);
      // The slot may have been given to another record meanwhile, which the ID shows; that
      // record's value must not be returned for this one.
      current = slot.Status() != RecordStatusDeleted && slot.ID() == GetRecordID(RecordBuffer);
      reference = FieldReference(field.Offset, slot.Buffer());
      signature = FieldSignature(field.Offset, slot.Buffer());
    }
    if (!read) RaiseBlobError(ErrReadingFile);
  }
  if (!current) RaiseBlobError(ErrRecordChanged);
  // A stored record holds no handles.
  if (reference < 0) data.RaiseBuffersCorrupt(number);
  // The record buffer gets the fresh pair too, so that it names the chain the value is really read
  // from.
  if (RecordToUpdate != nullptr) {
    PutFieldReference(field.Offset, RecordToUpdate, reference);
    PutFieldSignature(field.Offset, RecordToUpdate, signature);
  }
  Buffer.SetBlockNumber(reference);
  Buffer.SetSignature(signature);
  // The reference and signature now come from one read of the slot, so a second mismatch is
  // reported as damage and not tried again.
  if (!ReadBlobBlocks(Buffer)) RaiseBlobError(ErrBlobBlocksCorrupt);
}

bool TMORVATBlobHandles::ReadBlobBlocks(TMORVATBlobBuffer& Buffer) {
  // Changed goes back to LoadBlob, which can look the record up again. A chain that ends early
  // raises, as a second look would not lengthen it.
  switch (FChains.ReadChain(Table(), Buffer)) {
    case TMORVATBlobChainReader::TResult::Read:
      return true;
    case TMORVATBlobChainReader::TResult::Changed:
      return false;
    case TMORVATBlobChainReader::TResult::Short:
      break;
  }
  RaiseBlobError(ErrEndOfBlob);
}

void TMORVATBlobHandles::WriteBlobBlocks(TMORVATBlobBuffer& Buffer) {
  // The stored form goes to its own buffer: a buffer kept open after the
  // post still holds the plain value.
  std::vector<std::uint8_t> compressed;
  const bool isCompressed = Buffer.CompressBuffer(compressed);
  if (isCompressed && compressed.size() > static_cast<std::size_t>(INT32_MAX))
    RaiseBlobError(ErrInvalidBlobLength);
  const std::uint8_t* value = isCompressed ? compressed.data() : Buffer.Buffer();
  const std::int32_t size =
      isCompressed ? static_cast<std::int32_t>(compressed.size()) : Buffer.Size();

  TMORVATBlobFile& file = Table().BlobFile();
  const std::int32_t blockData = file.BufferSize();
  TMORVATBufferPin pin;
  std::int32_t oldLength = 0;
  if (Buffer.BlockNumber() != 0) {
    GetBlockForWrite(Buffer.BlockNumber(), 1, pin);
    // Tells how many blocks the existing chain still has to offer, for the read-ahead below. A
    // negative length from disk counts as 0.
    oldLength = std::max(pin.As<TMORVATBlock>().TotalLength(), 0);
  } else {
    NewBlock(pin);
    // Kept in the buffer at once, because UpdateBlobBlocks takes the record's reference from
    // there.
    Buffer.SetBlockNumber(pin->Number());
  }
  auto* block = &pin.As<TMORVATBlock>();
  block->SetSignature(Buffer.Signature());
  block->SetTotalLength(size);

  // Guards against a chain that loops, in which a later part of the value would overwrite an
  // earlier one.
  TMORVATBlobChainReader::TChainVisits visits(FChains);
  visits.Visit(Buffer.BlockNumber());
  std::int64_t done = 0;
  // With 500 bytes to a block, a value of 1200 is written as 500, 500 and 200. Blocks already
  // linked are used first, and new ones are taken when the chain runs out.
  while (done < size) {
    const auto part = static_cast<std::int32_t>(std::min<std::int64_t>(blockData, size - done));
    done += block->PutBlockData(0, part, value + done);
    // Blocks of a longer old chain stay linked behind the last one written.
    if (done == size) break;
    TMORVATBufferPin following;
    const std::int32_t next = block->NextNumber();
    if (next != 0) {
      if (next < 0 || next > file.IOBlocksUsed() || !visits.Visit(next))
        file.RaiseBuffersCorrupt(next);
      // With an old length of 1200, 500 bytes done and 500 to a block, 2 blocks are still worth
      // reading at once. Past the old length the answer is 1.
      GetBlockForWrite(next, BlobBlocksNeeded(oldLength, done, blockData), following);
    } else {
      NewBlock(following);
      visits.Visit(following->Number());
    }
    auto& nextBlock = following.As<TMORVATBlock>();
    block->SetNextNumber(nextBlock.Number());
    nextBlock.SetPrevNumber(block->Number());
    // The signature and total length stand in the first block, where ReadChain looks for them;
    // whatever this block carried before is cleared.
    nextBlock.SetSignature(0);
    nextBlock.SetTotalLength(0);
    // The next block is pinned before the pin on the previous one is given up, because the links
    // in both are set while both are held.
    pin = std::move(following);
    block = &nextBlock;
  }
  if (done != size) RaiseBlobError(ErrEndOfBlob);
  // Cleared last, so that a write that raised leaves the value marked as changed.
  Buffer.SetIsDirty(false);
}

void TMORVATBlobHandles::ClearBlobBlocks(TMORVATBlobBuffer& Buffer) {
  // A value without a chain has nothing to clear. Otherwise only the first block changes and the
  // rest stay linked for a later value; with a length of 0, ReadChain takes no bytes from them.
  if (Buffer.BlockNumber() == 0) return;
  TMORVATBufferPin pin;
  GetBlockForWrite(Buffer.BlockNumber(), 1, pin);
  auto& block = pin.As<TMORVATBlock>();
  block.SetTotalLength(0);
  block.SetSignature(Buffer.Signature());
}

}  // namespace morvat
