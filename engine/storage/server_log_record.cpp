/*
 * Converts a server log record to and from its 416 bytes through a single walk over the members,
 * so loading and storing use the same slot for each.
 */
#include "engine/storage/server_log_record.h"

#include <algorithm>

namespace morvat {

namespace {

// TRecord is deduced const when Store calls this, so one list serves both directions. A member
// left out here would be neither loaded nor stored.
template <class TRecord, class TVisit>
void ForEachLogRecordMember(TRecord& Record, TVisit Visit) {
  using TLayout = TLogRecordLayout;
  Visit(TSlotAt<TLayout::DateTime>{}, Record.DateTime);
  Visit(TSlotAt<TLayout::Category>{}, Record.Category);
  Visit(TSlotAt<TLayout::EventType>{}, Record.EventType);
  Visit(TSlotAt<TLayout::Text>{}, Record.Text);
  Visit(TSlotAt<TLayout::ServerVersion>{}, Record.ServerVersion);
  Visit(TSlotAt<TLayout::ClientVersion>{}, Record.ClientVersion);
  Visit(TSlotAt<TLayout::ClientAddress>{}, Record.ClientAddress);
  Visit(TSlotAt<TLayout::ClientEncrypted>{}, Record.ClientEncrypted);
  Visit(TSlotAt<TLayout::ClientUser>{}, Record.ClientUser);
  Visit(TSlotAt<TLayout::ClientRequest>{}, Record.ClientRequest);
  Visit(TSlotAt<TLayout::ClientRequestName>{}, Record.ClientRequestName);
  Visit(TSlotAt<TLayout::ClientThread>{}, Record.ClientThread);
  Visit(TSlotAt<TLayout::ClientSession>{}, Record.ClientSession);
}

}  // namespace

void TMORVATLogRecord::Load(std::span<const std::uint8_t, LogRecordSize> Bytes) {
  ForEachLogRecordMember(
      *this, [Bytes](auto At, auto& Member) { LoadSlot<decltype(At)::Slot>(Bytes, Member); });
}

void TMORVATLogRecord::Store(std::span<std::uint8_t, LogRecordSize> Bytes) const {
  // Clearing comes first, so that a byte no slot write touches is zero rather than whatever the
  // caller's buffer held.
  std::fill(Bytes.begin(), Bytes.end(), 0);
  ForEachLogRecordMember(*this, [Bytes](auto At, const auto& Member) {
    StoreSlot<decltype(At)::Slot>(Bytes, Member);
  });
}

std::array<std::uint8_t, LogRecordSize> TMORVATLogRecord::Bytes() const {
  // Left uninitialised on purpose of economy: Store fills the whole array.
  std::array<std::uint8_t, LogRecordSize> bytes;
  Store(bytes);
  return bytes;
}

}  // namespace morvat
