// The engine events of the components: hooks installed with their handlers,
// the trigger bridges with their wrappers, foreign exceptions and threads.
#include "engine/components/engine_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/dataset_test_fixture.h"
#include "engine/storage/session_manager.h"
#include "platform/rtl/strings.h"
#include "platform/rtl/unicode_text.h"

namespace {

using namespace morvat;

class EngineEventsTest : public mtest::DataSetTest {
 protected:
  static TMORVATEngineEvents& Events() { return Instance().Events(); }

  // A table "Noter" of Nr and Notes (a string of 40) with a full-text index
  // on Notes and one record per text, added through a cursor.
  void MakeNotes(std::initializer_list<const char*> Texts) {
    std::vector<TMORVATFieldDefinition> fields = {mtest::FieldOf("Nr", dtInteger),
                                                  mtest::FieldOf("Notes", dtString, 40)};
    fields[0].FieldNum = 1;
    fields[1].FieldNum = 2;
    TMORVATNewTable table;
    table.FieldDefinitions = fields;
    TMORVATIndexDefinition& text = table.IndexDefinitions[TextIndexPos];
    text.KeyFields[text.KeyFieldCount++] = 2;
    TMORVATCursor cursor(*Db().Handle());
    cursor.SetTableName("Noter");
    cursor.SetExclusive(true);
    cursor.CreateTable(table, {.LeaveOpen = true});
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    std::int32_t nr = 0;
    for (const char* notes : Texts) {
      ++nr;
      cursor.InitRecord(record.data());
      cursor.PutField(1, record.data(), &nr);
      cursor.PutField(2, record.data(), notes);
      cursor.AppendRecord(record.data(), true, true, false, false, false);
    }
    cursor.CloseCursor(false);
  }
  // The Nr of the records of Noter that pass the filter text.
  std::set<std::int32_t> NotesWhere(const char* Filter) {
    TMORVATCursor cursor(*Db().Handle());
    cursor.SetTableName("Noter");
    cursor.OpenCursor();
    const std::int32_t handle = cursor.AddFilter(Filter, nullptr, nullptr, {.FreeTokens = true});
    cursor.ActivateFilter(handle);
    std::set<std::int32_t> found;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(cursor.RecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) {
      std::int32_t nr = 0;
      bool blank = true;
      cursor.GetField(1, record.data(), &nr, blank);
      found.insert(nr);
    }
    cursor.CloseCursor(false);
    return found;
  }
};

// ---------------------------------------------------------------------------
// Hooks installed with their handlers

// Assigning a compression handler installs the engine's hook at once; nil
// removes it and the built-in compressor works again, so that what it stored
// before reads back.
TEST_F(EngineEventsTest, CompressionHooksComeAndGoWithTheirHandlers) {
  const std::string text(3000, 'x');
  std::vector<std::uint8_t> builtIn;
  Engine().Compress(text.data(), static_cast<std::int32_t>(text.size()), 6, builtIn);
  ASSERT_FALSE(builtIn.empty());
  EXPECT_FALSE(Engine().OnCompress);

  int compressed = 0;
  int decompressed = 0;
  dataset::TObject* sender = nullptr;
  Events().SetOnCompress([&](dataset::TObject* Sender, const void* In, std::int32_t InBytes,
                             std::uint8_t, std::vector<std::uint8_t>& Out) {
    ++compressed;
    sender = Sender;
    const auto* bytes = static_cast<const std::uint8_t*>(In);
    Out.assign(bytes, bytes + InBytes);
  });
  Events().SetOnDecompress(
      [&](dataset::TObject*, const void* In, std::int32_t InBytes, std::vector<std::uint8_t>& Out) {
        ++decompressed;
        const auto* bytes = static_cast<const std::uint8_t*>(In);
        Out.assign(bytes, bytes + InBytes);
      });
  EXPECT_TRUE(Engine().OnCompress);
  EXPECT_TRUE(Events().OnCompress());
  std::vector<std::uint8_t> out;
  Engine().Compress("abc", 3, 6, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(compressed, 1);
  EXPECT_EQ(sender, &Instance());
  Engine().Decompress(out.data(), 3, DecompressBlobLimit, out);
  EXPECT_EQ(decompressed, 1);
  // Output beyond the engine's limit is refused.
  EXPECT_EQ(mtest::EngineErrorOf([&] { Engine().Decompress("abcd", 4, 3, out); }),
            ErrUncompressing);

  Events().SetOnCompress(nullptr);
  Events().SetOnDecompress(nullptr);
  EXPECT_FALSE(Engine().OnCompress);
  EXPECT_FALSE(Engine().OnDecompress);
  std::vector<std::uint8_t> again;
  Engine().Compress(text.data(), static_cast<std::int32_t>(text.size()), 6, again);
  EXPECT_EQ(again, builtIn);
  std::vector<std::uint8_t> back;
  Engine().Decompress(builtIn.data(), static_cast<std::int32_t>(builtIn.size()),
                      DecompressBlobLimit, back);
  EXPECT_EQ(std::string(back.begin(), back.end()), text);
  EXPECT_EQ(compressed, 1);  // no call since the handlers went
  EXPECT_EQ(decompressed, 2);
}

// A memo of a compressed field, stored by the built-in compressor, still
// reads back after compression handlers came and went; while they are
// assigned they do the work, afterwards they are not called.
TEST_F(EngineEventsTest, CompressedMemosReadBackAfterHandlersWent) {
  TMORVATFieldDefinition memo = mtest::FieldOf("Notat", dtBlob, 0, sbMemo);
  memo.Compression = 6;
  MakeTable("Noter", {mtest::FieldOf("Nr", dtInteger), memo});
  mtest::TTableDataSet& table = Table(u"Noter");
  table.Open();
  const auto add = [&](std::int32_t Nr, const std::string& Text) {
    table.Append();
    table.FieldByName(u"Nr")->SetAsInteger(Nr);
    TMORVATCursor& cursor = *table.Handle();
    cursor.OpenBlob(2, table.ActiveBuffer(), BlobOpenWrite);
    cursor.PutBlob(2, table.ActiveBuffer(), 0, Text.data(), static_cast<std::int32_t>(Text.size()));
    table.Post();
  };
  const auto note = [&] {
    std::vector<std::uint8_t> bytes;
    const std::int64_t size = table.GetBlobFieldData(2, bytes);
    return std::string(bytes.begin(), bytes.begin() + size);
  };
  const std::string first(4000, 'a');
  const std::string second = "kort " + std::string(3000, 'b');
  add(1, first);

  int calls = 0;
  Events().SetOnCompress([&](dataset::TObject*, const void* In, std::int32_t InBytes,
                             std::uint8_t Level, std::vector<std::uint8_t>& Out) {
    ++calls;
    TMORVATEngineManager& engine = Engine();
    // The engine's own compressor behind a count.
    const TMORVATCompressEvent hook = engine.HookCopy(engine.OnCompress);
    engine.SetHook(engine.OnCompress, TMORVATCompressEvent());
    engine.Compress(In, InBytes, Level, Out);
    engine.SetHook(engine.OnCompress, hook);
  });
  add(2, second);
  EXPECT_EQ(calls, 1);
  Events().SetOnCompress(nullptr);
  add(3, first);
  EXPECT_EQ(calls, 1);

  table.Close();
  table.Open();
  std::vector<std::string> notes;
  for (; !table.Eof(); table.Next())
    notes.push_back(note());
  EXPECT_EQ(notes, (std::vector<std::string>{first, second, first}));
}

TEST_F(EngineEventsTest, RaisingCompressionHandlersGiveTheEnginesErrors) {
  Events().SetOnCompress([](dataset::TObject*, const void*, std::int32_t, std::uint8_t,
                            std::vector<std::uint8_t>&) { throw rtl::Exception("kaput"); });
  Events().SetOnDecompress([](dataset::TObject*, const void*, std::int32_t,
                              std::vector<std::uint8_t>&) { throw std::runtime_error("kaput"); });
  std::vector<std::uint8_t> out;
  EXPECT_EQ(mtest::EngineErrorOf([&] { Engine().Compress("abc", 3, 6, out); }), ErrCompressing);
  EXPECT_EQ(mtest::EngineErrorOf([&] { Engine().Decompress("abc", 3, 100, out); }),
            ErrUncompressing);
}

TEST_F(EngineEventsTest, CryptoHooksReplaceTheCipherWhileAssigned) {
  int inits = 0;
  int blocks = 0;
  int resets = 0;
  Events().SetOnCryptoInit([&](dataset::TObject*, const void*, std::int32_t,
                               TMORVATMemoryPtr& OutData, std::int32_t& OutDataBytes) {
    ++inits;
    OutData.reset(std::calloc(1, 8));
    OutDataBytes = 8;
  });
  Events().SetOnEncryptBlock([&](dataset::TObject*, void*, void* Block) {
    ++blocks;
    auto* bytes = static_cast<std::uint8_t*>(Block);
    for (int i = 0; i < 8; ++i)
      bytes[i] ^= 0x5A;
  });
  Events().SetOnCryptoReset([&](dataset::TObject*, void*) { ++resets; });
  TMORVATMemoryPtr context;
  std::int32_t size = 0;
  Engine().CryptoInit("key", 3, context, size);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(size, 8);
  std::uint8_t buffer[20] = {};
  Engine().Encrypt(context.get(), buffer, sizeof(buffer));
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(buffer[0], 0x5A);
  EXPECT_EQ(buffer[16], 0);

  Events().SetOnCryptoInit(nullptr);
  Events().SetOnEncryptBlock(nullptr);
  Events().SetOnCryptoReset(nullptr);
  Engine().CryptoInit("key", 3, context, size);
  EXPECT_EQ(inits, 1);
  EXPECT_GT(size, 8);  // the built-in cipher's state
}

// The replacement text of OnTextIndexFilter is indexed; a word that
// OnTextIndexTokenFilter leaves out is not.
TEST_F(EngineEventsTest, TextIndexHooksShapeTheIndexedWords) {
  Events().SetOnTextIndexFilter([](dataset::TObject*, const std::u16string& TableName,
                                   const std::u16string& FieldName, std::u16string& Text) {
    if (TableName == u"Noter" && FieldName == u"Notes" &&
        Text.find(u"hund") != std::u16string::npos)
      Text += u" kat";
  });
  // The words of the records leave "fox" out; the words searched for keep
  // it, so that the search shows what the index holds.
  bool indexing = true;
  Events().SetOnTextIndexTokenFilter([&](dataset::TObject*, const std::u16string&,
                                         const std::u16string&, const std::u16string& Token,
                                         bool& Include) {
    if (indexing && Token == u"fox") Include = false;
  });
  MakeNotes({"the quick fox", "en glad hund", "fox and hund"});
  indexing = false;
  EXPECT_EQ(NotesWhere("TEXTSEARCH('kat' IN Notes)"), (std::set<std::int32_t>{2, 3}));
  EXPECT_EQ(NotesWhere("TEXTSEARCH('quick' IN Notes)"), (std::set<std::int32_t>{1}));
  EXPECT_EQ(NotesWhere("TEXTSEARCH('fox' IN Notes)"), (std::set<std::int32_t>{}));
}

// ---------------------------------------------------------------------------
// Triggers

// Record locks under pessimistic editing carry the table name and the
// record number; the wrappers are made once and reused.
TEST_F(EngineEventsTest, RecordLockTriggersCarryTableAndRecord) {
  MakeCustomers(5);
  mtest::TTableDataSet& table = Table();
  table.Open();
  struct TCall {
    bool Lock;
    std::u16string Table;
    std::int32_t Record;
    TMORVATSession* Session;
    TMORVATDatabase* Database;
  };
  std::vector<TCall> calls;
  Events().SetRecordLockTrigger([&](dataset::TObject*, TMORVATSession* S, TMORVATDatabase* D,
                                    const std::u16string& T, std::int32_t R) {
    calls.push_back({true, T, R, S, D});
  });
  Events().SetRecordUnlockTrigger([&](dataset::TObject*, TMORVATSession* S, TMORVATDatabase* D,
                                      const std::u16string& T, std::int32_t R) {
    calls.push_back({false, T, R, S, D});
  });
  table.Next();
  table.Next();  // the third record
  table.Edit();
  table.FieldByName(u"Navn")->SetAsString(u"Ny");
  table.Post();
  table.Last();
  table.Edit();
  table.Cancel();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].Lock);
  EXPECT_EQ(calls[0].Table, u"Kunder");
  EXPECT_EQ(calls[0].Record, 3);
  EXPECT_FALSE(calls[1].Lock);
  EXPECT_EQ(calls[1].Record, 3);
  EXPECT_EQ(calls[2].Record, 5);
  for (const TCall& call : calls) {
    EXPECT_EQ(call.Session, calls[0].Session);
    EXPECT_EQ(call.Database, calls[0].Database);
  }
  TMORVATSession& session = *calls[0].Session;
  EXPECT_NE(&session, &DefaultSession());
  EXPECT_TRUE(session.AcquiredHandle());
  EXPECT_EQ(session.Handle(), DefaultSession().Handle());
  EXPECT_EQ(calls[0].Database->Handle(), Db().Handle());
  EXPECT_EQ(calls[0].Database->Owner(), &session);
}

