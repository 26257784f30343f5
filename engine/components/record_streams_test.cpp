// Record streams and delimited text through the table and the query: the
// bytes of a saved stream against a stream written by hand, loading it into
// an empty copy, open and closed tables, progress only while the events are
// assigned, streams that lie about their size, column lists, and the
// cursor's errors arriving with the hooks removed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/components/query_component.h"
#include "engine/components/table_test_tables.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/strings.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::EngineErrorOf;
using mtest::FieldOf;
using mtest::VS;
using TBytes = std::vector<std::uint8_t>;

// The engine error a call raises, with its reason.
struct TRaised {
  TMORVATErrorCode Code = 0;
  std::string Reason;
};
TRaised RaisedBy(const std::function<void()>& Call) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    return {E.ErrorCode(), E.ErrorMessage()};
  }
  return {};
}

// A stream that says it holds Claimed bytes but delivers only Delivered
// zero bytes; it counts what was asked of it.
class TLyingStream : public rtl::TStream {
 public:
  TLyingStream(std::int64_t Claimed, std::int64_t Delivered)
      : FClaimed(Claimed), FDelivered(Delivered) {}
  std::int64_t Read(void* Buffer, std::int64_t Count) override {
    ++Reads;
    const std::int64_t n = std::max<std::int64_t>(0, std::min(Count, FDelivered - FPosition));
    std::memset(Buffer, 0, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t Offset, rtl::TSeekOrigin Origin) override {
    FPosition = Origin == rtl::soBeginning ? Offset : FPosition + Offset;
    return FPosition;
  }
  std::int64_t Size() override { return FClaimed; }
  void SetSize(std::int64_t) override {}
  int Reads = 0;

 private:
  std::int64_t FClaimed;
  std::int64_t FDelivered;
  std::int64_t FPosition = 0;
};

class RecordStreamsTest : public mtest::TableTest {
 protected:
  // Liste: Navn (5 characters), Tal (an integer), Note (a memo); "Ab", 7,
  // "hej" and "Cd" with the others blank. Tom: the same fields, empty.
  void SetUp() override {
    TableTest::SetUp();
    for (const char* name : {"Liste", "Tom"}) {
      MakeTable(name,
                {FieldOf("Navn", dtString, 5), FieldOf("Tal", dtInteger),
                 FieldOf("Note", dtBlob, 0, sbMemo)},
                {}, name == std::string("Liste") ? 2 : 0,
                [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                  Cursor.PutField(1, Record, N == 1 ? "Ab" : "Cd");
                  if (N != 1) return;
                  const std::int32_t tal = 7;
                  Cursor.PutField(2, Record, &tal);
                  Cursor.OpenBlob(3, Record, BlobOpenWrite);
                  Cursor.PutBlob(3, Record, 0, "hej", 3);
                });
    }
  }

