#pragma once

// The fixture of the remote table tests: the database server of an engine of
// type server in the process, over TCP on 127.0.0.1, a remote session on
// it and a local session on the same folder, and a table of 2,000 records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/components/components_test_fixture.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/table_component.h"
#include "engine/components/test_server_engine.h"
#include "engine/remote/remote_session_client.h"
#include "engine/server/server_configuration.h"
#include "engine/server/server_manager.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"
#include "platform/dataset/dataset.h"
#include "platform/dataset/fields.h"
#include "platform/rtl/streams.h"
#include "testing/remote/loopback_proxy.h"

namespace morvat::remote_table_test {

using mtest::U;

// Records of the test table: Nummer, a unique key, and Tekst, a text of
// 160 characters whose index orders the records otherwise (about 200 bytes
// a record).
constexpr std::int32_t TableRecords = 2000;

inline std::string TekstOf(std::int32_t N) {
  std::string text = "Post " + std::to_string(N * 37 % 101);
  text.resize(160, 'x');
  return text;
}

class RemoteTableTest : public mtest::ComponentsTest {
 protected:
  void SetUp() override {
    mtest::ComponentsTest::SetUp();
    FPort = mtest::StartTestServer(Dir());
    FLocal = &Connected("Data");
    MakeTable("Poster", TableRecords);
  }
  void TearDown() override {
    FTables.clear();
    FRemoteDatabase.reset();
    FSession.reset();
    GetDefaultEngine()->SetActive(false);
    FProxy.reset();
    mtest::ComponentsTest::TearDown();
  }

  // The remote session and its database "Egen" on the server's "Kunder",
  // logged in as FUser, through FProxy when there is one.
  TMORVATSession& Remote() {
    if (FSession != nullptr) return *FSession;
    FSession = std::make_unique<TMORVATSession>(nullptr);
    FSession->SetSessionName(U("Fjern"));
    FSession->SetSessionType(stRemote);
    FSession->SetRemoteAddress(U("127.0.0.1"));
    FSession->SetRemotePort(FProxy != nullptr ? FProxy->Port() : FPort);
    FSession->SetRemoteUser(U(FUser));
    FSession->SetRemotePassword(U(FPassword));
    FSession->SetRemotePing(false);
    FSession->SetActive(true);
    FRemoteDatabase = std::make_unique<TMORVATDatabase>(nullptr);
    FRemoteDatabase->SetSessionName(U("Fjern"));
    FRemoteDatabase->SetDatabaseName(U("Egen"));
    FRemoteDatabase->SetRemoteDatabase(U("Kunder"));
    FRemoteDatabase->Open();
    return *FSession;
  }

  // A table component of the remote session (Remote) or of the local one,
  // on the index, not yet open.
  TMORVATTable& NewTable(bool IsRemote, std::string_view Name = "Poster",
                         std::string_view Index = "") {
    if (IsRemote) Remote();
    FTables.push_back(std::make_unique<TMORVATTable>(nullptr));
    TMORVATTable& table = *FTables.back();
    if (IsRemote) table.SetSessionName(U("Fjern"));
    table.SetDatabaseName(IsRemote ? U("Egen") : U("Data"));
    table.SetTableName(U(Name));
    table.SetIndexName(U(Index));
    return table;
  }

