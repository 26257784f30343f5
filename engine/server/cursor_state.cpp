/*
 * Turns a server cursor into the bytes its client needs to follow it, and reads back the position
 * a client sends. The table description is packed parameter by parameter, while the state block is
 * written at the offsets of TMORVATCursorStateLayout, either once into a reply or repeatedly
 * through a writer that keeps the bookmark width and data file. Both ways must give the same
 * bytes, so a change to one belongs in the other. A client position is unpacked first, which
 * checks the bookmark's length, and only then verified.
 */
#include "engine/server/cursor_state.h"

#include <array>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/remote_cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

namespace {

// The client version from which the table description carries the table's
// password (4.16).
constexpr std::int64_t DescriptionPasswordVersion = 41600;

}  // namespace

// The count returned comes from the very header just packed, so the caller's loop over field
// definitions agrees with what the client reads. The password is fetched either way; WithPassword
// only decides whether it is sent.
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
  // The password lies between the data header and the first field definition, so the version
  // shifts all that follows: 41599 gets the definitions straight after the header, 41600 the
  // password first.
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
  // Both ends count: with an IndexCount of 2, positions 0, 1 and 2 go out, then the text index's
  // definition as a fourth.
  for (std::int32_t i = 0; i <= count; ++i) {
    Cursor.GetIndexDefinition(i).Store(indexBytes);
    Reply.Pack(indexBytes.data(), IndexDefinitionSize);
  }
  Cursor.GetIndexDefinition(TextIndexPos).Store(indexBytes);
  Reply.Pack(indexBytes.data(), IndexDefinitionSize);
  std::array<std::uint8_t, BlobHeaderSize> blobHeader{};
  // The zeroed array is packed either way, so the block keeps its length without BLOB fields.
  if (table.HasBlobFields()) table.BlobFile().GetHeader().Store(blobHeader);
  Reply.Pack(blobHeader.data(), BlobHeaderSize);
}

bool FirstCursorOnTable(const TMORVATHandleObjects& Cursors, const TMORVATCursor& Cursor) {
  for (std::int32_t h = 1; h < Cursors.NumObjects(); ++h) {
    // Empty slots and objects of other kinds both cast to null and are passed over.
    const auto* other = dynamic_cast<const TMORVATCursor*>(Cursors.FindObject(h));
    // Tables are compared by the address of their manager, not by name.
    if (other != nullptr && other != &Cursor && other->IsOpen() &&
        other->TableManager() == Cursor.TableManager())
      return false;
  }
  return true;
}

void PackCursorState(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor) {
  // The block goes with every record a read-ahead sends: it is written in
  // one piece, the bookmark made where it goes. The values are taken first,
  // so that nothing else is packed while the room is filled.
  using L = TMORVATCursorStateLayout;
  const std::int32_t recordNumber = Cursor.RecordNumber();
  const std::int32_t physicalRecordNumber = Cursor.PhysicalRecordNumber();
  const std::int32_t recordCount = Cursor.RecordCount();
  const std::int32_t physicalRecordsUsed = Cursor.PhysicalRecordsUsed();
  const std::int32_t lastAutoIncID = Cursor.LastAutoIncID();
  const double lastUpdated = Cursor.LastUpdated();
  const std::int32_t totalRecordCount = Cursor.TotalRecordCount();
  const bool atBOF = Cursor.IsBOF();
  const bool atEOF = Cursor.IsEOF();
  const std::size_t width = Cursor.BookmarkSize();
  // Each parameter is a 4-byte length and its value: six integers of 8 bytes, a double of 12, the
  // bookmark of 4 + width, two flags of 5. A width of 20 thus fills 48 + 12 + 24 + 10 = 94 bytes.
  std::uint8_t* const at = Reply.PackParameters(static_cast<std::uint32_t>(L::Size(width)));
  // The argument's type sets both the length written and the bytes stored, hence the casts of the
  // flags to one byte below; a plain int would write 4 and run past its place.
  const auto put = [at]<class T>(std::size_t Place, T Value) {
    StoreLE<std::int32_t>(at + Place, static_cast<std::int32_t>(sizeof(T)));
    StoreLE<T>(at + Place + 4, Value);
  };
  put(L::RecordNumber, recordNumber);
  put(L::PhysicalRecordNumber, physicalRecordNumber);
  put(L::RecordCount, recordCount);
  put(L::PhysicalRecordsUsed, physicalRecordsUsed);
  put(L::LastAutoIncID, lastAutoIncID);
  put(L::LastUpdated, lastUpdated);
  put(L::TotalRecordCount, totalRecordCount);
  StoreLE<std::int32_t>(at + L::Bookmark, static_cast<std::int32_t>(width));
  Cursor.GetBookmark(at + L::Bookmark + 4);
  put(L::IsBOF(width), static_cast<std::uint8_t>(atBOF ? 1 : 0));
  put(L::IsEOF(width), static_cast<std::uint8_t>(atEOF ? 1 : 0));
}

