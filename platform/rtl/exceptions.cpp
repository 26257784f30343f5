/*
 * Defines the exceptions' virtual destructors out of line, in one source file.
 */
#include "platform/rtl/exceptions.h"

namespace rtl {

Exception::~Exception() = default;
EConvertError::~EConvertError() = default;
EDatabaseError::~EDatabaseError() = default;
EAbort::~EAbort() = default;

}  // namespace rtl
