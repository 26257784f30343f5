/*
 * Out-of-line definitions of the floating-point exceptions' virtual destructors, all defaulted.
 */
#include "platform/rtl/math_error.h"

namespace rtl {

EMathError::~EMathError() = default;
EInvalidOp::~EInvalidOp() = default;
EOverflow::~EOverflow() = default;

}  // namespace rtl
