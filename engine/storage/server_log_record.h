#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/fixed_layout.h"
#include "engine/base/short_string.h"

namespace morvat {

// The kind of a server log record.
enum TLogCategory : std::uint8_t { lcInformation, lcWarning, lcError };

// What a server log record is about.
enum TLogEventType : std::uint8_t {
  leNone,
  leServerStart,
  leServerStop,
  leConnect,
  leReconnect,
  leDisconnect,
  leLogin,
  leLogout,
  leDeadSession,
  leNoSession,
  leAddressBlock,
  leMaxConnect,
  leInvalidLogin,
  leLoginDenied,
  leConfiguration,
  leScheduledEvent,
  leEncryptionMismatch,
  leVersionMismatch
};

// One record of the server log, as the host keeps it and the administration
// server sends it: 416 bytes.
inline constexpr std::size_t LogRecordSize = 416;

// The record's layout (little-endian, packed); texts are a length byte and
// the characters, zeros after them.
struct TLogRecordLayout {
  using TSlot = TLayoutSlot;
  static constexpr TSlot DateTime{0, 8};              // double, local date and time
  static constexpr TSlot Category{8, 1};              // TLogCategory
  static constexpr TSlot EventType{9, 1};             // TLogEventType
  static constexpr TSlot Text{10, 256};               // up to 255 characters
  static constexpr TSlot ServerVersion{266, 8};       // i64, version x 10000
  static constexpr TSlot ClientVersion{274, 8};       // i64, 0 without a client
  static constexpr TSlot ClientAddress{282, 61};      // up to 60 characters
  static constexpr TSlot ClientEncrypted{343, 1};     // boolean
  static constexpr TSlot ClientUser{344, 31};         // up to 30 characters
  static constexpr TSlot ClientRequest{375, 2};       // u16, 0 without a request
  static constexpr TSlot ClientRequestName{377, 31};  // up to 30 characters
  static constexpr TSlot ClientThread{408, 4};        // u32, the connection thread
  static constexpr TSlot ClientSession{412, 4};       // i32, the session handle
  static constexpr std::array Slots{
      DateTime,          Category,      EventType,       Text,       ServerVersion,
      ClientVersion,     ClientAddress, ClientEncrypted, ClientUser, ClientRequest,
      ClientRequestName, ClientThread,  ClientSession};
};
static_assert(SlotsCover(TLogRecordLayout::Slots, LogRecordSize));

// A server log record. A new one is all zeros (its bytes too); texts longer
// than their room are cut.
struct TMORVATLogRecord {
  double DateTime = 0;
  TLogCategory Category = lcInformation;
  TLogEventType EventType = leNone;
  TShortString<255> Text;
  std::int64_t ServerVersion = 0;
  std::int64_t ClientVersion = 0;
  TShortString<60> ClientAddress;
  bool ClientEncrypted = false;
  TShortString<30> ClientUser;
  std::uint16_t ClientRequest = 0;
  TShortString<30> ClientRequestName;
  std::uint32_t ClientThread = 0;
  std::int32_t ClientSession = 0;

  void Load(std::span<const std::uint8_t, LogRecordSize> Bytes);
  // Writes the 416 bytes: the members, zeros everywhere else.
  void Store(std::span<std::uint8_t, LogRecordSize> Bytes) const;
  std::array<std::uint8_t, LogRecordSize> Bytes() const;
};

}  // namespace morvat
