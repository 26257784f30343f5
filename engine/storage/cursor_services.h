#pragma once

#include <cstdint>

#include "engine/base/handle_objects.h"

namespace morvat {

struct TMORVATDatabaseEventHandlers;

// What the storage layer asks of a cursor, which the cursor layer's
// TMORVATCursor implements by deriving from this class. A database manager
// lists its cursors as these objects (and frees them with itself); the block
// cache passes the cursor that reads through it down to the table manager,
// which asks it how many records to read at once.
class TMORVATCursorServices : public TMORVATHandleObject {
 public:
  ~TMORVATCursorServices() override;

  // The number of data records the cursor wants read at once in the
  // direction (ReadAheadForward or ReadAheadBackward), at least 1.
  virtual std::int32_t ReadAheadCount(std::uint8_t Direction) = 0;
  // The number of BLOB blocks the cursor wants read at once: the blocks the
  // chain it reads still needs. 1 unless a cursor says more.
  virtual std::int32_t ReadAheadBlocks() { return 1; }
  // Whether the cursor is passing through its table from one end to the
  // other, so that what it reads now it will not read again soon.
  virtual bool WholePass() const { return false; }
  // Closes the cursor and frees what its opening made (its database is being
  // reset with its cursors).
  virtual void Reset() = 0;
  // The server's number for a remote cursor; 0 for a local one.
  virtual std::int32_t RemoteID() const = 0;
  // The handlers take the place of the cursor's installed events and of the
  // judges of its filters (database_events.h). Nothing here.
  virtual void SetEventHandlers(const TMORVATDatabaseEventHandlers& Handlers);
};

}  // namespace morvat
