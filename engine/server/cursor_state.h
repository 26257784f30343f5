#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/handle_objects.h"
#include "engine/remote/message_codec.h"

namespace morvat {

class TMORVATCursor;
class TMORVATDataFile;

// The cursor state block that most replies of cursor requests end with, ten
// parameters: record number, physical record number, record count,
// physical records used, last auto-increment value (Integer each), last
// updated (a timestamp of 8 bytes), total record count (Integer), the
// current bookmark (BookmarkSize bytes), BOF and EOF (Boolean each).
void PackCursorState(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor);
// The bytes of the block in a message, lengths included.
std::int64_t CursorStateBytes(TMORVATCursor& Cursor);

// Writes the state blocks of a run of reads of one open cursor, such as the
// groups of a read-ahead, byte for byte as PackCursorState packs them: what
// stays the same through the run (the bookmark's width, the table's data
// file) is taken once, and each block takes the cursor's and the table's
// values as they stand at its record, so that a change by another session
// in the middle of the run shows from the record after it on. Taking a
// value never calls out (no callback can use the reply meanwhile).
class TMORVATCursorStateWriter {
 public:
  explicit TMORVATCursorStateWriter(TMORVATCursor& Cursor);

  // The bytes of a block, lengths included.
  std::size_t Size() const { return FSize; }
  // Writes the block at At, Size() bytes.
  void Write(std::uint8_t* At) const;

 private:
  TMORVATCursor& FCursor;
  // The open table's data file; null for a remote cursor, whose values
  // come through its own accessors.
  const TMORVATDataFile* FDataFile = nullptr;
  std::size_t FWidth = 0;
  std::size_t FSize = 0;
};

// The table's data header (512 bytes) and, when asked, its password, as
// the cursor's GetDataHeader gives them; the header's field count.
std::int32_t PackDataHeader(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor, bool WithPassword);
// The table description block of a cursor's table, which a client keeps
// once per table: the read-only flags (read-only when the user may not
// write), the data header, the table's password (to clients of 4.16 on),
// the stored field definitions as clean copies, the index header and the
// index definitions with the text index's, the BLOB header (zeros without
// BLOB fields).
void PackTableDescription(TMORVATMessageCodec& Reply, TMORVATCursor& Cursor, bool Writable,
                          std::int64_t ClientVersion);
// Whether no other open cursor of the session has the cursor's table (the
// client then lacks its description).
bool FirstCursorOnTable(const TMORVATHandleObjects& Cursors, const TMORVATCursor& Cursor);

// The position of the client's cursor that a request carries: its bookmark
// (exactly BookmarkSize bytes, else 15002), its BOF and EOF flags.
// The client's position as a request carries it. The bookmark is viewed
// where it lies in the request, which stays in its buffer while the request
// is served (callbacks included).
struct TMORVATClientPosition {
  std::span<const std::uint8_t> Bookmark;
  bool AtBOF = false;
  bool AtEOF = false;

  static TMORVATClientPosition Unpack(TMORVATMessageCodec& Request, TMORVATCursor& Cursor);
  // The position check: a server cursor out of step with its client moves
  // to the client's position first.
  void Verify(TMORVATCursor& Cursor);
};

}  // namespace morvat
