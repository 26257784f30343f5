#include "platform/rtl/math_error.h"

namespace rtl {

EMathError::~EMathError() = default;
EInvalidOp::~EInvalidOp() = default;

}  // namespace rtl
