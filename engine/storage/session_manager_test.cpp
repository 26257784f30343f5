// The local side of a session: its settings and their defaults, the password
// handler kept across the engine's events, and the questions to the host.

#include "engine/storage/session_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/value_routines.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

// Each test starts with a session of its own from StartSession. The engine keeps that session in
// its list, so FSession only borrows it and no test may free it.
class SessionTest : public mtest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Engine().StartSession(FSession);
  }

  TMORVATSessionManager* FSession = nullptr;
};

// These literals repeat the constants in the header on purpose, so that a changed default shows up
// here.
TEST_F(SessionTest, ANewSessionHasTheDefaultSettings) {
  EXPECT_EQ(&FSession->EngineManager(), &Engine());
  EXPECT_EQ(FSession->Name(), "");
  EXPECT_EQ(FSession->LockRetries(), 15);
  EXPECT_EQ(FSession->LockWait(), 100);
  EXPECT_EQ(FSession->Progress(), 20);
  // The share follows from the default of 20 steps: 100 / 20 = 5.
  EXPECT_EQ(FSession->ProgressPercent(), 5);
  EXPECT_EQ(FSession->LockProtocol(), lpPessimistic);
  EXPECT_FALSE(FSession->ForceBufferFlush());
  EXPECT_FALSE(FSession->StrictChangeDetection());
  EXPECT_FALSE(FSession->InsideEngine());
  EXPECT_FALSE(FSession->HasOpenDirectories());
  EXPECT_FALSE(FSession->IsServer());
  EXPECT_EQ(FSession->PrivateDirectory(), GetTempPathStr());
  EXPECT_EQ(FSession->CallbackSessionObject(), nullptr);
}

// The percentage is a whole-number division, so it drops the fraction: 3 steps give 33 and 99 give
// 1. From 101 steps on it is 0, and code that adds it up to reach 100 would make no headway. The
// row for 0 steps covers the case that cannot be divided.
TEST_F(SessionTest, ProgressPercentIsTheShareOfOneStep) {
  const std::vector<std::pair<std::uint16_t, int>> cases = {
      {0, 100}, {1, 100}, {3, 33}, {20, 5}, {99, 1}, {100, 1}, {101, 0}, {200, 0}, {65535, 0},
  };
  for (const auto& [progress, percent] : cases) {
    FSession->SetProgress(progress);
    // The setting itself is kept as given, even where its percentage comes out as 0.
    EXPECT_EQ(FSession->Progress(), progress);
    EXPECT_EQ(FSession->ProgressPercent(), percent) << progress;
  }
}

// The rows mix blanks, backslashes and a delimiter already present, and each reading must end in
// exactly one "/". Text of blanks only counts as empty once trimmed, so it gives the current
// directory too.
TEST_F(SessionTest, PrivateDirectoryIsTrimmedAndEndsWithOneDelimiter) {
  const std::string current = GetCurrentDirectoryStr() + "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  /data/tmp  ", "/data/tmp/"},
      {"/data/tmp/", "/data/tmp/"},
      {"\\data\\tmp\\", "/data/tmp/"},
      {"\\data/tmp", "/data/tmp/"},
      {"", current},
      {"   ", current},
  };
  for (const auto& [given, read] : cases) {
    FSession->SetPrivateDirectory(given);
    EXPECT_EQ(FSession->PrivateDirectory(), read) << "'" << given << "'";
  }
}

// This needs a file system that tells names apart by case, as "Two" and "two" must both exist side
// by side.
TEST_F(SessionTest, DatabaseDirectoriesMatchAsTheFileLayerFindsFolders) {
  // "Two" exists in two cases; "one" only in lower case.
  for (const char* folder : {"one", "Two", "two"})
    std::filesystem::create_directory(File(folder));
  const std::string one = Dir() + "/one/";
  // "/ONE" has a single match and becomes "one". "/TWO" matches both folders and becomes "Two",
  // since "T" sorts before "t" in bytes. "/none" matches nothing and is kept as given, so the
  // folder need not exist, and "/" gets no second delimiter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Dir() + "/one", one},
      {"  " + Dir() + "/one/  ", one},
      {Dir() + "\\one\\", one},
      {Dir() + "/ONE", one},
      {Dir() + "/Two", Dir() + "/Two/"},
      {Dir() + "/two/", Dir() + "/two/"},
      // Neither as given: the file layer takes the lowest in byte order.
      {Dir() + "/TWO", Dir() + "/Two/"},
      {Dir() + "/none", Dir() + "/none/"},
      {"", GetCurrentDirectoryStr() + "/"},
      {"/", "/"},
  };
  for (const auto& [given, kept] : cases)
    EXPECT_EQ(TMORVATSessionManager::DiskDatabaseDirectory(given), kept) << "'" << given << "'";
}

