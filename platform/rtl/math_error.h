#pragma once

#include "platform/rtl/exceptions.h"

namespace rtl {

// A checked floating-point operation failed.
class EMathError : public Exception {
 public:
  using Exception::Exception;
  ~EMathError() override;
};

// An invalid floating-point operation: an operand that is not a finite
// number, or a value outside the range of the integer it is converted to.
class EInvalidOp : public EMathError {
 public:
  EInvalidOp() : EMathError("Invalid floating point operation") {}
  ~EInvalidOp() override;
};

// A floating-point result too large for its type.
class EOverflow : public EMathError {
 public:
  EOverflow() : EMathError("Floating point overflow") {}
  ~EOverflow() override;
};

}  // namespace rtl