// The wrappers are made only for a handler, never close their managers,
// leave the session's password handler as it was, and go with their engine
// objects.
TEST_F(EngineEventsTest, WrappersAreMadeForHandlersAndGoWithTheirEngineObjects) {
  MakeCustomers(3);
  TMORVATSession session(nullptr);
  session.SetSessionName(u"Anden");
  session.Open();
  TMORVATSessionManager& manager = *session.Handle();
  int asked = 0;
  manager.SetOnPassword([&] {
    ++asked;
    return false;
  });
  TMORVATDatabaseManager* database =
      manager.OpenDatabase("Data", rtl::WideToAnsi(Folder()), false, false);
  // No handler: no wrapper.
  Engine().TransactionTrigger(1, &manager, database, nullptr);
  EXPECT_EQ(manager.CallbackSessionObject(), nullptr);
  EXPECT_EQ(database->CallbackDatabaseObject(), nullptr);

  std::vector<TMORVATDatabase*> seen;
  Events().SetCommitTrigger(
      [&](dataset::TObject*, TMORVATSession*, TMORVATDatabase* D) { seen.push_back(D); });
  Engine().TransactionTrigger(1, &manager, database, nullptr);
  Engine().TransactionTrigger(1, &manager, database, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(manager.CallbackSessionObject(), nullptr);
  EXPECT_TRUE(manager.OnPassword());
  manager.OnPassword()();
  EXPECT_EQ(asked, 1);

  // The database manager goes with its last user; its wrapper with it, and
  // the session manager stays open.
  manager.CloseDatabase(database);
  EXPECT_TRUE(session.Active());
  EXPECT_EQ(session.Handle(), &manager);
  const int sessions = Instance().SessionCount();
  session.Close();  // frees the session manager, and its wrapper with it
  EXPECT_EQ(Instance().SessionCount(), sessions - 1);
}

// Start (with the table list of a restricted transaction), commit and
// rollback reach their triggers; a foreign exception gives 11315 with the
// handler's message, an engine exception passes unchanged.
TEST_F(EngineEventsTest, TransactionTriggersAndTheirFailures) {
  MakeCustomers(2);
  MakeCustomers(2, "Andre");
  TMORVATDatabase& db = Db();
  std::vector<std::string> log;
  Events().SetStartTransactionTrigger(
      [&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*, rtl::TStrings* Tables) {
        std::string entry = "start";
        for (int i = 0; Tables != nullptr && i < Tables->Count(); ++i)
          entry += " " + rtl::WideToAnsi(Tables->Strings(i));
        log.push_back(entry);
      });
  Events().SetCommitTrigger(
      [&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*) { log.push_back("commit"); });
  Events().SetRollbackTrigger(
      [&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*) { log.push_back("rollback"); });
  rtl::TWideStringList tables;
  tables.Add(u"Kunder");
  tables.Add(u"Andre");
  db.StartTransaction(&tables);
  db.Commit();
  db.StartTransaction();
  db.Rollback();
  EXPECT_EQ(log, (std::vector<std::string>{"start Kunder Andre", "commit", "start", "rollback"}));

  Events().SetCommitTrigger([](dataset::TObject*, TMORVATSession*, TMORVATDatabase*) {
    throw rtl::EDatabaseError("ingen commit");
  });
  db.StartTransaction();
  try {
    db.Commit();
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrTransactionTrigger);
    EXPECT_EQ(E.ErrorMessage(), "ingen commit");
    EXPECT_NE(E.Message().find("ingen commit"), std::string::npos);
  }
  if (db.InTransaction()) db.Rollback();

  Events().SetCommitTrigger([](dataset::TObject*, TMORVATSession*, TMORVATDatabase*) {
    GetEngineManager().RaiseError(ErrRecordLock, {.TableName = "Egen"});
  });
  db.StartTransaction();
  EXPECT_EQ(mtest::EngineErrorOf([&] { db.Commit(); }), ErrRecordLock);
  if (db.InTransaction()) db.Rollback();
}

