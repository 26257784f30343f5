#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace morvat {

// The current record of a cursor: bytes of its own, or, while a remote
// cursor scans its read-ahead reply, a view of the record's bytes in that
// reply, which saves copying every record read twice (into the caller's
// buffer and here). Reading through the const accessors sees the view;
// anything that may write (the non-const accessors, assign, clear) first
// copies the viewed bytes into the buffer of its own, so that the reply is
// never written. The owner of the viewed bytes calls Own before it reuses
// or frees them.
class TMORVATCurrentRecord {
 public:
  std::size_t size() const { return FBytes.size(); }
  bool empty() const { return FBytes.empty(); }
  const std::uint8_t* data() const { return FView != nullptr ? FView : FBytes.data(); }
  std::uint8_t* data() {
    Own();
    return FBytes.data();
  }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + FBytes.size(); }
  // The bytes as a vector of their own, for copies and resizes.
  std::vector<std::uint8_t>& Bytes() {
    Own();
    return FBytes;
  }
  const std::vector<std::uint8_t>& Bytes() const {
    Own();
    return FBytes;
  }
  void assign(std::size_t Size, std::uint8_t Value) {
    FView = nullptr;
    FBytes.assign(Size, Value);
  }
  void clear() {
    FView = nullptr;
    FBytes.clear();
  }

  // Shows size() bytes at Record until the next write or Own; the caller
  // keeps them unchanged until then.
  void View(const std::uint8_t* Record) { FView = Record; }
  bool Viewing() const { return FView != nullptr; }
  // The viewed bytes copied into the buffer of its own, the view ended.
  void Own() const {
    if (FView == nullptr) [[likely]]
      return;
    std::memcpy(FBytes.data(), FView, FBytes.size());
    FView = nullptr;
  }

 private:
  mutable std::vector<std::uint8_t> FBytes;
  mutable const std::uint8_t* FView = nullptr;
};

}  // namespace morvat
