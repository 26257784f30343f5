/*
 * Runs a body of database work in one transaction, committed on return; on a throw, one entry
 * point rolls back and the other commits what was done.
 */
#include "app/own_transaction.h"

#include "engine/components/database_component.h"

namespace tolva {

namespace {

// Body in a transaction of its own; OnFailure ends the transaction when Body
// fails.
void RunInOwnTransaction(morvat::TMORVATDatabase& Database, const std::function<void()>& Body,
                         const std::function<void()>& OnFailure) {
  // Joins a transaction already open, leaving its end, and any failure handling, to whoever
  // started it.
  if (Database.InTransaction()) {
    Body();
    return;
  }
  Database.StartTransaction();
  try {
    Body();
  } catch (...) {
    // Skipped if Body ended the transaction before throwing; the exception is passed on either
    // way.
    if (Database.InTransaction()) OnFailure();
    throw;
  }
  Database.Commit();
}

}  // namespace

void InOwnTransaction(morvat::TMORVATDatabase& Database, const std::function<void()>& Body,
                      const std::function<void()>& AfterRollback) {
  RunInOwnTransaction(Database, Body, [&] {
    // Rolls back first, so AfterRollback runs with Body's changes already undone.
    Database.Rollback();
    AfterRollback();
  });
}

void InOwnTransactionKeepingWork(morvat::TMORVATDatabase& Database,
                                 const std::function<void()>& Body) {
  RunInOwnTransaction(Database, Body, [&] { Database.Commit(); });
}

}  // namespace tolva
