#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "engine/base/byte_order.h"

namespace morvat {

// Raises the damaged-file error of the file whose bytes are read or written,
// naming the place (the file and its block). It must not return; should it,
// the process ends rather than go on past the bytes.
class TMORVATDamageHandler {
 public:
  explicit TMORVATDamageHandler(std::function<void()> Raise) : FRaise(std::move(Raise)) {}
  // A routine called with the object it raises for: no function object is
  // built, for readers made for every record of a reply.
  TMORVATDamageHandler(void (*Raise)(const void* Object), const void* Object)
      : FRaiseFor(Raise), FObject(Object) {}

  [[noreturn]] void operator()() const {
    if (FRaiseFor != nullptr)
      FRaiseFor(FObject);
    else
      FRaise();
    std::abort();
  }

 private:
  std::function<void()> FRaise;
  void (*FRaiseFor)(const void*) = nullptr;
  const void* FObject = nullptr;
};

// Reads the bytes between a pointer and a limit: little-endian values and
// runs of bytes, in order. A read that would pass the limit raises through
// the damage handler instead; nothing is ever read past the limit. Bytes from
// disk or a peer are read through it.
class TMORVATBoundedReader {
 public:
  TMORVATBoundedReader(const std::uint8_t* Data, std::size_t Size, TMORVATDamageHandler OnDamage)
      : FNext(Data), FLimit(Data + Size), FOnDamage(std::move(OnDamage)) {}

  std::size_t Remaining() const { return static_cast<std::size_t>(FLimit - FNext); }
  // Where the next read starts.
  const std::uint8_t* Next() const { return FNext; }

  // The next Count bytes, which the reader then passes.
  const std::uint8_t* Take(std::size_t Count) {
    if (Count > Remaining()) FOnDamage();
    const std::uint8_t* taken = FNext;
    FNext += Count;
    return taken;
  }
  void CopyTo(void* Dest, std::size_t Count) { std::memcpy(Dest, Take(Count), Count); }
  void Skip(std::size_t Count) { Take(Count); }
  template <class T>
  T Read() {
    return LoadLE<T>(Take(sizeof(T)));
  }

  // Raises unless a value read meets what the format promises of it.
  void Require(bool Condition) const {
    if (!Condition) FOnDamage();
  }
  [[noreturn]] void Damaged() const { FOnDamage(); }

 private:
  const std::uint8_t* FNext;
  const std::uint8_t* FLimit;
  TMORVATDamageHandler FOnDamage;
};

// Writes into the bytes between a pointer and a limit, in order. A write that
// would pass the limit raises through the damage handler instead; nothing is
// ever written past the limit.
class TMORVATBoundedWriter {
 public:
  TMORVATBoundedWriter(std::uint8_t* Data, std::size_t Size, TMORVATDamageHandler OnDamage)
      : FStart(Data), FNext(Data), FLimit(Data + Size), FOnDamage(std::move(OnDamage)) {}

  std::size_t Written() const { return static_cast<std::size_t>(FNext - FStart); }
  std::size_t Remaining() const { return static_cast<std::size_t>(FLimit - FNext); }

  // Room for the next Count bytes, which the writer then passes.
  std::uint8_t* Take(std::size_t Count) {
    if (Count > Remaining()) FOnDamage();
    std::uint8_t* taken = FNext;
    FNext += Count;
    return taken;
  }
  void CopyFrom(const void* Source, std::size_t Count) { std::memcpy(Take(Count), Source, Count); }
  template <class T>
  void Write(T Value) {
    StoreLE<T>(Take(sizeof(T)), Value);
  }
  // Zeros from the position to the limit.
  void ZeroRest() { std::memset(FNext, 0, Remaining()); }

  // Raises for values that the format cannot hold.
  [[noreturn]] void Damaged() const { FOnDamage(); }

 private:
  std::uint8_t* FStart;
  std::uint8_t* FNext;
  std::uint8_t* FLimit;
  TMORVATDamageHandler FOnDamage;
};

}  // namespace morvat
