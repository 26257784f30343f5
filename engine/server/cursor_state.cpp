#include "engine/server/cursor_state.h"

#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

void PackCursorState(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor) {
  Reply.PackInteger(Cursor.RecordNumber());
  Reply.PackInteger(Cursor.PhysicalRecordNumber());
  Reply.PackInteger(Cursor.RecordCount());
  Reply.PackInteger(Cursor.PhysicalRecordsUsed());
  Reply.PackInteger(Cursor.LastAutoIncID());
  Reply.PackDouble(Cursor.LastUpdated());
  Reply.PackInteger(Cursor.TotalRecordCount());
  std::vector<std::uint8_t> bookmark(Cursor.BookmarkSize());
  Cursor.GetBookmark(bookmark.data());
  Reply.Pack(bookmark.data(), static_cast<std::uint32_t>(bookmark.size()));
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
  Request.UnpackBytes(position.Bookmark);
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
