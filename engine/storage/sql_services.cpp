/*
 * Gives the SQL service interfaces their out-of-line destructors and a default SetEventHandlers
 * that ignores the handlers passed.
 */
#include "engine/storage/sql_services.h"

namespace morvat {

TMORVATQueryServices::~TMORVATQueryServices() = default;

TMORVATSourceTableServices::~TMORVATSourceTableServices() = default;

TMORVATStatementServices::~TMORVATStatementServices() = default;

void TMORVATStatementServices::SetEventHandlers(const TMORVATDatabaseEventHandlers&) {}

}  // namespace morvat
