#pragma once

#include <cstddef>
#include <cstdint>

namespace morvat {

// A buffer that holds one whole message. It holds no memory until the first
// Reserve, so that a connection that never sends costs no buffers; then its
// size is always a multiple of 65536 bytes: growing rounds up to the next
// multiple and keeps the content; the new part is not cleared (a message
// writes every byte it sends, its padding included, and a received one is
// read over). Shrink goes back to 65536 bytes, so that a large transfer does
// not pin memory; a connection may keep a larger buffer between requests that
// follow each other closely (up to Keep bytes), since handing a large block back
// and taking it again costs a page fault for every page of it.
class TMORVATMessageBuffer {
 public:
  static constexpr std::size_t Step = 65536;
  // The most a connection keeps between requests: a 16 MiB value with its
  // record and parameters.
  static constexpr std::size_t Keep = (std::size_t{16} << 20) + Step;

  TMORVATMessageBuffer() = default;
  ~TMORVATMessageBuffer();
  TMORVATMessageBuffer(const TMORVATMessageBuffer&) = delete;
  TMORVATMessageBuffer& operator=(const TMORVATMessageBuffer&) = delete;

  std::uint8_t* Data() { return FData; }
  const std::uint8_t* Data() const { return FData; }
  std::size_t Size() const { return FSize; }

  // Grows to hold at least Bytes. Raises std::bad_alloc when memory runs out
  // (the buffer stays as it was).
  void Reserve(std::size_t Bytes);
  // Back to 65536 bytes when larger than KeepUpTo.
  void Shrink(std::size_t KeepUpTo = Step);
  void Swap(TMORVATMessageBuffer& Other) noexcept;

 private:
  void Resize(std::size_t Bytes);

  std::uint8_t* FData = nullptr;
  std::size_t FSize = 0;
};

}  // namespace morvat
