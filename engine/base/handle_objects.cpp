#include "engine/base/handle_objects.h"

namespace morvat {

TMORVATHandleObject::~TMORVATHandleObject() = default;

}  // namespace morvat