// A record trigger that raises a foreign exception aborts the operation with
// 11314 carrying the message and the table; an exception outside the
// framework's family passes unchanged and InsideEngine is clear again.
TEST_F(EngineEventsTest, RecordTriggerFailures) {
  MakeCustomers(2);
  mtest::TTableDataSet& table = Table();
  table.Open();
  Events().SetBeforeInsertTrigger([](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                     const std::u16string&, components::TMORVATRecord* Record) {
    EXPECT_NE(Record, nullptr);
    throw rtl::Exception("ikke nu");
  });
  table.Append();
  table.FieldByName(u"Nummer")->SetAsInteger(1);
  try {
    table.Post();
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), ErrTrigger);
    EXPECT_EQ(E.ErrorTableName(), "Kunder");
    EXPECT_EQ(E.ErrorMessage(), "ikke nu");
  }
  table.Cancel();
  EXPECT_EQ(table.RecordCount(), 2);

  Events().SetBeforeInsertTrigger(
      [](dataset::TObject*, TMORVATSession*, TMORVATDatabase*, const std::u16string&,
         components::TMORVATRecord*) { throw std::logic_error("fremmed"); });
  TMORVATSessionManager& manager = *DefaultSession().Handle();
  manager.SetInsideEngine(false);
  table.Append();
  table.FieldByName(u"Nummer")->SetAsInteger(1);
  EXPECT_THROW(table.Post(), std::logic_error);
  EXPECT_FALSE(manager.InsideEngine());
  table.Cancel();
  manager.SetInsideEngine(true);

  Events().SetBeforeInsertTrigger(nullptr);
  int failures = 0;
  Events().SetOnUpdateError([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase*,
                                const std::u16string& T, components::TMORVATRecord*,
                                const std::exception&, dataset::TDataAction& Action) {
    ++failures;
    EXPECT_EQ(T, u"Kunder");
    EXPECT_EQ(Action, dataset::daFail);
    Action = dataset::daAbort;
  });
  table.First();
  table.Edit();
  // A number the unique index holds already: the update fails and the
  // handler abandons it silently.
  table.FieldByName(u"Nummer")->SetAsInteger(CustomerNumber(2));
  EXPECT_THROW(table.Post(), rtl::EAbort);
  table.Cancel();
  EXPECT_EQ(failures, 1);
}

