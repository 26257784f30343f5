#include "app/own_transaction.h"

#include "engine/components/database_component.h"

namespace tolva {

void InOwnTransaction(morvat::TMORVATDatabase& Database, const std::function<void()>& Body,
                      const std::function<void()>& AfterRollback) {
  if (Database.InTransaction()) {
    Body();
    return;
  }
  Database.StartTransaction();
  try {
    Body();
  } catch (...) {
    if (Database.InTransaction()) {
      Database.Rollback();
      AfterRollback();
    }
    throw;
  }
  Database.Commit();
}

}  // namespace tolva