// An open database is found again by every name of its folder, its exact
// directory included, and never by the name of another folder that differs
// only in case.
TEST_F(SessionTest, AnOpenDatabaseIsFoundByEveryNameOfItsFolderOnly) {
  for (const char* folder : {"Two", "two"})
    std::filesystem::create_directory(File(folder));
  // CompareNames is false, so the shared name "Data" plays no part in the match and only the
  // directories can keep these two apart.
  TMORVATDatabaseManager* upper = FSession->OpenDatabase("Data", Dir() + "/Two", false, false);
  TMORVATDatabaseManager* lower = FSession->OpenDatabase("Data", Dir() + "/two/", false, false);
  // If both were one object, the table below would prove nothing, so the test stops here in that
  // case.
  ASSERT_NE(upper, lower);
  const std::vector<std::pair<std::string, TMORVATDatabaseManager*>> cases = {
      {Dir() + "/Two", upper},        {Dir() + "/Two/", upper}, {"  " + Dir() + "/Two  ", upper},
      {Dir() + "\\Two", upper},       {Dir() + "/TWO", upper},  {Dir() + "/two", lower},
      {" " + Dir() + "/two/", lower},
  };
  // Each round raises the count of the found database from 1 to 2, and the close brings it back to
  // 1. Both databases therefore stay open, at the same addresses, for the next row.
  for (const auto& [given, database] : cases) {
    TMORVATDatabaseManager* found = FSession->OpenDatabase("Data", given, false, false);
    EXPECT_EQ(found, database) << "'" << given << "'";
    FSession->CloseDatabase(found);
  }
  // These closes give back the two first uses. The session has no open directory left only if
  // every round above was balanced.
  FSession->CloseDatabase(upper);
  FSession->CloseDatabase(lower);
  EXPECT_FALSE(FSession->HasOpenDirectories());
}

// A folder that is not there opens no database (and makes no lock file);
// a file in its place is no folder either.
TEST_F(SessionTest, AMissingFolderIsNoDatabase) {
  // This folder is the counterpart that does open, which shows that the errors come from the
  // folders and not from the call.
  std::filesystem::create_directory(File("there"));
  FTemp.WriteFile("plain", "");
  // The code and the folder the error names; 0 and empty when it opens.
  const auto open = [&](const std::string& Name) -> std::pair<TMORVATErrorCode, std::string> {
    // The database is closed at once, so a successful attempt leaves no use behind for the check
    // of HasOpenDirectories.
    try {
      FSession->CloseDatabase(FSession->OpenDatabase("Data", File(Name), false, false));
    } catch (const EMORVATEngineError& E) {
      return {E.ErrorCode(), E.ErrorTableName()};
    }
    return {0, ""};
  };
  EXPECT_EQ(open("missing"), std::make_pair(ErrFileNotFound, File("missing")));
  // The error names the folder without the delimiter it was given with.
  EXPECT_EQ(open("plain/"), std::make_pair(ErrFileNotFound, File("plain")));
  EXPECT_EQ(open("there"), std::make_pair(TMORVATErrorCode{0}, std::string()));
  EXPECT_FALSE(FSession->HasOpenDirectories());
  // The failed attempt must not have made the folder either.
  EXPECT_FALSE(std::filesystem::exists(File("missing")));
  // The in-memory database needs no folder.
  FSession->CloseDatabase(FSession->OpenDatabase("Memory", "/nowhere", false, false));
}

// The answer needs both conditions: a server engine, and a session that is not inside an engine
// event. Each is switched alone here, with the other held.
TEST_F(SessionTest, IsServerOnlyOutsideTheEngineEventsOfAServer) {
  Engine().SetIsServer(true);
  EXPECT_TRUE(FSession->IsServer());
  FSession->SetInsideEngine(true);
  EXPECT_FALSE(FSession->IsServer());
  FSession->SetInsideEngine(false);
  EXPECT_TRUE(FSession->IsServer());
  Engine().SetIsServer(false);
  EXPECT_FALSE(FSession->IsServer());
}

