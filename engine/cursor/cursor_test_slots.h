#pragma once

// Record slots written straight through a cursor's table manager, for tests
// that need stored records before the cursor posts them itself: the stored
// part of a record buffer goes into its slot as a post leaves it. No keys
// are made and the table's record count stays as it is, so that the cursor's
// index and counts do not see these records; they are read back by number.
//
//   cursor.WriteLockTable();
//   mtest::StoreSlot(cursor, 1, record.data());
//   cursor.FlushBuffers();
//   cursor.WriteUnlockTable();

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "engine/cursor/cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/table_manager.h"

namespace mtest {

// Writes the stored part of Record (its header included) into slot Number,
// appended when it is the slot after the last. The caller holds what a
// write of a shared table needs (its write lock).
inline void StoreSlot(morvat::TMORVATCursor& Cursor, std::int32_t Number,
                      const std::uint8_t* Record) {
  morvat::TMORVATBufferPin pin;
  ASSERT_TRUE(Cursor.TableManager()->GetRecord(&Cursor, Number, false, morvat::ReadAheadNone, pin));
  std::memcpy(pin->Buffer(), Record, static_cast<std::size_t>(Cursor.PhysicalRecordSize()));
  pin->SetIsDirty(true);
}

}  // namespace mtest
