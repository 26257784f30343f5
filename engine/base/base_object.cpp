/*
 * Places the root class's virtual destructor out of line, in one object file.
 */
#include "engine/base/base_object.h"

namespace morvat {

TMORVATBaseObject::~TMORVATBaseObject() = default;

}  // namespace morvat
