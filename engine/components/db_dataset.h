#pragma once

#include <cstdint>
#include <string>

#include "engine/base/run_then_release.h"
#include "engine/components/database_component.h"
#include "engine/components/dataset.h"

namespace morvat {

class TMORVATDatabaseManager;
class TMORVATSession;

// Usage flags of a database-bound dataset: what holds its database open.
enum TMORVATDBFlag : int {
  dbfOpened = 0,     // the dataset is open
  dbfPrepared = 1,   // a query is prepared
  dbfTable = 3,      // a table property is read or a table operation runs
  dbfFieldList = 4,  // the table reads its field definitions
  dbfIndexList = 5,  // the table reads or changes its index definitions
  dbfProvider = 6,   // a provider transaction or statement runs
};

// A dataset bound to a database by name: DatabaseName names a database
// component of the session SessionName names (empty: the default session),
// or else a folder or the in-memory database, for which the session makes a
// temporary database component. The dataset holds the database only through
// its usage flags: the first flag set opens the database through the
// session and registers the dataset with it; clearing the last unregisters
// and releases it.
//
// Flags are a set, not counts. An operation that holds a flag for its own
// length (UseDatabaseFlag) puts back, at its end, the state the flag had at
// its start, so that an operation nested in another holding the same flag
// (a property read from an event handler of a table operation) does not
// release the database under the outer one.
class TMORVATDBDataSet : public TMORVATDataSet, public IMORVATDatabaseClient {
 public:
  explicit TMORVATDBDataSet(dataset::TComponent* AOwner);
  ~TMORVATDBDataSet() override;

  // ---- Binding

  const std::u16string& DatabaseName() const { return FDatabaseName; }
  // "/" is stored as "\". A change needs a closed dataset that holds no
  // database ("Cannot perform this operation on an open database").
  void SetDatabaseName(const std::u16string& Value);
  const std::u16string& SessionName() const { return FSessionName; }
  // A change needs a closed dataset.
  void SetSessionName(const std::u16string& Value);

  // The database component in use; null while no flag is set.
  TMORVATDatabase* Database() const { return FDatabase; }
  // Its database manager; null without one.
  TMORVATDatabaseManager* DBHandle() const;
  // The database's session when one is held, else the session SessionName
  // names, else the default session.
  TMORVATSession* DBSession() const;
  std::uint16_t DBFlags() const { return FDBFlags; }

  // Sets or clears usage flag Flag (0..15) and returns its previous state.
  // Setting the first flag opens the database (an unknown session or a
  // database that cannot open raises, no flag set); clearing the last one
  // releases it.
  virtual bool SetDatabaseFlag(int Flag, bool Value);
  // Lets go of what a change of DatabaseName or SessionName would leave
  // bound to the old names (a query's prepared statement); nothing here.
  virtual void ReleaseNameBindings() {}
  // Runs Body with flag Flag set, and puts the flag back as it was, also
  // when Body fails.
  template <class TBody>
  void UseDatabaseFlag(int Flag, TBody Body) {
    const bool was = SetDatabaseFlag(Flag, true);
    RunThenRelease(
        [&] {
          if (!was) SetDatabaseFlag(Flag, false);
        },
        Body);
  }

  // The session SessionName names opens the database DatabaseName names.
  TMORVATDatabase* OpenDatabase();
  // The database's own session releases it; nothing for null.
  void CloseDatabase(TMORVATDatabase* Database);

  // ---- Provider support (provider_support.cpp)

  // Runs SQL on the database (the database component's Execute), the
  // parameters copied into the engine's list; the rows affected. With
  // ResultSet, a new TMORVATQuery without owner (the caller's) runs it.
  // Usage flag 6 is held meanwhile and then put back as it was.
  int ProviderExecuteStatement(const std::u16string& SQL, dataset::TParams* Params,
                               dataset::TDataSet** ResultSet) override;
  std::u16string ProviderGetQuoteChar() override { return u"\""; }
  // Flag 6 set (the database opens), then the database's transaction;
  // a failure puts the flag back as it was.
  void ProviderStartTransaction() override;
  // Commits (forcing a flush) or rolls back; flag 6 is cleared afterwards,
  // also on failure.
  void ProviderEndTransaction(bool Commit) override;
  // Whether the database component of DatabaseName in the session of
  // SessionName is in a transaction.
  bool ProviderInTransaction() override;
  bool ProviderIsSQLBased() override { return false; }

  // ---- For the database component

  void CloseForDatabase() override;
  void DetachDatabase() noexcept override;

 protected:
  // Flag 0 is held from before the cursor is made until after it is freed.
  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;

 private:
  // Before the database opens: a database component of DatabaseName that
  // is still with the default session although the session SessionName
  // names exists and has none of that name moves to its own session.
  void RepairSessionBinding();

  std::uint16_t FDBFlags = 0;
  TMORVATDatabase* FDatabase = nullptr;
  std::u16string FDatabaseName;
  std::u16string FSessionName;
};

}  // namespace morvat
