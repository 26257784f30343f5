#pragma once

#include <cstdint>
#include <vector>

#include "platform/rtl/exceptions.h"

namespace rtl {

// A stream could not be read, written or positioned as asked.
class EStreamError : public Exception {
 public:
  using Exception::Exception;
  ~EStreamError() override;
};

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

// A sequence of bytes with a current position. Positions and counts are
// 64-bit; a position is never below 0, and a position plus a count is summed
// without overflowing (a sum beyond the 64-bit range is refused).
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream();

  // Up to Count bytes from the position into Buffer; returns how many were
  // read (0 at the end) and moves past them. A negative Count reads nothing.
  virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
  // Count bytes from Buffer at the position; returns how many were written.
  virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
  // Moves the position and returns it. A resulting position below 0 (or
  // beyond the 64-bit range) raises EStreamError and leaves it unchanged.
  virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
  // The size, and a new size (the position stays, also beyond the end).
  virtual std::int64_t Size();
  virtual void SetSize(std::int64_t NewSize) = 0;

  std::int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t Position) { Seek(Position, soBeginning); }

  // Exactly Count bytes, or EStreamError ("Stream read error", "Stream write
  // error").
  void ReadBuffer(void* Buffer, std::int64_t Count);
  void WriteBuffer(const void* Buffer, std::int64_t Count);
  // Copies Count bytes of Source from its position (all of it from its start
  // when Count is 0) to this stream; returns the count copied.
  std::int64_t CopyFrom(TStream& Source, std::int64_t Count);

 protected:
  // Base + Offset for Seek: the new position, or EStreamError when it is
  // below 0 or outside the 64-bit range.
  static std::int64_t SeekTarget(std::int64_t Base, std::int64_t Offset);
};

// A stream held in memory. Writing past the end grows it; a gap between the
// end and the position is filled with zero bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FBytes.size()); }
  void SetSize(std::int64_t NewSize) override;
  void Clear();

  const std::vector<std::uint8_t>& Bytes() const { return FBytes; }
  // Exchanges the stream's bytes with Bytes, without copying them; the
  // position goes to 0.
  void SwapBytes(std::vector<std::uint8_t>& Bytes);
  std::uint8_t* Memory() { return FBytes.data(); }

 private:
  std::vector<std::uint8_t> FBytes;
  std::int64_t FPosition = 0;
};

}  // namespace rtl
