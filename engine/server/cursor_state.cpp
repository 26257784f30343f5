#include "engine/server/cursor_state.h"

#include <array>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

// The client version from which the table description carries the table's
// password (4.16).
constexpr std::int64_t DescriptionPasswordVersion = 41600;

}  // namespace

std::int32_t PackDataHeader(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor, bool WithPassword) {
  TMORVATDataHeader header;
  std::string password;
  Cursor.GetDataHeader(header, password);
  std::array<std::uint8_t, DataHeaderSize> headerBytes{};
  header.Store(headerBytes);
  Reply.Pack(headerBytes.data(), DataHeaderSize);
  if (WithPassword) Reply.PackString(password);
  return header.FieldCount;
}

void PackTableDescription(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor, bool Writable,
                          std::int64_t ClientVersion) {
  TMORVATTableManager& table = *Cursor.TableManager();
  Reply.PackBoolean(Writable ? table.ReadOnly() : true);
  Reply.PackBoolean(table.MarkedReadOnly());
  const std::int32_t fieldCount =
      PackDataHeader(Reply, Cursor, /*WithPassword=*/ClientVersion >= DescriptionPasswordVersion);
  std::array<std::uint8_t, FieldDefinitionSize> fieldBytes;
  for (std::int32_t i = 1; i <= fieldCount; ++i) {
    // A clean copy: every member but the expression pointer, zeros beyond
    // each text's length.
    Cursor.GetPhysicalFieldDefinition(i).Store(fieldBytes, TFieldDefinitionImage::AllMembers);
    Reply.Pack(fieldBytes.data(), FieldDefinitionSize);
  }
  std::array<std::uint8_t, IndexHeaderSize> indexHeader{};
  table.IndexFile().GetHeader().Store(indexHeader);
  Reply.Pack(indexHeader.data(), IndexHeaderSize);
  std::array<std::uint8_t, IndexDefinitionSize> indexBytes;
  const std::int32_t count = table.IndexFile().GetHeader().IndexCount;
  for (std::int32_t i = 0; i <= count; ++i) {
    Cursor.GetIndexDefinition(i).Store(indexBytes);
    Reply.Pack(indexBytes.data(), IndexDefinitionSize);
  }
  Cursor.GetIndexDefinition(TextIndexPos).Store(indexBytes);
  Reply.Pack(indexBytes.data(), IndexDefinitionSize);
  std::array<std::uint8_t, BlobHeaderSize> blobHeader{};
  if (table.HasBlobFields()) table.BlobFile().GetHeader().Store(blobHeader);
  Reply.Pack(blobHeader.data(), BlobHeaderSize);
}

bool FirstCursorOnTable(const TMORVATHandleObjects& Cursors, const TMORVATCursor& Cursor) {
  for (std::int32_t h = 1; h < Cursors.NumObjects(); ++h) {
    const auto* other = dynamic_cast<const TMORVATCursor*>(Cursors.FindObject(h));
    if (other != nullptr && other != &Cursor && other->IsOpen() &&
        other->TableManager() == Cursor.TableManager())
      return false;
  }
  return true;
}

void PackCursorState(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor) {
  Reply.PackInteger(Cursor.RecordNumber());
  Reply.PackInteger(Cursor.PhysicalRecordNumber());
  Reply.PackInteger(Cursor.RecordCount());
  Reply.PackInteger(Cursor.PhysicalRecordsUsed());
  Reply.PackInteger(Cursor.LastAutoIncID());
  Reply.PackDouble(Cursor.LastUpdated());
  Reply.PackInteger(Cursor.TotalRecordCount());
  // The state goes with every record a read-ahead sends: the bookmark is
  // made where it goes in the reply.
  Cursor.GetBookmark(Reply.PackRoom(Cursor.BookmarkSize()));
  Reply.PackBoolean(Cursor.IsBOF());
  Reply.PackBoolean(Cursor.IsEOF());
}

std::int64_t CursorStateBytes(TMORVATCursor& Cursor) {
  // Ten lengths; six values of 4 bytes, one of 8, the bookmark, two flags.
  return 10 * 4 + 6 * 4 + 8 + Cursor.BookmarkSize() + 2;
}

TMORVATClientPosition TMORVATClientPosition::Unpack(TMORVATMessageCodec& Request,
                                                    TMORVATCursor& Cursor) {
  TMORVATClientPosition position;
  position.Bookmark = Request.UnpackView();
  if (position.Bookmark.size() != static_cast<std::size_t>(Cursor.BookmarkSize()))
    GetEngineManager().RaiseError(ErrUncompressing);
  position.AtBOF = Request.UnpackBoolean();
  position.AtEOF = Request.UnpackBoolean();
  return position;
}

void TMORVATClientPosition::Verify(TMORVATCursor& Cursor) {
  Cursor.VerifyBookmarkPosition(Bookmark.data(), AtBOF, AtEOF);
}

}  // namespace morvat
