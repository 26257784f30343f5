/*
 * Supplies the cursor interface's destructor and a default SetEventHandlers that does nothing.
 */
#include "engine/storage/cursor_services.h"

namespace morvat {

TMORVATCursorServices::~TMORVATCursorServices() = default;

void TMORVATCursorServices::SetEventHandlers(const TMORVATDatabaseEventHandlers&) {}

}  // namespace morvat
