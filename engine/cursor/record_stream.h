#pragma once

// The engine's binary record stream: the records of a cursor in a memory
// buffer, self-describing, for saving and loading records between cursors
// and for sending a cached-updates copy's changes to its table.
//
//   signature        16 bytes  digest of the engine signature
//   engine version    8 bytes  signed 64-bit, the writer's version x 10000
//   field count       u16      at most 1024
//   field list        per field: u8 type, u16 size (u8 before version
//                    40200), u8 decimals, u8 name length n, n name bytes
//   records          to the end, one entry per record:
//                      header (modes 1 and 2): u32 record number, u32
//                      record ID, 16-byte hash (from version 41800 on),
//                      u8 status
//                      per field: u8 not-null flag, then when 1 the value:
//                      a BLOB's u32 size and its bytes, any other field's
//                      DataSize bytes as stored in a record
//
// Modes: 0 the visible records in the cursor's order without headers; 1
// the same with headers; 2 the changed and deleted slots of a cached-updates
// table in physical order, with headers.

#include <cstdint>
#include <exception>
#include <functional>

namespace morvat {

class TMORVATCursor;

// The stream's modes.
inline constexpr std::uint8_t StreamModeRecords = 0;
inline constexpr std::uint8_t StreamModeRecordsWithHeaders = 1;
inline constexpr std::uint8_t StreamModeChanges = 2;

// The version a stream is written with, and the versions that changed it.
inline constexpr std::int64_t StreamWriterVersion = 45100;
inline constexpr std::int64_t StreamWideSizesVersion = 40200;
inline constexpr std::int64_t StreamRecordHashVersion = 41800;

// What the reader accepts.
inline constexpr std::uint16_t StreamMaxFieldCount = 1024;
inline constexpr std::uint16_t StreamMaxValueSize = 513;

// Small items are gathered in a staging buffer of this size, so that the
// output grows in large steps.
inline constexpr std::size_t StreamStagingSize = 65536;

// The operation of a change being applied that failed.
inline constexpr std::uint8_t CacheOperationInsert = 0;
inline constexpr std::uint8_t CacheOperationModify = 1;
inline constexpr std::uint8_t CacheOperationDelete = 2;

// The cache-error handler's answers (any other value skips the entry).
inline constexpr std::uint8_t CacheResponseFail = 0;
inline constexpr std::uint8_t CacheResponseAbort = 1;
inline constexpr std::uint8_t CacheResponseRetry = 2;

// Asked when a change of a mode-2 stream fails to apply: the slot the
// change is for (0 for an insert), the record's new values (RecordSize
// bytes, which a retry posts as the handler leaves them), the record as now
// stored when known (else zeroed), the error, the operation, whether this
// was a retry; Response starts at 0.
using TMORVATCacheErrorEvent = std::function<void(
    TMORVATCursor& Cursor, std::int32_t RecordNumber, std::uint16_t RecordSize,
    std::uint8_t* RecordBuffer, std::uint8_t* OldRecordBuffer, const std::exception& E,
    std::uint8_t OperationType, bool Retrying, std::uint8_t& Response)>;

}  // namespace morvat