// A password handler that the host sets inside an engine event lasts until
// the event returns; the handler from before comes back then.
TEST_F(SessionTest, APasswordHandlerSetInsideAnEngineEventLastsUntilItReturns) {
  // The handlers add their names here, so the order of the entries tells which handler answered
  // each question.
  std::vector<std::string> asked;
  const auto handler = [&](std::string Name) {
    // The name is captured by value because the parameter is gone once the factory returns. The
    // list outlives the handlers' use and is captured by reference.
    return [&asked, Name] {
      asked.push_back(Name);
      return true;
    };
  };
  EXPECT_FALSE(FSession->AskForPassword());
  FSession->SetOnPassword(handler("outer"));
  Engine().OnTrigger = [&](std::uint8_t, TMORVATSessionManager* Session, TMORVATDatabaseManager*,
                           TMORVATCursor*, std::int32_t, void*, void*) {
    // Entering the engine keeps the present handler in force, so the outer one still answers until
    // it is replaced.
    EXPECT_TRUE(Session->AskForPassword());
    Session->SetOnPassword(handler("inner"));
    EXPECT_TRUE(Session->AskForPassword());
    // Entering again, as a nested event does, keeps the first saved handler.
    Session->SetInsideEngine(true);
    // The handler saved at the first entry is "outer". Had the second entry saved again, "inner"
    // would have taken its place and the outer handler would be lost.
    Session->SetOnPassword(nullptr);
    EXPECT_FALSE(Session->AskForPassword());
  };
  // The engine enters and leaves the session around the handler. The null arguments do no harm, as
  // the handler above uses only the session.
  Engine().Trigger(0, FSession, nullptr, nullptr, 1, nullptr, nullptr);
  EXPECT_FALSE(FSession->InsideEngine());
  EXPECT_TRUE(FSession->AskForPassword());
  // Three of the five questions asked so far reach a handler. The first one and the one after the
  // null handler was set are answered false without adding a name.
  EXPECT_EQ(asked, (std::vector<std::string>{"outer", "inner", "outer"}));

  // Outside the engine, setting the handler is final.
  FSession->SetOnPassword(nullptr);
  EXPECT_FALSE(FSession->AskForPassword());
  // Leaving without having entered must not bring back the handler saved earlier, so the answer
  // below stays false.
  FSession->SetInsideEngine(false);
  EXPECT_FALSE(FSession->AskForPassword());
}

