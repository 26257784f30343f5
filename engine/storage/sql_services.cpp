#include "engine/storage/sql_services.h"

namespace morvat {

TMORVATQueryServices::~TMORVATQueryServices() = default;

TMORVATStatementServices::~TMORVATStatementServices() = default;

}  // namespace morvat
