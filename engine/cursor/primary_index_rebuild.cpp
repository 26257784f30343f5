/*
 * Walks a table's data file slot by slot and puts the key of each live record into the primary
 * index. The rebuild opens a record layout on the table's own field definitions, with a small
 * owner object answering for names and counters, and a key builder on that layout turns record
 * bytes into keys. Layout and keys are prepared before the write lock is taken; the flush and then
 * the unlock follow the walk.
 */
#include "engine/cursor/primary_index_rebuild.h"

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/index_definition.h"
#include "engine/base/run_then_release.h"
#include "engine/cursor/index_tree.h"
#include "engine/cursor/key_builder.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/table_manager.h"

namespace morvat {

// Only a reference is kept, so the table must outlive this owner and the layout that uses it.
TMORVATTableRecordOwner::TMORVATTableRecordOwner(TMORVATTableManager& Table) : FTable(Table) {}

std::string TMORVATTableRecordOwner::ProperTableName() const {
  return FTable.ProperTableName();
}
std::string TMORVATTableRecordOwner::ProperDatabaseName() const {
  return FTable.ProperDatabaseName();
}
std::int32_t TMORVATTableRecordOwner::LastRecordID() const {
  return FTable.DataFile().GetLastRecordID();
}
void TMORVATTableRecordOwner::SetLastRecordID(std::int32_t Value) {
  FTable.DataFile().SetLastRecordID(Value);
}
std::int32_t TMORVATTableRecordOwner::LastAutoIncID() const {
  return FTable.DataFile().GetLastAutoIncID();
}
void TMORVATTableRecordOwner::SetLastAutoIncID(std::int32_t Value) {
  FTable.DataFile().SetLastAutoIncID(Value);
}
void TMORVATTableRecordOwner::SetSessionLastAutoInc(std::int32_t Value) {
  FTable.SessionManager().SetSessionLastAutoInc(Value);
}
void TMORVATTableRecordOwner::GetBlobValue(const TMORVATFieldDefinition& Field, const std::uint8_t*,
                                           TMORVATExprToken&) {
  GetEngineManager().RaiseError(ErrInvalidBlobField, {.DatabaseName = ProperDatabaseName(),
                                                      .TableName = ProperTableName(),
                                                      .FieldName = Field.FieldName.Str()});
}

void RebuildPrimaryIndex(TMORVATTableManager& Table) {
  TMORVATDataFile& data = Table.DataFile();
  TMORVATTableRecordOwner records(Table);
  TMORVATRecordLayout layout(records);
  layout.Open(data.FieldDefinitions(), data.RecordLength(), data.LocaleID());
  TMORVATKeyBuilder keys;
  keys.LoadKeyDefinition(PrimaryIndexPos, Table.IndexFile().GetIndexDefinition(PrimaryIndexPos),
                         layout);
  TMORVATIndexTree tree(Table.IndexFile(), keys);
  std::vector<std::uint8_t> key(keys.KeySize());

  // The lock is taken outside RunThenRelease, so a failure to get it is not followed by an unlock.
  // RunThenRelease takes the release first and the work second: the walk below runs before the
  // block above it.
  Table.WriteLockTable();
  RunThenRelease(
      [&] {
        Table.IndexFile().SetIndexesAreDirty(true);
        // Nested so that the lock is given back even when the flush raises.
        RunThenRelease([&] { Table.WriteUnlockTable(); }, [&] { Table.FlushBuffers(); });
      },
      [&] {
        std::int32_t count = 0;
        ForEachLiveRecord(Table, nullptr,
                          [&](const std::uint8_t* Record, std::int32_t RecordNumber) {
                            ++count;
                            keys.GetKeyValues(Record, key.data());
                            // The new file was in place before its keys:
                            // another user may have posted meanwhile, with
                            // the key of that record.
                            if (!tree.KeyExists(key.data()))
                              tree.AddKey(key.data(), static_cast<std::uint32_t>(RecordNumber));
                          });
        // The count includes records whose key was already in the tree, and it is stored only when
        // the whole walk succeeded.
        data.SetRecordCount(count);
      });
}

void ForEachLiveRecord(
    TMORVATTableManager& Table, TMORVATCursorServices* Cursor,
    const std::function<void(const std::uint8_t* Record, std::int32_t RecordNumber)>& Visit) {
  TMORVATDataFile& data = Table.DataFile();
  const std::int32_t used = data.IOBlocksUsed();
  // Slots are numbered from 1 and the last one is included: with 3 blocks used and slot 2 deleted,
  // Visit gets 1 and 3. The pin lasts for one turn, so Visit must not keep the buffer pointer.
  for (std::int32_t number = 1; number <= used; ++number) {
    TMORVATBufferPin pin;
    if (!Table.GetRecord(Cursor, number, /*ReadAhead=*/true, ReadAheadForward, pin))
      data.RaiseBuffersCorrupt(number);
    const auto& record = pin.As<TMORVATRecord>();
    if (record.Status() != RecordStatusDeleted) Visit(record.Buffer(), number);
  }
}

void InstallIndexRebuilder(TMORVATEngineManager& Engine) {
  Engine.SetIndexRebuilder(RebuildPrimaryIndex);
}

}  // namespace morvat
