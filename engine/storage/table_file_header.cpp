/*
 * Checks a table file's version and signature, and moves header and block bytes between memory and
 * disk. Reads and writes go through a positioned seek whose failure is raised under the caller's
 * error code. Encryption is a separate in-place step that borrows the password of the file's table
 * manager.
 */
#include "engine/storage/table_file_header.h"

#include "engine/storage/buffered_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/shared_file.h"

namespace morvat {

TMORVATErrorCode TableFileHeaderError(std::uint8_t VersionNum, const TMD5Digest& FileSignature) {
  // The version decides first: a byte of 5 gives ErrTableVersion if ValidVersion accepts it,
  // otherwise ErrInvalidTableFile, and the signature is not compared.
  if (VersionNum != TableFileVersion)
    return TMORVATEngineManager::ValidVersion(VersionNum) ? ErrTableVersion : ErrInvalidTableFile;
  const TMORVATEngineManager& engine = GetEngineManager();
  if (FileSignature != engine.SignatureDigest() &&
      FileSignature != MD5DigestString(DefaultEngineSignature))
    return ErrInvalidTableFile;
  return 0;
}

namespace {

void SeekOrRaise(TMORVATEngineFile& File, std::int64_t Position, TMORVATErrorCode ErrorCode) {
  // Landing anywhere but Position counts as failure, before any byte is transferred at the wrong
  // place.
  if (File.Seek(Position, FileSeekFromBeginning) != Position)
    GetEngineManager().RaiseError(ErrorCode, {}, {}, {}, File.ProperFileName());
}

}  // namespace

void ReadFileAt(TMORVATEngineFile& File, std::int64_t Position, void* Buffer, std::int32_t Count) {
  TMORVATFileSection section(File);
  SeekOrRaise(File, Position, ErrReadingFile);
  File.Read(Buffer, Count, /*IgnoreLessBytes=*/false);
}

void WriteFileAt(TMORVATEngineFile& File, std::int64_t Position, const void* Buffer,
                 std::int32_t Count) {
  TMORVATFileSection section(File);
  SeekOrRaise(File, Position, ErrWritingFile);
  File.Write(Buffer, Count);
}

namespace {

TMORVATBufferedFileOwner& PasswordHolder(TMORVATBufferedFile& File) {
  // The raise does not return, so the dereference below is reached only with a table manager.
  if (File.TableManager() == nullptr)
    GetEngineManager().RaiseError(ErrPasswordRequired, {}, {}, File.ProperDatabaseName(),
                                  File.ProperFileName());
  return *File.TableManager();
}

}  // namespace

void EncryptUnit(TMORVATBufferedFile& File, bool Encrypted, void* Buffer, std::int32_t Size) {
  // The holder is looked up only for encrypted units, so a plain file needs no table manager.
  if (Encrypted) PasswordHolder(File).Encrypt(Buffer, Size);
}

void DecryptUnit(TMORVATBufferedFile& File, bool Encrypted, void* Buffer, std::int32_t Size) {
  if (Encrypted) PasswordHolder(File).Decrypt(Buffer, Size);
}

}  // namespace morvat