// The path, rights and abort flag are passed by reference, which lets a missing handler leave the
// caller's own default in force. The first half checks that, the second that a handler's change
// comes through.
TEST_F(SessionTest, QuestionsWithoutHandlersLeaveTheAnswersAsTheyAre) {
  std::string path = "/given/";
  std::uint32_t rights = 0x5A;
  bool abort = false;
  FSession->DoGetPath("db", path);
  FSession->DoGetRights("db", rights);
  // Without a handler no right is refused, whatever its number.
  FSession->DoCheckRights(nullptr, 3);
  FSession->DoProcedureProgress("step", 50, abort);
  FSession->DoRemoveStatementManager(nullptr);
  FSession->DoRemoveCursor(nullptr);
  EXPECT_EQ(path, "/given/");
  EXPECT_EQ(rights, 0x5Au);
  EXPECT_FALSE(abort);

  FSession->OnGetPath = [](const std::string& Name, std::string& Path) { Path = "/data/" + Name; };
  FSession->OnGetRights = [](const std::string&, std::uint32_t& Rights) { Rights |= 0x100; };
  FSession->OnCheckRights = [](TMORVATDatabaseManager*, std::uint8_t Right) {
    if (Right == 7) throw std::runtime_error("no right");
  };
  FSession->OnProcedureProgress = [](const std::string&, std::uint16_t Percent, bool& Abort) {
    Abort = Percent >= 50;
  };
  FSession->DoGetPath("db", path);
  FSession->DoGetRights("db", rights);
  FSession->DoProcedureProgress("step", 50, abort);
  EXPECT_EQ(path, "/data/db");
  // The handler adds a bit to the rights it was given: 0x5A | 0x100 = 0x15A.
  EXPECT_EQ(rights, 0x15Au);
  EXPECT_TRUE(abort);
  FSession->DoCheckRights(nullptr, 6);
  // The handler's exception reaches the caller unchanged, which is how a missing right stops an
  // operation.
  EXPECT_THROW(FSession->DoCheckRights(nullptr, 7), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Passwords

TEST_F(SessionTest, PasswordsAreListedOnceEachAndCaseCounts) {
  // Of the four texts the empty one is passed over and the second "geheim" is listed already, so
  // two remain.
  for (const char* text : {"", "geheim", "geheim", "Geheim"})
    FSession->AddPassword(text);
  EXPECT_EQ(FSession->PasswordCount(), 2);
  EXPECT_TRUE(FSession->CheckForPassword("geheim"));
  EXPECT_TRUE(FSession->CheckForPassword("Geheim"));
  EXPECT_FALSE(FSession->CheckForPassword("GEHEIM"));
  EXPECT_FALSE(FSession->CheckForPassword(""));
  ASSERT_NE(FSession->GetDataPassword("Geheim"), nullptr);
  EXPECT_EQ(FSession->GetDataPassword("Geheim")->Password(), "Geheim");
  EXPECT_EQ(FSession->GetDataPassword("Geheim")->SessionManager(), FSession);
  EXPECT_NE(FSession->GetDataPassword("Geheim"), FSession->GetDataPassword("geheim"));
  EXPECT_EQ(FSession->GetDataPassword("GEHEIM"), nullptr);
  // Deleting compares with case as well, so this text matches neither entry and the count stays at
  // 2.
  FSession->DeletePassword("GEHEIM");
  EXPECT_EQ(FSession->PasswordCount(), 2);
}

// A table borrows the cipher context of the password that opened it; the
// password's object outlives its deletion, so the table keeps working.
TEST_F(SessionTest, ADeletedPasswordKeepsItsObjectAndComesBackAsIt) {
  FSession->AddPassword("a");
  FSession->AddPassword("b");
  TMORVATPassword* a = FSession->GetDataPassword("a");
  TMORVATPassword* b = FSession->GetDataPassword("b");
  // The proof is taken before the deletion, to ask for it again once the password is off the list.
  const TMD5Digest proof = a->EncryptDigest();
  TMORVATPassword table;  // what an open table holds
  table.Copy(*a);

  FSession->DeletePassword("a");
  EXPECT_FALSE(FSession->CheckForPassword("a"));
  // The object still exists, but the search looks at listed passwords only. A deleted password
  // therefore opens no further table.
  EXPECT_EQ(FSession->FindPasswordForDigest(proof), nullptr);
  EXPECT_TRUE(table.CompareDigest(proof));
  EXPECT_EQ(a->Password(), "a");

  FSession->AddPassword("a");
  // The addresses are compared, not the texts: a new object of equal text would not do for a table
  // that borrows the old one's context.
  EXPECT_EQ(FSession->GetDataPassword("a"), a);
  EXPECT_EQ(FSession->FindPasswordForDigest(proof), a);

  FSession->DeleteAllPasswords();
  EXPECT_EQ(FSession->PasswordCount(), 0);
  EXPECT_TRUE(table.CompareDigest(proof));
  FSession->AddPassword("b");
  FSession->AddPassword("a");
  // Each text gets its own object back, even with several set aside at once.
  EXPECT_EQ(FSession->GetDataPassword("a"), a);
  EXPECT_EQ(FSession->GetDataPassword("b"), b);
}

TEST_F(SessionTest, ATableOpensWithThePasswordWhoseProofItStores) {
  // The proof comes from a separate object with the same text, as a stored one would. Matching
  // therefore has to depend on the text and not on the object that made the proof.
  TMORVATPassword stored;
  stored.Initialize("b");
  const TMD5Digest proof = stored.EncryptDigest();
  FSession->AddPassword("a");
  EXPECT_EQ(FSession->FindPasswordForDigest(proof), nullptr);
  // Without a handler nobody is asked, and the table stays closed.
  EXPECT_FALSE(FSession->AskForPassword());
  // The handler adds the missing password first and then answers true, the order a host has to
  // keep for the next search to succeed.
  FSession->SetOnPassword([&] {
    FSession->AddPassword("b");
    return true;
  });
  EXPECT_TRUE(FSession->AskForPassword());
  ASSERT_NE(FSession->FindPasswordForDigest(proof), nullptr);
  EXPECT_EQ(FSession->FindPasswordForDigest(proof), FSession->GetDataPassword("b"));
}

TEST_F(SessionTest, APasswordWithoutACipherContextIsNotAdded) {
  // Making the cipher context fails here, which must happen before the password is listed.
  Engine().OnCryptoInit = [](const void*, std::int32_t, TMORVATMemoryPtr&, std::int32_t&) {
    throw std::runtime_error("no cipher");
  };
  EXPECT_THROW(FSession->AddPassword("a"), std::runtime_error);
  EXPECT_EQ(FSession->PasswordCount(), 0);
  EXPECT_FALSE(FSession->CheckForPassword("a"));
}

}  // namespace
}  // namespace morvat
