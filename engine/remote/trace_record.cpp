/*
 * Lays out a trace record as its fixed run of bytes: Bytes starts from a zeroed array and writes
 * each field at its offset from the header, the texts through StoreCountedText.
 */
#include "engine/remote/trace_record.h"

#include <algorithm>
#include <cstring>

#include "engine/base/byte_order.h"

namespace morvat {

namespace {

// Writes only the length byte and the characters and leaves the rest of the 256 bytes as they
// were, so the caller must pass zeroed space. A 300-byte text is stored as length 255 and its
// first 255 bytes.
void StoreCountedText(std::uint8_t* At, const std::string& Text) {
  const std::size_t length = std::min<std::size_t>(Text.size(), trace_record::TextSize - 1);
  At[0] = static_cast<std::uint8_t>(length);
  if (length > 0) std::memcpy(At + 1, Text.data(), length);
}

}  // namespace

TMORVATTraceRecord::TBytes TMORVATTraceRecord::Bytes() const {
  namespace tr = trace_record;
  TBytes bytes{};
  std::uint8_t* const at = bytes.data();
  StoreLE(at + tr::DateTimeOffset, DateTime);
  at[tr::EventTypeOffset] = EventType;
  StoreLE(at + tr::ElapsedTimeOffset, ElapsedTime);
  at[tr::EncryptionOffset] = RemoteEncryption ? 1 : 0;
  at[tr::CompressionOffset] = RemoteCompression;
  StoreCountedText(at + tr::HostOffset, RemoteHost);
  StoreCountedText(at + tr::AddressOffset, RemoteAddress);
  StoreLE(at + tr::PortOffset, RemotePort);
  StoreCountedText(at + tr::ServiceOffset, RemoteService);
  StoreCountedText(at + tr::UserOffset, RemoteUser);
  StoreLE(at + tr::RequestIDOffset, RemoteRequestID);
  StoreCountedText(at + tr::RequestNameOffset, RemoteRequestName);
  StoreLE(at + tr::RequestSizeOffset, RemoteRequestSize);
  StoreLE(at + tr::ResultIDOffset, RemoteReplyResultID);
  StoreCountedText(at + tr::ResultNameOffset, RemoteReplyResultName);
  StoreLE(at + tr::ReplySizeOffset, RemoteReplySize);
  return bytes;
}

}  // namespace morvat