  void MakeTable(std::string_view Name, std::int32_t Count) {
    std::vector<TMORVATFieldDefinition> fields = {
        {.FieldNum = 1, .FieldName = TFieldName("Nummer"), .DataType = dtInteger},
        {.FieldNum = 2, .FieldName = TFieldName("Tekst"), .DataType = dtString, .Length = 160},
        {.FieldNum = 3, .FieldName = TFieldName("Beloeb"), .DataType = dtInteger}};
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATIndexDefinition nummer{};
    nummer.IndexName = TIndexName("NummerIdx");
    nummer.KeyUnique = true;
    nummer.KeyFields[0] = 1;
    TMORVATIndexDefinition tekst{};
    tekst.IndexName = TIndexName("TekstIdx");
    tekst.KeyFields[0] = 2;
    table.IndexDefinitions[1] = nummer;
    table.IndexDefinitions[2] = tekst;
    table.NumberOfIndexes = 2;
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName(Name);
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    for (std::int32_t n = 1; n <= Count; ++n) {
      cursor.InitRecord(record.data());
      const std::int32_t nummer = n * 7919 % 10007;
      const std::string text = TekstOf(n);
      cursor.PutField(1, record.data(), &nummer);
      cursor.PutField(2, record.data(), text.c_str());
      cursor.PutField(3, record.data(), &n);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(false);
  }

  // Every stored record of the table, its bytes as the data file holds
  // them, in physical order.
  std::vector<std::vector<std::uint8_t>> StoredRecords(std::string_view Name) {
    TMORVATCursor cursor(*FLocal->Handle());
    cursor.SetTableName(Name);
    cursor.OpenCursor();
    cursor.SetIndexPos(PhysicalOrderIndexPos);
    std::vector<std::vector<std::uint8_t>> records;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0)
      records.emplace_back(record.begin(), record.begin() + cursor.PhysicalRecordSize());
    cursor.CloseCursor(false);
    return records;
  }

  struct TRow {
    std::int32_t Nummer = 0;
    std::int32_t RecNo = 0;
    bool operator==(const TRow&) const = default;
  };
  static TRow RowOf(TMORVATTable& Table) {
    return {Table.FieldByName(u"Nummer")->AsInteger(), Table.RecNo()};
  }
  // The open remote table, moved to the record number, stands on the row a
  // local table of the same name stands on there.
  void ExpectRowAsLocal(TMORVATTable& Remote, std::int32_t RecNo) {
    Remote.SetRecNo(RecNo);
    TMORVATTable& local = NewTable(false);
    local.Open();
    local.SetRecNo(RecNo);
    EXPECT_EQ(RowOf(Remote), RowOf(local));
  }

  // The cursors of the table "Poster" open locally and remotely, the remote
  // one reading ReadSize records ahead.
  struct TCursorPair {
    TMORVATCursor& Local;
    TMORVATCursor& Remote;
  };
  TCursorPair OpenCursors(std::int32_t ReadSize) {
    TMORVATTable& local = NewTable(false);
    TMORVATTable& remote = NewTable(true);
    remote.SetRemoteReadSize(ReadSize);
    local.Open();
    remote.Open();
    return {*local.Handle(), *remote.Handle()};
  }

  // The remote session goes through it when set before the session opens.
  void ThroughProxy() { FProxy = std::make_unique<mtest::TLoopbackProxy>(FPort); }

  // A cursor's records read one by one in a direction, each as its Nummer.
  static std::vector<std::int32_t> Read(TMORVATCursor& C, int Count, bool Forward = true) {
    std::vector<std::int32_t> read;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(C.RecordSize()));
    for (int i = 0; i < Count; ++i) {
      const TMORVATErrorCode code =
          Forward ? C.GetNextRecord(record.data()) : C.GetPriorRecord(record.data());
      if (code != 0) break;
      std::int32_t nummer = 0;
      bool blank = true;
      C.GetField(1, record.data(), &nummer, blank);
      read.push_back(nummer);
    }
    return read;
  }

  std::uint16_t FPort = 0;
  std::unique_ptr<mtest::TLoopbackProxy> FProxy;
  std::string FUser = "Admin";
  std::string FPassword = "KeqWorp";
  TMORVATDatabase* FLocal = nullptr;
  std::unique_ptr<TMORVATSession> FSession;
  std::unique_ptr<TMORVATDatabase> FRemoteDatabase;
  std::vector<std::unique_ptr<TMORVATTable>> FTables;
};

}  // namespace morvat::remote_table_test
