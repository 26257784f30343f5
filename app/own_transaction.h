#pragma once

#include <functional>

namespace morvat {
class TMORVATDatabase;
}

namespace tolva {

// Runs Body in a transaction of its own, so that the many lines it writes
// are flushed once, not one by one: committed when Body returns; when Body
// fails, rolled back and AfterRollback run (to read the rows again) before
// the failure goes on. Inside a transaction of the caller, Body simply runs
// and the caller decides.
void InOwnTransaction(morvat::TMORVATDatabase& Database, const std::function<void()>& Body,
                      const std::function<void()>& AfterRollback);

// The same for work whose rows stand on their own (the lines of an
// import): when Body fails, what it wrote before is committed and the
// failure goes on.
void InOwnTransactionKeepingWork(morvat::TMORVATDatabase& Database,
                                 const std::function<void()>& Body);

}  // namespace tolva