// The SQL trigger, dispatched through the engine manager: statement codes
// in the components' vocabulary; a foreign exception gives 11316 with its
// text and the database's name, under the engine's generic message.
TEST_F(EngineEventsTest, SQLTriggerConvertsCodesAndFailures) {
  TMORVATDatabaseManager& database = *Db().Handle();
  TMORVATSessionManager& session = *DefaultSession().Handle();
  std::vector<TSQLStatementType> kinds;
  std::vector<std::u16string> texts;
  Events().SetSQLTrigger([&](dataset::TObject*, TMORVATSession*, TMORVATDatabase* D,
                             TSQLStatementType Kind, const std::u16string& SQL, double,
                             std::int32_t) {
    EXPECT_EQ(D->Handle(), &database);
    kinds.push_back(Kind);
    texts.push_back(SQL);
  });
  Engine().SQLTrigger(&session, &database, 16, "CREATE INDEX Navn ON Kunder (Navn)", 0.5, 0);
  Engine().SQLTrigger(&session, &database, 14, "DROP TABLE Kunder", 0.1, 0);
  EXPECT_EQ(kinds, (std::vector<TSQLStatementType>{stCreateIndex, stDropTable}));
  EXPECT_EQ(texts[1], u"DROP TABLE Kunder");

  Events().SetSQLTrigger([](dataset::TObject*, TMORVATSession*, TMORVATDatabase*, TSQLStatementType,
                            const std::u16string&, double,
                            std::int32_t) { throw rtl::Exception("forbudt"); });
  try {
    Engine().SQLTrigger(&session, &database, 1, "SELECT * FROM Kunder", 0, 0);
    ADD_FAILURE() << "no error";
  } catch (const EMORVATEngineError& E) {
    EXPECT_EQ(E.ErrorCode(), 11316);
    EXPECT_EQ(E.ErrorMessage(), "forbudt");
    EXPECT_EQ(E.ErrorDatabaseName(), database.ProperDatabaseName());
    EXPECT_EQ(E.Message(), "MORVAT Engine Error # 11316 An unknown error occurred");
  }
}

}  // namespace
