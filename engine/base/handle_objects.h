#pragma once

#include <cstdint>

#include "engine/base/base_object.h"

namespace morvat {

// An engine object that a handle table can number: sessions' databases,
// cursors, filters, BLOB buffers, statements and server threads are found
// again by their handle, locally and over the remote protocol.
class TMORVATHandleObject : public TMORVATBaseObject {
 public:
  TMORVATHandleObject() = default;
  ~TMORVATHandleObject() override;

  // The object's number in its handle table; 0 while it is in none.
  std::int32_t Handle() const { return FHandle; }
  void SetHandle(std::int32_t Value) { FHandle = Value; }

 protected:
  std::int32_t FHandle = 0;
};

}  // namespace morvat
