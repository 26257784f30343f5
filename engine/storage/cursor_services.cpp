#include "engine/storage/cursor_services.h"

namespace morvat {

TMORVATCursorServices::~TMORVATCursorServices() = default;

}  // namespace morvat