TMORVATCursorStateWriter::TMORVATCursorStateWriter(TMORVATCursor& Cursor)
    : FCursor(Cursor),
      FWidth(Cursor.BookmarkSize()),
      FSize(TMORVATCursorStateLayout::Size(FWidth)) {
  // The pointer is taken once, so the cursor must stay open on the same table while the writer is
  // used. Otherwise FDataFile stays null and Write asks the cursor.
  if (Cursor.IsOpen() && !Cursor.IsRemote() && Cursor.TableManager() != nullptr)
    FDataFile = &Cursor.TableManager()->DataFile();
}

void TMORVATCursorStateWriter::Write(std::uint8_t* At) const {
  using L = TMORVATCursorStateLayout;
  TMORVATCursor& C = FCursor;
  const auto put = [At]<class T>(std::size_t Place, T Value) {
    StoreLE<std::int32_t>(At + Place, static_cast<std::int32_t>(sizeof(T)));
    StoreLE<T>(At + Place + 4, Value);
  };
  put(L::RecordNumber, C.RecordNumber());
  put(L::PhysicalRecordNumber, C.PhysicalRecordNumber());
  put(L::RecordCount, C.RecordCount());
  // The table's values straight from its data file, as the cursor's
  // accessors of an open local cursor give them.
  if (FDataFile != nullptr) {
    // No typed locals stand between here, so the accessors' return types decide the lengths and
    // must match those in PackCursorState.
    put(L::PhysicalRecordsUsed, FDataFile->IOBlocksUsed());
    put(L::LastAutoIncID, FDataFile->GetLastAutoIncID());
    put(L::LastUpdated, FDataFile->LastUpdated());
    put(L::TotalRecordCount, FDataFile->RecordCount());
  } else {
    put(L::PhysicalRecordsUsed, C.PhysicalRecordsUsed());
    put(L::LastAutoIncID, C.LastAutoIncID());
    put(L::LastUpdated, C.LastUpdated());
    put(L::TotalRecordCount, C.TotalRecordCount());
  }
  StoreLE<std::int32_t>(At + L::Bookmark, static_cast<std::int32_t>(FWidth));
  C.GetBookmark(At + L::Bookmark + 4);
  put(L::IsBOF(FWidth), static_cast<std::uint8_t>(C.IsBOF() ? 1 : 0));
  put(L::IsEOF(FWidth), static_cast<std::uint8_t>(C.IsEOF() ? 1 : 0));
}

std::int64_t CursorStateBytes(TMORVATCursor& Cursor) {
  return static_cast<std::int64_t>(TMORVATCursorStateLayout::Size(Cursor.BookmarkSize()));
}

TMORVATClientPosition TMORVATClientPosition::Unpack(TMORVATMessageCodec& Request,
                                                    TMORVATCursor& Cursor) {
  TMORVATClientPosition position;
  position.Bookmark = Request.UnpackView();
  // Verify passes on only the bookmark's address, without a length, so a wrong size has to be
  // stopped here.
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