  // Liste's stream in mode 0, by hand: signature digest, version, field
  // count, the fields (type, size, decimals, name), then per record each
  // field's not-null byte and value.
  static TBytes Golden() {
    TBytes s;
    const auto le = [&s](auto Value) {
      std::uint8_t bytes[sizeof(Value)];
      StoreLE(bytes, Value);
      s.insert(s.end(), bytes, bytes + sizeof(Value));
    };
    const auto text = [&s](std::string_view Text) { s.insert(s.end(), Text.begin(), Text.end()); };
    const TMD5Digest digest = MD5DigestString(DefaultEngineSignature);
    s.insert(s.end(), digest.Bytes.begin(), digest.Bytes.end());
    le(std::int64_t{45100});
    le(std::uint16_t{3});
    le(std::uint8_t{dtString}), le(std::uint16_t{6}), le(std::uint8_t{0}), le(std::uint8_t{4});
    text("Navn");
    le(std::uint8_t{dtInteger}), le(std::uint16_t{4}), le(std::uint8_t{0}), le(std::uint8_t{3});
    text("Tal");
    le(std::uint8_t{dtBlob}), le(std::uint16_t{8}), le(std::uint8_t{0}), le(std::uint8_t{4});
    text("Note");
    le(std::uint8_t{1}), text(std::string("Ab\0\0\0\0", 6));
    le(std::uint8_t{1}), le(std::int32_t{7});
    le(std::uint8_t{1}), le(std::uint32_t{3}), text("hej");
    le(std::uint8_t{1}), text(std::string("Cd\0\0\0\0", 6));
    le(std::uint8_t{0});
    le(std::uint8_t{0});
    return s;
  }
  static std::vector<std::u16string> Rows(TMORVATTable& Table) {
    std::vector<std::u16string> rows;
    const bool wasActive = Table.Active();
    Table.Open();
    for (Table.First(); !Table.Eof(); Table.Next())
      rows.push_back(Table.FieldByName(u"Navn")->AsString() + u"|" +
                     Table.FieldByName(u"Tal")->AsString() + u"|" +
                     Table.FieldByName(u"Note")->AsString());
    if (!wasActive) Table.Close();
    return rows;
  }
  std::string File(std::string_view Name) const { return Dir() + "/" + std::string(Name); }
  static std::string Read(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void Write(const std::string& Path, std::string_view Text) {
    std::ofstream(Path, std::ios::binary) << Text;
  }
  static std::unique_ptr<rtl::TWideStringList> Names(
      std::initializer_list<const char16_t*> Values) {
    auto list = std::make_unique<rtl::TWideStringList>();
    for (const char16_t* value : Values)
      list->Add(value);
    return list;
  }
};

TEST_F(RecordStreamsTest, SaveReplacesTheStreamWithTheRecordsAndLoadAddsThem) {
  mtest::TTransferTable& liste = NewTable(u"Liste");
  liste.Open();
  rtl::TMemoryStream stream;
  const std::string junk(5000, 'x');
  stream.WriteBuffer(junk.data(), static_cast<std::int64_t>(junk.size()));
  liste.SaveToStream(stream);
  EXPECT_EQ(stream.Bytes(), Golden());
  EXPECT_EQ(liste.State(), dsBrowse);

  // Into an empty copy, closed: a temporary cursor, the database let go of
  // afterwards. Progress only with the event assigned.
  mtest::TTransferTable& tom = NewTable(u"Tom");
  stream.SetPosition(stream.Size());
  tom.LoadFromStream(stream);
  EXPECT_EQ(tom.Database(), nullptr);
  EXPECT_EQ(tom.DBFlags(), 0);
  EXPECT_EQ(Rows(tom), (VS{u"Ab|7|hej", u"Cd||"}));
  std::vector<int> progress;
  tom.FOnLoadFromStreamProgress = [&](TObject* Sender, std::uint16_t Percent) {
    EXPECT_EQ(Sender, &tom);
    progress.push_back(Percent);
  };
  tom.Open();
  tom.LoadFromStream(stream);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_FALSE(tom.Handle()->OnProgress);
  // The open table shows the records added.
  EXPECT_EQ(tom.RecordCount(), 4);

  // A closed table saves through a temporary cursor, too.
  tom.Close();
  rtl::TMemoryStream again;
  liste.Close();
  liste.SaveToStream(again);
  EXPECT_EQ(again.Bytes(), Golden());
  EXPECT_EQ(liste.Database(), nullptr);
}

TEST_F(RecordStreamsTest, StreamsThatLieAboutTheirSizeAreRefused) {
  mtest::TTransferTable& tom = NewTable(u"Tom");
  tom.Open();
  TLyingStream huge(std::int64_t{1} << 31, 0);
  const TRaised tooLong = RaisedBy([&] { tom.LoadFromStream(huge); });
  EXPECT_EQ(tooLong.Code, ErrLoadStream);
  EXPECT_EQ(huge.Reads, 0);
  TLyingStream shortStream(100, 40);
  EXPECT_EQ(RaisedBy([&] { tom.LoadFromStream(shortStream); }).Code, ErrLoadStream);
  EXPECT_EQ(tom.RecordCount(), 0);

  // Damaged content: the cursor's 11312; the record before the damage
  // stays.
  TBytes cut = Golden();
  cut.resize(cut.size() - 4);
  rtl::TMemoryStream damaged;
  damaged.WriteBuffer(cut.data(), static_cast<std::int64_t>(cut.size()));
  const TRaised bad = RaisedBy([&] { tom.LoadFromStream(damaged); });
  EXPECT_EQ(bad.Code, ErrLoadStream);
  EXPECT_FALSE(tom.Handle()->OnProgress);
  tom.Refresh();
  EXPECT_EQ(Rows(tom), (VS{u"Ab|7|hej"}));
}

TEST_F(RecordStreamsTest, ExportAndImportTheChosenColumns) {
  mtest::TTransferTable& liste = NewTable(u"Liste");
  const std::string out = File("liste.txt");
  const std::unique_ptr<rtl::TWideStringList> both = Names({u"Tal", u"Navn"});
  int exportProgress = 0;
  liste.FOnExportProgress = [&](TObject*, std::uint16_t) { ++exportProgress; };
  liste.ExportTable(rtl::WideOf(out), u';', true, both.get(), u"dd-mm-yyyy", u"hh:nn", u',');
  EXPECT_EQ(Read(out), "Tal;Navn\r\n7;\"Ab\"\r\n;\"Cd\"\r\n");
  EXPECT_GT(exportProgress, 0);
  EXPECT_EQ(liste.Database(), nullptr);

  // An unknown name in an import list skips its column; the open table
  // sees the new records.
  mtest::TTransferTable& tom = NewTable(u"Tom");
  tom.Open();
  Write(File("ind.txt"), "1;\"Ef\";x\r\n2;\"Gh\";y\r\n");
  const std::unique_ptr<rtl::TWideStringList> withUnknown = Names({u"Tal", u"Navn", u"Ukendt"});
  tom.ImportTable(rtl::WideOf(File("ind.txt")), u';', false, withUnknown.get(), u"", u"", u',');
  EXPECT_EQ(tom.RecordCount(), 2);
  EXPECT_EQ(Rows(tom), (VS{u"Ef|1|", u"Gh|2|"}));
  // Headers read from the file name the columns; the list is ignored.
  tom.ImportTable(rtl::WideOf(out), u';', true, withUnknown.get(), u"", u"", u',');
  EXPECT_EQ(Rows(tom), (VS{u"Ef|1|", u"Gh|2|", u"Ab|7|", u"Cd||"}));
  EXPECT_FALSE(tom.Handle()->OnProgress);
}

TEST_F(RecordStreamsTest, ErrorsArriveWithTheHooksRemoved) {
  mtest::TTransferTable& liste = NewTable(u"Liste");
  liste.Open();
  int progress = 0;
  liste.FOnExportProgress = [&](TObject*, std::uint16_t) { ++progress; };
  liste.FOnImportProgress = liste.FOnExportProgress;
  const std::string out = File("ud.txt");
  const std::unique_ptr<rtl::TWideStringList> unknown = Names({u"Navn", u"Ukendt"});
  EXPECT_EQ(EngineErrorOf([&] {
              liste.ExportTable(rtl::WideOf(out), u';', true, unknown.get(), u"", u"", u',');
            }),
            ErrInvalidFieldName);
  EXPECT_FALSE(liste.Handle()->OnProgress);
  EXPECT_FALSE(std::filesystem::exists(out));

  // More names than columns a file can take: refused before any file is
  // touched.
  rtl::TWideStringList many;
  for (int i = 0; i < 1025; ++i)
    many.Add(u"Navn");
  const TRaised exportMany =
      RaisedBy([&] { liste.ExportTable(rtl::WideOf(out), u';', true, &many, u"", u"", u','); });
  EXPECT_EQ(exportMany.Code, ErrExport);
  EXPECT_EQ(exportMany.Reason, "Invalid number of fields");
  EXPECT_FALSE(std::filesystem::exists(out));
  const TRaised importMany = RaisedBy([&] {
    liste.ImportTable(rtl::WideOf(File("mangler.txt")), u';', false, &many, u"", u"", u',');
  });
  EXPECT_EQ(importMany.Code, ErrImport);
  EXPECT_EQ(importMany.Reason, "Invalid number of fields");

  // The cursor's own refusals: a delimiter an import could never read, a
  // line with more columns than fields.
  const std::unique_ptr<rtl::TWideStringList> two = Names({u"Navn", u"Tal"});
  Write(File("lang.txt"), "\"Ij\";1;2;3\r\n");
  EXPECT_EQ(EngineErrorOf([&] {
              liste.ImportTable(rtl::WideOf(File("lang.txt")), u'"', false, two.get(), u"", u"",
                                u',');
            }),
            ErrImport);
  EXPECT_EQ(EngineErrorOf([&] {
              liste.ImportTable(rtl::WideOf(File("lang.txt")), u';', false, two.get(), u"", u"",
                                u',');
            }),
            ErrImport);
  EXPECT_FALSE(liste.Handle()->OnProgress);
  EXPECT_EQ(liste.RecordCount(), 2);
}

// The query works on its result cursor: export of a SELECT, and the same
// stream as the table's.
TEST_F(RecordStreamsTest, TheQueryWorksOnItsResult) {
  TMORVATQuery query(nullptr);
  query.SetDatabaseName(u"Data");
  query.SQL().SetText(u"SELECT * FROM Liste");
  rtl::TMemoryStream stream;
  EXPECT_FALSE(mtest::DatabaseErrorOf([&] { query.SaveToStream(stream); }).empty());  // closed
  query.Open();
  query.SaveToStream(stream);
  EXPECT_EQ(stream.Bytes(), Golden());
  const std::string out = File("svar.txt");
  query.ExportTable(rtl::WideOf(out), u',', false, nullptr, u"", u"", u'.');
  EXPECT_EQ(Read(out), "\"Ab\",7,\r\n\"Cd\",,\r\n");
}

}  // namespace
}  // namespace morvat
