#pragma once

// Watching the exchange of a table's files with new ones from another
// process: a child with a session of its own on the database's folder tries
// to open the table after every rename the engine makes and must be refused
// (11013) each time, never finding the table missing or half exchanged;
// when the exchange is over it checks the table as it then is.
//
//   mtest::TExchangeWatch watch(Dir(), "Noter", [](TMORVATDatabaseManager& D) {
//     return NoterProblem(D);
//   });
//   const int renames = watch.Renames(*faults, [&] { Alter("Noter", s); });
//   EXPECT_EQ(watch.Finish(), 0);

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/cursor/cursor.h"
#include "engine/storage/database_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/test_database.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace mtest {

// The files of the folder but the lock file, by name.
inline std::set<std::string> FolderFiles(const std::string& Folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder))
    if (entry.is_regular_file() && entry.path().extension() != ".lck")
      names.insert(entry.path().filename().string());
  return names;
}

class TExchangeWatch {
 public:
  // What is wrong with the table once exchanged, read through the child's
  // database (empty when nothing).
  using TCheck = std::function<std::string(morvat::TMORVATDatabaseManager& Database)>;

  // Starts the child on the database of Directory and waits until it is
  // ready. Make it before the test's faulty files, which it is not to share.
  TExchangeWatch(const std::string& Directory, std::string TableName, TCheck Check)
      : FMarker(Directory + "/exchanged.flag"),
        FChild([Directory, TableName = std::move(TableName), Check = std::move(Check),
                Marker = FMarker](ChildProcess& Self) {
          morvat::TMORVATSessionManager session(morvat::GetEngineManager());
          morvat::TMORVATDatabaseManager* database =
              session.OpenDatabase("Data", Directory, false, false);
          Self.SignalParent();
          // Each signal of the parent is one open; the marker tells the last.
          int result = 0;
          while (Self.WaitForParent()) {
            if (std::filesystem::exists(Marker)) {
              const std::string problem = Check(*database);
              if (!problem.empty()) std::fprintf(stderr, "child: %s\n", problem.c_str());
              Self.SignalParent();
              return problem.empty() ? result : 3;
            }
            morvat::TMORVATCursor cursor(*database);
            cursor.SetTableName(TableName);
            const morvat::TMORVATErrorCode error = ErrorOf([&] { cursor.OpenCursor(); });
            if (cursor.IsOpen()) cursor.CloseCursor(false);
            if (error != morvat::ErrAccessDenied) {
              std::fprintf(stderr, "child: open gave %d\n", static_cast<int>(error));
              result = 2;
            }
            Self.SignalParent();
          }
          return 1;
        }) {
    FReady = FChild.WaitForChild();
    EXPECT_TRUE(FReady) << "the watching child did not start";
  }

  // Runs Body with the child opening the table after each rename or
  // exchange of names that Faults observes; how many there were.
  int Renames(TFileFaults& Faults, const std::function<void()>& Body) {
    int renames = 0;
    Faults.SetOnRenamed([&](std::string_view) {
      ++renames;
      if (!FReady) return;
      FChild.SignalChild();
      FReady = FChild.WaitForChild();
      EXPECT_TRUE(FReady);
    });
    try {
      Body();
    } catch (...) {
      Faults.SetOnRenamed({});
      throw;
    }
    Faults.SetOnRenamed({});
    return renames;
  }

  // Has the child check the table and end: its exit code, 0 when every open
  // was refused and the check found nothing, 2 when an open was not
  // refused, 3 when the check found something.
  int Finish() {
    WriteBytes(FMarker, {});
    if (FReady) {
      FChild.SignalChild();
      EXPECT_TRUE(FChild.WaitForChild());
    }
    const int code = FChild.Join();
    std::filesystem::remove(FMarker);
    return code;
  }

 private:
  std::string FMarker;
  ChildProcess FChild;
  bool FReady = false;
};

}  // namespace mtest
