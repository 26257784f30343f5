// Record streams: the bytes of each mode against streams written by hand,
// loading by name with conversions, the bounds of a damaged or cut stream,
// the state a load leaves behind, and the changes of a mode-2 stream with
// the cache-error handler's answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/cursor/cursor.h"
#include "engine/cursor/cursor_test_posts.h"
#include "engine/cursor/cursor_test_slots.h"
#include "engine/cursor/record_stream.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/shared_file.h"
#include "platform/rtl/exceptions.h"
#include "testing/child_process.h"

namespace morvat {
namespace {

using mtest::ErrorOf;
using mtest::FieldDef;
using mtest::Index;
using TBytes = std::vector<std::uint8_t>;

// A stream written by hand, item by item, little-endian.
struct TStream {
  TBytes Bytes;

  template <class T>
  TStream& LE(T Value) {
    std::uint8_t bytes[sizeof(T)];
    StoreLE<T>(bytes, Value);
    Bytes.insert(Bytes.end(), bytes, bytes + sizeof(T));
    return *this;
  }
  TStream& U8(std::uint8_t Value) { return LE(Value); }
  TStream& U16(std::uint16_t Value) { return LE(Value); }
  TStream& U32(std::uint32_t Value) { return LE(Value); }
  TStream& Raw(std::initializer_list<std::uint8_t> Values) {
    Bytes.insert(Bytes.end(), Values);
    return *this;
  }
  TStream& Raw(const TBytes& Values) {
    Bytes.insert(Bytes.end(), Values.begin(), Values.end());
    return *this;
  }
  // Text in a field of Size bytes, zeros after it.
  TStream& Text(std::string_view Value, std::size_t Size) {
    TBytes bytes(Size, 0);
    std::memcpy(bytes.data(), Value.data(), Value.size());
    return Raw(bytes);
  }
  TStream& Digest(std::string_view Signature) { return Raw(Bytes16(MD5DigestString(Signature))); }
  // Signature, version and field count.
  TStream& Head(std::int64_t Version, std::uint16_t FieldCount,
                std::string_view Signature = DefaultEngineSignature) {
    Digest(Signature);
    LE<std::int64_t>(Version);
    return U16(FieldCount);
  }
  TStream& Field(TMORVATDataType Type, std::uint16_t Size, std::string_view Name,
                 std::uint8_t Decimals = 0, bool NarrowSize = false) {
    U8(Type);
    if (NarrowSize)
      U8(static_cast<std::uint8_t>(Size));
    else
      U16(Size);
    U8(Decimals).U8(static_cast<std::uint8_t>(Name.size()));
    Bytes.insert(Bytes.end(), Name.begin(), Name.end());
    return *this;
  }
  TStream& Header(std::uint32_t Number, std::uint32_t ID, const TBytes& Hash,
                  std::uint8_t Status = 0) {
    U32(Number).U32(ID);
    Raw(Hash);
    return U8(Status);
  }
  static TBytes Bytes16(const TMD5Digest& Digest) {
    return TBytes(Digest.Bytes.begin(), Digest.Bytes.end());
  }
  std::size_t Size() const { return Bytes.size(); }
};

TMORVATErrorCode LoadError(TMORVATCursor& Cursor, const TBytes& Stream, std::uint8_t Mode,
                           std::string* Reason = nullptr, std::string* Field = nullptr) {
  try {
    Cursor.LoadFromStream(Stream, Mode, false, false);
    return 0;
  } catch (const EMORVATEngineError& E) {
    if (Reason != nullptr) *Reason = E.ErrorMessage();
    if (Field != nullptr) *Field = E.ErrorFieldName();
    return E.ErrorCode();
  }
}

TBytes Save(TMORVATCursor& Cursor, std::uint8_t Mode) {
  TBytes stream;
  Cursor.SaveToStream(stream, Mode, false);
  return stream;
}

class RecordStreamTest : public mtest::PostTest {
 protected:
  // One field of each type the stream holds.
  void MakeAlle(std::string_view Name) {
    TMORVATFieldDefinition penge = FieldDef("Penge", dtBCD);
    penge.Decimals = 2;
    MakeFieldTable(
        Name, {FieldDef("Navn", dtString, 5), FieldDef("Dato", dtDate),
               FieldDef("Note", dtBlob, 0, sbMemo), FieldDef("Flag", dtBoolean),
               FieldDef("Lille", dtSmallInt), FieldDef("Tal", dtInteger),
               FieldDef("Komma", dtFloat), penge, FieldDef("Data", dtBytes, 3),
               FieldDef("Tid", dtTime), FieldDef("Stempel", dtTimestamp), FieldDef("Ord", dtWord),
               FieldDef("Var", dtVarBytes, 4), FieldDef("Stor", dtLargeInt)});
  }
  static void AlleFields(TStream& S) {
    S.Field(dtString, 6, "Navn")
        .Field(dtDate, 4, "Dato")
        .Field(dtBlob, 8, "Note")
        .Field(dtBoolean, 2, "Flag")
        .Field(dtSmallInt, 2, "Lille")
        .Field(dtInteger, 4, "Tal")
        .Field(dtFloat, 8, "Komma")
        .Field(dtBCD, 34, "Penge", 2)
        .Field(dtBytes, 3, "Data")
        .Field(dtTime, 4, "Tid")
        .Field(dtTimestamp, 8, "Stempel")
        .Field(dtWord, 2, "Ord")
        .Field(dtVarBytes, 4, "Var")
        .Field(dtLargeInt, 8, "Stor");
  }
  // The values of the two records of Alle, as a stream holds them.
  static void AlleRecord1(TStream& S) {
    S.U8(1).Text("Ab", 6);
    S.U8(1).U32(738000);
    S.U8(1).U32(3).Raw({'h', 'e', 'j'});
    S.U8(1).U16(1);
    S.U8(1).U16(0xFFFE);
    S.U8(1).U32(45100);
    S.U8(1).Raw({0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
    S.U8(0);
    S.U8(1).Raw({1, 2, 3});
    S.U8(1).U32(3600000);
    S.U8(1).Raw({0, 0, 0, 0, 0, 0, 0, 0x40});
    S.U8(1).U16(65535);
    S.U8(0);
    S.U8(1).Raw({0, 0, 0, 0, 0, 1, 0, 0});
  }
  static void AlleRecord2(TStream& S) {
    S.U8(1).Text("Cd", 6);
    for (int i = 0; i < 4; ++i)
      S.U8(0);
    S.U8(1).U32(7);
    for (int i = 0; i < 8; ++i)
      S.U8(0);
  }
  // Stores the two records of Alle through the cursor.
  static void FillAlle(TMORVATCursor& C) {
    TBytes r = mtest::NewRecord(C);
    C.PutField(1, r.data(), "Ab");
    const std::int32_t dato = 738000, tal = 45100, tid = 3600000;
    const std::int16_t flag = 1, lille = -2;
    const double komma = 1.5, stempel = 2.0;
    const std::uint16_t ord = 65535;
    const std::int64_t stor = std::int64_t{1} << 40;
    const std::uint8_t data[3] = {1, 2, 3};
    C.PutField(2, r.data(), &dato);
    C.OpenBlob(3, r.data(), BlobOpenWrite);
    C.PutBlob(3, r.data(), 0, "hej", 3);
    C.PutField(4, r.data(), &flag);
    C.PutField(5, r.data(), &lille);
    C.PutField(6, r.data(), &tal);
    C.PutField(7, r.data(), &komma);
    C.PutField(9, r.data(), data);
    C.PutField(10, r.data(), &tid);
    C.PutField(11, r.data(), &stempel);
    C.PutField(12, r.data(), &ord);
    C.PutField(14, r.data(), &stor);
    C.AppendRecord(r.data(), true, true, false, false, false);
    TBytes s = mtest::NewRecord(C);
    const std::int32_t syv = 7;
    C.PutField(1, s.data(), "Cd");
    C.PutField(6, s.data(), &syv);
    C.AppendRecord(s.data(), true, true, false, false, false);
  }
  // The record in a slot, as stored.
  static TBytes SlotRecord(TMORVATCursor& C, std::int32_t Slot) {
    TBytes record(static_cast<std::size_t>(C.RecordSize()));
    C.RunOperation([&] { C.ReadRecordIntoBuffer(Slot, record.data()); });
    return record;
  }
  static TBytes HashOf(const TBytes& Record) {
    return TStream::Bytes16(GetRecordHash(Record.data()));
  }
  // The stream of Alle's two records by hand, in mode 0 or, with the
  // hashes given, mode 1.
  static TStream AlleStream(const TBytes* Hash1 = nullptr, const TBytes* Hash2 = nullptr) {
    TStream s;
    s.Head(45100, 14);
    AlleFields(s);
    if (Hash1 != nullptr) s.Header(1, 1, *Hash1);
    AlleRecord1(s);
    if (Hash2 != nullptr) s.Header(2, 2, *Hash2);
    AlleRecord2(s);
    return s;
  }
  // Deletes every record the cursor shows.
  static void EmptyOut(TMORVATCursor& C) {
    TBytes r = mtest::NewRecord(C);
    for (;;) {
      C.SetToBegin();
      if (C.GetNextRecord(r.data()) != 0) break;
      C.DeleteRecord(r.data(), true);
    }
  }
  static std::string Text(TMORVATCursor& C, std::int32_t Field, const TBytes& Record) {
    return TextField(C, Field, Record.data());
  }
};

// ---------------------------------------------------------------------------
// The bytes of modes 0 and 1

TEST_F(RecordStreamTest, SavedBytesOfModes0And1) {
  MakeAlle("Alle");
  TMORVATCursor& c = Open("Alle");
  FillAlle(c);
  EXPECT_EQ(Save(c, StreamModeRecords), AlleStream().Bytes);
  const TBytes hash1 = HashOf(SlotRecord(c, 1)), hash2 = HashOf(SlotRecord(c, 2));
  EXPECT_EQ(Save(c, StreamModeRecordsWithHeaders), AlleStream(&hash1, &hash2).Bytes);
}

// Streams of the two sizes around the staging buffer: 32 bytes of head and
// 178 entries of 368 bytes are 65,536 bytes; a name one longer makes 65,537.
TEST_F(RecordStreamTest, StreamsAroundTheStagingBuffer) {
  for (const std::string_view name : {"T", "TU"}) {
    SCOPED_TRACE(name);
    const std::string table = std::string("S") + std::string(name);
    MakeFieldTable(table, {FieldDef(name, dtString, 366)});
    TMORVATCursor& c = Open(table);
    TStream expected;
    expected.Head(45100, 1).Field(dtString, 367, name);
    for (int i = 0; i < 178; ++i) {
      const std::string value = "v" + std::to_string(i);
      TBytes r = mtest::NewRecord(c);
      c.PutField(1, r.data(), value.c_str());
      c.AppendRecord(r.data(), false, true, false, false, false);
      expected.U8(1).Text(value, 367);
    }
    ASSERT_EQ(expected.Size(), 65535 + name.size());
    c.ForceRefresh();
    c.SetIndexPos(PhysicalOrderIndexPos);
    const TBytes saved = Save(c, StreamModeRecords);
    EXPECT_EQ(saved, expected.Bytes);
    MakeFieldTable(table + "K", {FieldDef(name, dtString, 366)});
    TMORVATCursor& k = Open(table + "K");
    k.LoadFromStream(saved, StreamModeRecords, false, false);
    EXPECT_EQ(k.TotalRecordCount(), 178);
  }
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(RecordStreamTest, HandMadeStreamsLoadInModes0And1) {
  MakeAlle("Alle");
  TMORVATCursor& c = Open("Alle");
  const TBytes hash1(16, 0x11), hash2(16, 0x22);
  c.LoadFromStream(AlleStream(&hash1, &hash2).Bytes, StreamModeRecordsWithHeaders, false, false);
  ASSERT_EQ(c.TotalRecordCount(), 2);
  const TBytes first = SlotRecord(c, 1);
  EXPECT_EQ(GetRecordID(first.data()), 1);
  EXPECT_EQ(HashOf(first), hash1);
  EXPECT_EQ(HashOf(SlotRecord(c, 2)), hash2);
  // Read back, the records give the same stream.
  c.ForceRefresh();
  EXPECT_EQ(Save(c, StreamModeRecords), AlleStream().Bytes);

  // Mode 0 gives new record IDs and computed hashes.
  c.LoadFromStream(AlleStream().Bytes, StreamModeRecords, false, false);
  ASSERT_EQ(c.TotalRecordCount(), 4);
  const TBytes third = SlotRecord(c, 3);
  EXPECT_EQ(GetRecordID(third.data()), 3);
  EXPECT_EQ(HashOf(third), TStream::Bytes16(c.CalcRecordHash(third.data())));
}

// Both the current signature's digest and the default one's are accepted.
TEST_F(RecordStreamTest, SignatureDigests) {
  Engine().SetSignature("Anden");
  MakeKunder();
  TMORVATCursor& c = Open("Kunder");
  struct TCase {
    std::string_view Signature;
    TMORVATErrorCode Error;
  } const cases[] = {{DefaultEngineSignature, 0}, {"Anden", 0}, {"Tredje", ErrLoadStream}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Signature);
    TStream s;
    s.Head(45100, 1, test.Signature).Field(dtInteger, 4, "Nummer");
    std::string reason;
    EXPECT_EQ(LoadError(c, s.Bytes, StreamModeRecords, &reason), test.Error);
    if (test.Error != 0) {
      EXPECT_EQ(reason, "Invalid signature in stream data");
    }
  }
  // The writer puts the current signature's digest.
  const TBytes saved = Save(c, StreamModeRecords);
  EXPECT_EQ(TBytes(saved.begin(), saved.begin() + 16), TStream::Bytes16(MD5DigestString("Anden")));
}

// Version 40100 has one-byte sizes and no hashes, version 41700 no hashes:
// mode 1 computes each record's hash from its values.
TEST_F(RecordStreamTest, StreamsOfOlderWriters) {
  MakeKunder();
  TMORVATCursor& c = Open("Kunder");
  for (const std::int64_t version : {40100, 41700}) {
    SCOPED_TRACE(version);
    TStream s;
    s.Head(version, 2)
        .Field(dtInteger, 4, "Nummer", 0, version < 40200)
        .Field(dtString, 11, "Navn", 0, version < 40200);
    const auto nummer = static_cast<std::uint32_t>(version);
    s.U32(9).U32(nummer).U8(0);
    const std::string navn = "G" + std::to_string(version);
    s.U8(1).U32(nummer).U8(1).Text(navn, 11);
    c.LoadFromStream(s.Bytes, StreamModeRecordsWithHeaders, false, false);
    ASSERT_TRUE(Goto(c, static_cast<std::int32_t>(nummer)));
    const TBytes stored = SlotRecord(c, c.CurRecordNumber());
    EXPECT_EQ(GetRecordID(stored.data()), static_cast<std::int32_t>(nummer));
    EXPECT_EQ(Text(c, 2, stored), navn);
    EXPECT_EQ(HashOf(stored), TStream::Bytes16(c.CalcRecordHash(stored.data())));
  }
}

// Fields are matched by name without regard to case, in any order, and
// converted; a value that does not convert names its field.
TEST_F(RecordStreamTest, FieldsMatchByNameAndConvert) {
  MakeKunder();
  TMORVATCursor& c = Open("Kunder");
  TStream s;
  s.Head(45100, 2).Field(dtInteger, 4, "NAVN").Field(dtSmallInt, 2, "nummer");
  s.U8(1).U32(42).U8(1).U16(5);
  c.LoadFromStream(s.Bytes, StreamModeRecords, false, false);
  ASSERT_TRUE(Goto(c, 5));
  EXPECT_EQ(TextField(c, 2, c.CurrentRecordBuffer()), "42");

  TStream bad;
  bad.Head(45100, 2).Field(dtInteger, 4, "Nummer").Field(dtString, 4, "beloeb");
  bad.U8(1).U32(6).U8(1).Text("abc", 4);
  std::string reason, field;
  EXPECT_EQ(LoadError(c, bad.Bytes, StreamModeRecords, &reason, &field), ErrLoadStream);
  EXPECT_EQ(reason, "Invalid data value in stream data");
  EXPECT_EQ(field, "beloeb");

  TStream unknown;
  unknown.Head(45100, 1).Field(dtInteger, 4, "Ukendt");
  EXPECT_EQ(LoadError(c, unknown.Bytes, StreamModeRecords), ErrInvalidFieldName);
  EXPECT_EQ(c.TotalRecordCount(), 1);
}

// A number beyond the range of the field it loads into does not convert, as
// a text that is no number does: its low bits are not stored, the load
// ends there, and the records before it stay.
TEST_F(RecordStreamTest, ANumberBeyondItsFieldsRangeIsNotStored) {
  struct TCase {
    const char* Name;
    TMORVATDataType Type;
    std::uint16_t Size;
    std::function<void(TStream&)> Put;
  } const cases[] = {
      {"largeint 2^31", dtLargeInt, 8, [](TStream& S) { S.LE<std::int64_t>(2147483648LL); }},
      {"largeint below", dtLargeInt, 8, [](TStream& S) { S.LE<std::int64_t>(-2147483649LL); }},
      {"float 1e10", dtFloat, 8, [](TStream& S) { S.LE<double>(1e10); }},
      {"BCD 3e9", dtBCD, 34,
       [](TStream& S) {
         TBytes bcd(34);
         CurrencyToBcd(0, bcd.data(), 3'000'000'000LL * 10'000);
         S.Raw(bcd);
       }},
  };
  int table = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string name = "K" + std::to_string(++table);
    MakeKunder(name);
    TMORVATCursor& cursor = Open(name);
    TStream s;
    s.Head(45100, 3)
        .Field(dtInteger, 4, "Nummer")
        .Field(dtString, 10, "Navn")
        .Field(c.Type, c.Size, "Beloeb");
    // In range: the edges of an integer, and a fraction cut off.
    s.U8(1).U32(7).U8(1).Text("Syv", 10).U8(1);
    if (c.Type == dtLargeInt) s.LE<std::int64_t>(2147483647);
    if (c.Type == dtFloat) s.LE<double>(-2147483648.75);
    if (c.Type == dtBCD) {
      TBytes bcd(34);
      CurrencyToBcd(0, bcd.data(), -2147483648LL * 10'000);
      s.Raw(bcd);
    }
    s.U8(1).U32(8).U8(1).Text("Otte", 10).U8(1);
    c.Put(s);
    std::string reason, field;
    EXPECT_EQ(LoadError(cursor, s.Bytes, StreamModeRecords, &reason, &field), ErrLoadStream);
    EXPECT_EQ(reason, "Invalid data value in stream data");
    EXPECT_EQ(field, "Beloeb");
    EXPECT_EQ(cursor.TotalRecordCount(), 1);
    ASSERT_TRUE(Goto(cursor, 7));
    EXPECT_EQ(IntField(cursor, 3, cursor.CurrentRecordBuffer()),
              c.Type == dtLargeInt ? 2147483647 : -2147483648);
    delete &cursor;
  }
}

TEST_F(RecordStreamTest, AnEmptyBufferLoadsNothingAndReports100) {
  MakeKunder();
  TMORVATCursor& c = Open("Kunder");
  std::vector<int> sent;
  c.OnProgress = [&](std::uint8_t Percent) { sent.push_back(Percent); };
  c.LoadFromStream({}, StreamModeRecords, true, false);
  EXPECT_EQ(sent, std::vector<int>{100});
  EXPECT_EQ(c.TotalRecordCount(), 0);
}

// ---------------------------------------------------------------------------
// Damaged and cut streams

// Every prefix of the streams: a cut between entries loads the entries
// before it; any other cut is 11312 with the entries before it loaded.
TEST_F(RecordStreamTest, EveryPrefixOfTheStreams) {
  MakeAlle("Alle");
  TMORVATCursor& c = Open("Alle");
  const TBytes hash(16, 0x33);
  for (const bool headers : {false, true}) {
    SCOPED_TRACE(headers);
    TStream head;
    head.Head(45100, 14);
    AlleFields(head);
    TStream one = head;
    if (headers) one.Header(1, 1, hash);
    AlleRecord1(one);
    const TStream full = headers ? AlleStream(&hash, &hash) : AlleStream();
    const std::uint8_t mode = headers ? StreamModeRecordsWithHeaders : StreamModeRecords;
    for (std::size_t cut = 1; cut <= full.Size(); ++cut) {
      SCOPED_TRACE(cut);
      const TBytes prefix(full.Bytes.begin(),
                          full.Bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      const bool between = cut == head.Size() || cut == one.Size() || cut == full.Size();
      std::string reason;
      EXPECT_EQ(LoadError(c, prefix, mode, &reason), between ? 0 : ErrLoadStream);
      // A record header is 25 bytes: a cut inside one says so.
      const auto in_header = [&](std::size_t Start) {
        return headers && cut > Start && cut < Start + 25;
      };
      if (in_header(head.Size()) || in_header(one.Size())) {
        EXPECT_EQ(reason, "Invalid record header in stream data");
      }
      const std::int32_t loaded = cut >= full.Size() ? 2 : cut >= one.Size() ? 1 : 0;
      EXPECT_EQ(c.TotalRecordCount(), loaded);
      c.ForceRefresh();
      EmptyOut(c);
    }
  }
}

// The reasons of the bounds: each item is checked before it is used.
TEST_F(RecordStreamTest, BoundsOfTheFormat) {
  MakeAlle("Alle");
  TMORVATCursor& c = Open("Alle");
  const auto one_field = [](TMORVATDataType Type, std::uint16_t Size, std::string_view Name) {
    TStream s;
    s.Head(45100, 1).Field(Type, Size, Name);
    return s;
  };
  struct TCase {
    const char* Name;
    TStream Stream;
    std::string_view Reason;
  };
  std::vector<TCase> cases;
  {
    TStream s;
    s.Head(45100, 0).U8(1);
    cases.push_back({"no fields with bytes left", s, "Invalid field count in stream data"});
  }
  {
    TStream s;
    s.Head(45100, 1025);
    cases.push_back({"too many fields", s, "Invalid field count in stream data"});
  }
  {
    TStream s;
    s.Digest(DefaultEngineSignature).Raw({0, 0, 0, 0, 0, 0, 0});
    cases.push_back({"short version", s, "Invalid engine version number in stream data"});
  }
  cases.push_back({"integer of 5 bytes", one_field(dtInteger, 5, "Tal"),
                   "Invalid field definitions in stream data"});
  cases.push_back({"BLOB of 4 bytes", one_field(dtBlob, 4, "Note"),
                   "Invalid field definitions in stream data"});
  cases.push_back({"string of 514 bytes", one_field(dtString, 514, "Navn"),
                   "Invalid field definitions in stream data"});
  cases.push_back({"string of no bytes", one_field(dtString, 0, "Navn"),
                   "Invalid field definitions in stream data"});
  cases.push_back(
      {"unknown type", one_field(13, 4, "Tal"), "Invalid field definitions in stream data"});
  {
    TStream s;
    s.Head(45100, 1).U8(dtInteger).U16(4).U8(0).U8(9).Raw({'T', 'a', 'l'});
    cases.push_back({"name past the end", s, "Invalid field definitions in stream data"});
  }
  cases.push_back({"not-null byte 2", one_field(dtInteger, 4, "Tal").U8(2).U32(1),
                   "Invalid NULL byte in stream data"});
  cases.push_back({"BLOB size cut", one_field(dtBlob, 8, "Note").U8(1).Raw({1, 0, 0}),
                   "Invalid BLOB field size in stream data"});
  cases.push_back({"BLOB longer than the stream",
                   one_field(dtBlob, 8, "Note").U8(1).U32(0xFFFFFFFF).Raw({1}),
                   "Invalid BLOB data value in stream data"});
  cases.push_back({"BLOB into an integer", one_field(dtBlob, 8, "Tal").U8(1).U32(4).U32(7),
                   "Invalid data value in stream data"});
  cases.push_back({"integer into a BLOB", one_field(dtInteger, 4, "Note").U8(1).U32(7),
                   "Invalid data value in stream data"});
  cases.push_back({"value cut", one_field(dtInteger, 4, "Tal").U8(1).Raw({1, 2}),
                   "Invalid data value in stream data"});
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    std::string reason;
    EXPECT_EQ(LoadError(c, test.Stream.Bytes, StreamModeRecords, &reason), ErrLoadStream);
    EXPECT_EQ(reason, test.Reason);
  }
  EXPECT_EQ(c.TotalRecordCount(), 0);
  // A string of 513 bytes, as older writers gave, loads and is cut.
  TStream wide = one_field(dtString, 513, "Navn");
  wide.U8(1).Text("Lang tekst", 513);
  c.LoadFromStream(wide.Bytes, StreamModeRecords, false, false);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(nullptr), 0);
  EXPECT_EQ(TextField(c, 1, c.CurrentRecordBuffer()), "Lang");
}

// Random byte changes of a stream load or raise an engine error in each
// mode; nothing is read outside the buffer (the sanitizers watch).
TEST_F(RecordStreamTest, DamagedStreamsLoadOrRaise) {
  MakeAlle("Alle");
  TMORVATCursor& c = Open("Alle");
  const TBytes hash(16, 0x44);
  const TBytes golden = AlleStream(&hash, &hash).Bytes;
  std::mt19937 random(30);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    TBytes damaged = golden;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i)
      damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    // Mode 2 changes the records a mode-1 load of the stream stored.
    const auto mode = static_cast<std::uint8_t>(round % 3);
    if (mode == StreamModeChanges)
      c.LoadFromStream(golden, StreamModeRecordsWithHeaders, false, false);
    try {
      c.LoadFromStream(damaged, mode, false, false);
    } catch (const EMORVATEngineError&) {
    }
    c.ForceRefresh();
    EmptyOut(c);
    ASSERT_EQ(c.TotalRecordCount(), 0);
  }
}

// ---------------------------------------------------------------------------
// What each mode keeps, and what a load leaves behind

class RecordStreamModeTest : public RecordStreamTest {
 protected:
  void SetUp() override {
    RecordStreamTest::SetUp();
    MakeKunder();
    TMORVATCursor& c = Open("Kunder");
    Insert(c, 1, "Alfa", 10);
    Insert(c, 2, "Bravo", 20);
    Insert(c, 3, "Cesar", 30);
    delete &c;
  }
  // The Nummer fields of the table's slots in order.
  std::vector<std::int32_t> Numbers(std::string_view Table) {
    TMORVATCursor& c = Open(Table);
    std::vector<std::int32_t> numbers;
    for (std::int32_t slot = 1; slot <= c.PhysicalRecordsUsed(); ++slot)
      numbers.push_back(IntField(c, 1, SlotRecord(c, slot).data()));
    delete &c;
    return numbers;
  }
  // A range on the Beloeb index from one amount to another.
  static void SetAmountRange(TMORVATCursor& C, std::int32_t From, std::int32_t To) {
    C.SetIndexName("Beloeb");
    TBytes from = Row(C, 0, "", From), to = Row(C, 0, "", To);
    TBytes key(C.KeySize());
    C.RunOperation([&] {
      C.GetKeyValues(from.data(), key.data());
      C.Tree().SetBeginKey(key.data());
      C.GetKeyValues(to.data(), key.data());
      C.Tree().SetEndKey(key.data());
      C.Tree().SetRangeInEffect(true);
      C.RefreshRangeAndFilters();
      C.SetToBegin();
    });
  }
};

TEST_F(RecordStreamModeTest, Mode0GivesNewValuesMode1KeepsIDsAndHashes) {
  TMORVATCursor& source = Open("Kunder");
  MakeKunder("Ny");
  MakeKunder("Kopi");
  TMORVATCursor& ny = Open("Ny");
  Insert(ny, 100, "Zulu", 0);
  ny.LoadFromStream(Save(source, StreamModeRecords), StreamModeRecords, false, false);
  for (std::int32_t slot = 2; slot <= 4; ++slot) {
    const TBytes r = SlotRecord(ny, slot);
    EXPECT_EQ(GetRecordID(r.data()), slot);
    EXPECT_EQ(IntField(ny, 4, r.data()), slot);
    EXPECT_EQ(HashOf(r), TStream::Bytes16(ny.CalcRecordHash(r.data())));
  }

  TMORVATCursor& kopi = Open("Kopi");
  kopi.LoadFromStream(Save(source, StreamModeRecordsWithHeaders), StreamModeRecordsWithHeaders,
                      false, false);
  for (std::int32_t slot = 1; slot <= 3; ++slot) {
    const TBytes mine = SlotRecord(kopi, slot), theirs = SlotRecord(source, slot);
    EXPECT_EQ(GetRecordID(mine.data()), GetRecordID(theirs.data()));
    EXPECT_EQ(HashOf(mine), HashOf(theirs));
    EXPECT_EQ(IntField(kopi, 4, mine.data()), IntField(source, 4, theirs.data()));
  }
  EXPECT_FALSE(kopi.SuppressRecordIDs());
  Insert(kopi, 4, "Delta", 40);
  EXPECT_EQ(GetRecordID(SlotRecord(kopi, 4).data()), 4);
}

// Modes 0 and 1 follow the cursor's index, range and filters.
TEST_F(RecordStreamModeTest, SaveFollowsIndexRangeAndFilters) {
  TMORVATCursor& c = Open("Kunder");
  Insert(c, 4, "Aage", 25);
  MakeKunder("Navne");
  MakeKunder("Range");
  MakeKunder("Filter");
  c.SetIndexName("Navne");
  Open("Navne").LoadFromStream(Save(c, StreamModeRecords), StreamModeRecords, false, false);
  EXPECT_EQ(Numbers("Navne"), (std::vector<std::int32_t>{4, 1, 2, 3}));
  SetAmountRange(c, 15, 27);
  Open("Range").LoadFromStream(Save(c, StreamModeRecordsWithHeaders), StreamModeRecordsWithHeaders,
                               false, false);
  EXPECT_EQ(Numbers("Range"), (std::vector<std::int32_t>{2, 4}));
  EXPECT_TRUE(c.RangeInEffect());
  c.SetIndexPos(PrimaryIndexPos);
  c.ActivateFilter(c.AddFilter("Beloeb > 20"));
  Open("Filter").LoadFromStream(Save(c, StreamModeRecords), StreamModeRecords, false, false);
  EXPECT_EQ(Numbers("Filter"), (std::vector<std::int32_t>{3, 4}));
}

// Failed loads of modes 1 and 2 leave the kept-ID state, the order and the
// range as they were.
TEST_F(RecordStreamModeTest, StateComesBackAfterFailedLoads) {
  TMORVATCursor& c = Open("Kunder");
  const TBytes again = Save(c, StreamModeRecordsWithHeaders);
  EXPECT_EQ(LoadError(c, again, StreamModeRecordsWithHeaders), ErrDuplicateKey);
  EXPECT_FALSE(c.SuppressRecordIDs());
  Insert(c, 4, "Delta", 40);
  EXPECT_EQ(GetRecordID(SlotRecord(c, 4).data()), 4);

  SetAmountRange(c, 15, 35);
  ASSERT_EQ(c.RecordCount(), 2);
  TStream past;
  past.Head(45100, 1).Field(dtInteger, 4, "Beloeb");
  past.Header(50, 50, TBytes(16, 0), 3).U8(1).U32(1);
  EXPECT_EQ(LoadError(c, past.Bytes, StreamModeChanges), ErrRecordChanged);
  EXPECT_EQ(c.IndexName(), "Beloeb");
  EXPECT_TRUE(c.RangeInEffect());
  EXPECT_EQ(c.RecordCount(), 2);
}

// ---------------------------------------------------------------------------
// Mode 2: the changes of a cached-updates table and their application

// A change of Kunder's records by hand: Nummer, Navn and Beloeb (Loebenr
// left out, as a copy without it would), with the slot's record ID and hash
// as they are stored now (ID 0 and no hash for a slot that holds none).
struct TChange {
  std::int32_t Slot;
  std::uint8_t Status;
  std::int32_t Nummer;
  std::string Navn;
  std::int32_t Beloeb;
};

class CachedChangesTest : public RecordStreamModeTest {
 protected:
  // The head of a stream of all of Kunder's fields.
  static TStream KunderHead() {
    TStream s;
    s.Head(45100, 4)
        .Field(dtInteger, 4, "Nummer")
        .Field(dtString, 11, "Navn")
        .Field(dtInteger, 4, "Beloeb")
        .Field(dtInteger, 4, "Loebenr");
    return s;
  }
  TBytes Changes(TMORVATCursor& C, const std::vector<TChange>& List) {
    TStream s;
    s.Head(45100, 3)
        .Field(dtInteger, 4, "Nummer")
        .Field(dtString, 11, "Navn")
        .Field(dtInteger, 4, "Beloeb");
    for (const TChange& change : List) {
      std::int32_t id = 0;
      TBytes hash(16, 0);
      if (change.Slot >= 1 && change.Slot <= C.PhysicalRecordsUsed()) {
        const TBytes stored = SlotRecord(C, change.Slot);
        id = GetRecordID(stored.data());
        hash = HashOf(stored);
      }
      s.Header(static_cast<std::uint32_t>(change.Slot), static_cast<std::uint32_t>(id), hash,
               change.Status);
      s.U8(1).U32(static_cast<std::uint32_t>(change.Nummer)).U8(1).Text(change.Navn, 11);
      s.U8(1).U32(static_cast<std::uint32_t>(change.Beloeb));
    }
    return s.Bytes;
  }
  // The amounts of the table's live slots, -1 for a deleted one.
  std::vector<std::int32_t> Amounts(TMORVATCursor& C) {
    std::vector<std::int32_t> amounts;
    for (std::int32_t slot = 1; slot <= C.PhysicalRecordsUsed(); ++slot) {
      const TBytes r = SlotRecord(C, slot);
      amounts.push_back(
          GetRecordStatus(r.data()) == RecordStatusDeleted ? -1 : IntField(C, 3, r.data()));
    }
    return amounts;
  }
  // Another process changes the record with that Nummer (Amount >= 0) or
  // deletes it and stores a new record, which takes its slot.
  void OtherProcess(std::int32_t Nummer, std::int32_t Amount) {
    const std::string directory = Dir();
    mtest::ChildProcess child([&](mtest::ChildProcess&) {
      TMORVATSessionManager session(GetEngineManager());
      TMORVATDatabaseManager* database = session.OpenDatabase("Data", directory, false, false);
      auto* theirs = new TMORVATCursor(*database);
      theirs->SetTableName("Kunder");
      theirs->OpenCursor();
      if (Amount >= 0) {
        Update(*theirs, Nummer, "Endret", Amount);
      } else {
        Delete(*theirs, Nummer);
        Insert(*theirs, 9, "Ny", 90);
      }
      return 0;
    });
    ASSERT_EQ(child.Join(), 0);
  }

  struct TCall {
    std::int32_t RecordNumber;
    std::uint8_t Operation;
    bool Retrying;
    TMORVATErrorCode Error;
    std::int32_t OldAmount;
  };
  // A handler that notes each call and answers from the list (the last
  // answer repeated).
  void Answer(TMORVATCursor& C, std::vector<std::uint8_t> Responses) {
    C.OnCacheError = [this, Responses](
                         TMORVATCursor& Cursor, std::int32_t RecordNumber, std::uint16_t RecordSize,
                         std::uint8_t*, std::uint8_t* OldRecordBuffer, const std::exception& E,
                         std::uint8_t Operation, bool Retrying, std::uint8_t& Response) {
      EXPECT_EQ(RecordSize, Cursor.RecordSize());
      const auto* error = dynamic_cast<const EMORVATEngineError*>(&E);
      Calls.push_back({RecordNumber, Operation, Retrying,
                       error ? error->ErrorCode() : TMORVATErrorCode{0},
                       IntField(Cursor, 3, OldRecordBuffer)});
      Response = Responses[std::min(Calls.size(), Responses.size()) - 1];
    };
  }
  std::vector<TCall> Calls;
};

// One inserted, one changed and one deleted record of a cached-updates
// table: entries in physical order, the insert's last.
TEST_F(CachedChangesTest, Mode2WritesTheMarkedSlots) {
  TMORVATCursor& c = Open("Kunder");
  c.SetCachedUpdates(true);
  const TBytes bravo = SlotRecord(c, 2), cesar = SlotRecord(c, 3);
  c.WriteLockTable();
  TBytes changed = bravo;
  const std::int32_t amount = 21;
  c.PutField(3, changed.data(), &amount);
  PutRecordStatus(changed.data(), RecordStatusCachedUpdate);
  mtest::StoreSlot(c, 2, changed.data());
  TBytes deleted = cesar;
  PutRecordStatus(deleted.data(), RecordStatusDeleted);
  mtest::StoreSlot(c, 3, deleted.data());
  TBytes inserted = Row(c, 4, "Delta", 40);
  PutRecordStatus(inserted.data(), RecordStatusCachedUpdate);
  PutRecordNo(inserted.data(), 0);
  PutRecordID(inserted.data(), 4);
  mtest::StoreSlot(c, 4, inserted.data());
  c.FlushBuffers();
  c.WriteUnlockTable();
  // A range leaves mode 2 as it is.
  SetAmountRange(c, 5, 15);

  TStream s = KunderHead();
  s.Header(2, 2, HashOf(bravo), 3).U8(1).U32(2).U8(1).Text("Bravo", 11).U8(1).U32(21).U8(1).U32(2);
  s.Header(3, 3, HashOf(cesar), 1).U8(1).U32(3).U8(1).Text("Cesar", 11).U8(1).U32(30).U8(1).U32(3);
  s.Header(0, 4, TBytes(16, 0), 3).U8(1).U32(4).U8(1).Text("Delta", 11).U8(1).U32(40).U8(0);
  EXPECT_EQ(Save(c, StreamModeChanges), s.Bytes);
  EXPECT_EQ(c.RecordCount(), 1);
}

// An insert, a modify of a field's subset, a delete, and an insert deleted
// again in the copy (ignored).
TEST_F(CachedChangesTest, ChangesAreApplied) {
  TMORVATCursor& c = Open("Kunder");
  const TBytes stream = Changes(c, {{0, 1, 7, "Ignoreret", 70},
                                    {1, 3, 1, "Alfa", 11},
                                    {2, 1, 2, "Bravo", 20},
                                    {0, 3, 4, "Delta", 40}});
  c.LoadFromStream(stream, StreamModeChanges, false, false);
  EXPECT_EQ(Amounts(c), (std::vector<std::int32_t>{11, 40, 30}));
  // The field the stream left out keeps its value; the insert drew a new
  // record ID.
  EXPECT_EQ(IntField(c, 4, SlotRecord(c, 1).data()), 1);
  EXPECT_EQ(GetRecordID(SlotRecord(c, 2).data()), 4);
  EXPECT_EQ(c.TotalRecordCount(), 3);
  EXPECT_EQ(c.IndexPos(), PrimaryIndexPos);
}

// Slot 2 changed by another process: 8708 with its version; each answer
// does what it says, the entries before the failure stay applied.
TEST_F(CachedChangesTest, AnswersToARecordChangedMeanwhile) {
  struct TCase {
    const char* Name;
    bool Handler;
    std::vector<std::uint8_t> Responses;
    int Raised;  // -1: an abort
    std::vector<std::int32_t> Amounts;
    std::size_t Calls;
  } const cases[] = {
      {"no handler", false, {}, ErrRecordChanged, {11, 99, 30}, 0},
      {"fail", true, {CacheResponseFail}, ErrRecordChanged, {11, 99, 30}, 1},
      {"abort", true, {CacheResponseAbort}, -1, {11, 99, 30}, 1},
      {"retry", true, {CacheResponseRetry, CacheResponseFail}, 0, {11, 22, 33}, 1},
      {"skip", true, {3}, 0, {11, 99, 33}, 1},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TMORVATCursor& c = Open("Kunder");
    Calls.clear();
    const TBytes stream =
        Changes(c, {{1, 3, 1, "Alfa", 11}, {2, 3, 2, "Bravo", 22}, {3, 3, 3, "Cesar", 33}});
    OtherProcess(2, 99);
    if (test.Handler) Answer(c, test.Responses);
    int raised = 0;
    try {
      c.LoadFromStream(stream, StreamModeChanges, false, false);
    } catch (const EMORVATEngineError& E) {
      raised = E.ErrorCode();
    } catch (const rtl::EAbort&) {
      raised = -1;
    }
    EXPECT_EQ(raised, test.Raised);
    EXPECT_EQ(Amounts(c), test.Amounts);
    ASSERT_EQ(Calls.size(), test.Calls);
    if (!Calls.empty()) {
      EXPECT_EQ(Calls[0].RecordNumber, 2);
      EXPECT_EQ(Calls[0].Operation, CacheOperationModify);
      EXPECT_FALSE(Calls[0].Retrying);
      EXPECT_EQ(Calls[0].Error, ErrRecordChanged);
      EXPECT_EQ(Calls[0].OldAmount, 99);
    }
    // Back to the records of the set-up.
    TBytes back =
        Changes(c, {{1, 3, 1, "Alfa", 10}, {2, 3, 2, "Bravo", 20}, {3, 3, 3, "Cesar", 30}});
    c.OnCacheError = nullptr;
    c.LoadFromStream(back, StreamModeChanges, false, false);
    delete &c;
  }
}

// The operation types of an insert (9729) and a delete (8708), and slots
// past the end: skip goes on to the next entry.
TEST_F(CachedChangesTest, OperationTypesAndSlotsPastTheEnd) {
  TMORVATCursor& c = Open("Kunder");
  const TBytes stream = Changes(c, {{0, 3, 1, "Dobbelt", 1},
                                    {3, 1, 3, "Cesar", 30},
                                    {50, 3, 5, "Forbi", 50},
                                    {51, 1, 5, "Forbi", 50},
                                    {1, 3, 1, "Alfa", 12}});
  OtherProcess(3, 31);
  Answer(c, {3});
  c.LoadFromStream(stream, StreamModeChanges, false, false);
  ASSERT_EQ(Calls.size(), 4u);
  const std::uint8_t operations[] = {CacheOperationInsert, CacheOperationDelete,
                                     CacheOperationModify, CacheOperationDelete};
  const TMORVATErrorCode errors[] = {ErrDuplicateKey, ErrRecordChanged, ErrRecordChanged,
                                     ErrRecordChanged};
  for (std::size_t i = 0; i < Calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Calls[i].Operation, operations[i]);
    EXPECT_EQ(Calls[i].Error, errors[i]);
  }
  EXPECT_EQ(Calls[1].OldAmount, 31);
  EXPECT_EQ(Amounts(c), (std::vector<std::int32_t>{12, 20, 31}));
}

// The record was deleted and its slot reused by another process: every
// retry reads the slot again and finds another record (8708 again), which
// stays as it is.
TEST_F(CachedChangesTest, RetryAfterTheSlotWasReused) {
  for (const TLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    Session->SetLockProtocol(protocol);
    Db().DeleteTable("Kunder");
    MakeKunder("Kunder");
    TMORVATCursor& c = Open("Kunder");
    Insert(c, 1, "Alfa", 10);
    Insert(c, 2, "Bravo", 20);
    Calls.clear();
    const TBytes stream = Changes(c, {{2, 3, 2, "Bravo", 22}});
    OtherProcess(2, -1);
    Answer(c, {CacheResponseRetry, CacheResponseRetry, 3});
    c.LoadFromStream(stream, StreamModeChanges, false, false);
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_FALSE(Calls[0].Retrying);
    EXPECT_TRUE(Calls[1].Retrying);
    EXPECT_EQ(Calls[2].Error, ErrRecordChanged);
    const TBytes other = SlotRecord(c, 2);
    EXPECT_EQ(IntField(c, 1, other.data()), 9);
    EXPECT_EQ(IntField(c, 3, other.data()), 90);
    EXPECT_EQ(GetRecordID(other.data()), 3);
    EXPECT_FALSE(c.RecordIsLocked());
    delete &c;
  }
}

// An exclusive destination reused the slot itself after the copy was
// made: the record ID tells, and nothing is overwritten.
TEST_F(CachedChangesTest, AnExclusiveDestinationsOwnReuseOfTheSlot) {
  TMORVATCursor& c = Open("Kunder", [](TMORVATCursor& C) { C.SetExclusive(true); });
  const TBytes stream = Changes(c, {{2, 3, 2, "Bravo", 22}, {2, 1, 2, "Bravo", 20}});
  Delete(c, 2);
  Insert(c, 5, "Eko", 50);
  ASSERT_EQ(IntField(c, 1, SlotRecord(c, 2).data()), 5);
  Answer(c, {3});
  c.LoadFromStream(stream, StreamModeChanges, false, false);
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Error, ErrRecordChanged);
  EXPECT_EQ(Calls[1].Operation, CacheOperationDelete);
  EXPECT_EQ(Amounts(c), (std::vector<std::int32_t>{10, 50, 30}));
}

// ---------------------------------------------------------------------------
// The cached-updates copy

std::int32_t SessionCount() {
  return GetEngineManager().SessionManagerList().Count();
}

// The copy's posts mark what they change; its changes, saved in mode 2 in
// physical order (its deleted slot kept, so the insert comes last), are
// applied to the cursor's table.
TEST_F(CachedChangesTest, TheCopyMarksItsChangesAndAppliesThem) {
  TMORVATCursor& c = Open("Kunder");
  TMORVATCursor& copy = c.GetCachedUpdatesCursor();
  ASSERT_EQ(copy.TotalRecordCount(), 3);
  EXPECT_EQ(copy.ProperTableName(), "Kunder");
  const TBytes bravo = SlotRecord(copy, 2), cesar = SlotRecord(copy, 3);
  Update(copy, 2, "Bravo", 22);
  Delete(copy, 3);
  Insert(copy, 4, "Delta", 40);
  ASSERT_EQ(copy.PhysicalRecordsUsed(), 4);
  const TBytes delta = SlotRecord(copy, 4);

  TStream s = KunderHead();
  s.Header(2, 2, HashOf(bravo), 3).U8(1).U32(2).U8(1).Text("Bravo", 11).U8(1).U32(22).U8(1).U32(2);
  s.Header(3, 3, HashOf(cesar), 1).U8(1).U32(3).U8(1).Text("Cesar", 11).U8(1).U32(30).U8(1).U32(3);
  s.Header(0, 4, HashOf(delta), 3).U8(1).U32(4).U8(1).Text("Delta", 11).U8(1).U32(40).U8(1).U32(4);
  EXPECT_EQ(Save(copy, StreamModeChanges), s.Bytes);

  // An insert deleted again in the copy never reaches the table.
  Insert(copy, 5, "Eko", 50);
  Delete(copy, 5);
  copy.ApplyCachedUpdatesToCursor(c, false);
  // The insert took the slot the delete gave back.
  EXPECT_EQ(Amounts(c), (std::vector<std::int32_t>{10, 22, 40}));
  EXPECT_EQ(c.TotalRecordCount(), 3);
  EXPECT_EQ(IntField(c, 1, SlotRecord(c, 3).data()), 4);
}

// A second call keeps the copy and fills it anew, in the cursor's index.
TEST_F(CachedChangesTest, ASecondCallRefillsTheSameCopy) {
  TMORVATCursor& c = Open("Kunder");
  TMORVATCursor& copy = c.GetCachedUpdatesCursor();
  Insert(copy, 7, "Kopi", 70);
  Insert(c, 4, "Aage", 40);
  c.SetIndexName("Navne");
  const std::int32_t sessions = SessionCount();
  TMORVATCursor& again = c.GetCachedUpdatesCursor();
  EXPECT_EQ(&again, &copy);
  EXPECT_EQ(SessionCount(), sessions);
  EXPECT_EQ(again.TotalRecordCount(), 4);
  EXPECT_EQ(again.IndexName(), "Navne");
  EXPECT_EQ(again.LastAutoIncID(), c.LastAutoIncID());
  // No changes are marked by the filling.
  TStream head = KunderHead();
  EXPECT_EQ(Save(again, StreamModeChanges), head.Bytes);
  // In the copy's order: Aage (4) first.
  again.SetToBegin();
  ASSERT_EQ(again.GetNextRecord(nullptr), 0);
  EXPECT_EQ(IntField(again, 1, again.CurrentRecordBuffer()), 4);
}

// The copy lives in a session of its own, which the cursor's close ends; a
// creation that fails leaves neither session nor database.
TEST_F(CachedChangesTest, TheCopysSessionComesAndGoes) {
  TMORVATCursor& c = Open("Kunder");
  const std::int32_t sessions = SessionCount();
  c.GetCachedUpdatesCursor();
  EXPECT_EQ(SessionCount(), sessions + 1);
  c.CloseCursor(false);
  EXPECT_EQ(SessionCount(), sessions);
  EXPECT_EQ(c.CacheCursor(), nullptr);

  c.OpenCursor();
  Engine().SetFileFactory([](TMORVATEngineManager& Owner, bool IsMemory,
                             std::string_view FileName) -> std::unique_ptr<TMORVATFile> {
    if (IsMemory) Owner.RaiseError(ErrUnknownOSError);
    return std::make_unique<TMORVATPhysicalFile>(Owner, FileName);
  });
  EXPECT_NE(ErrorOf([&] { c.GetCachedUpdatesCursor(); }), 0);
  Engine().SetFileFactory(nullptr);
  EXPECT_EQ(SessionCount(), sessions);
  EXPECT_EQ(c.CacheCursor(), nullptr);
  // It can be made afterwards.
  EXPECT_EQ(c.GetCachedUpdatesCursor().TotalRecordCount(), 3);
}

// The copy leaves hidden fields out; a change applied from it keeps their
// stored values.
TEST_F(CachedChangesTest, HiddenFieldsKeepTheirValues) {
  TMORVATFieldDefinition kode = FieldDef("Kode", dtInteger);
  kode.Hidden = true;
  MakeFieldTable("Skjult", {FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10), kode},
                 Index("", {1}, /*Unique=*/true));
  TMORVATCursor& c = Open("Skjult");
  TBytes r = mtest::NewRecord(c);
  const std::int32_t one = 1, five = 5;
  c.PutField(1, r.data(), &one);
  c.PutField(2, r.data(), "Alfa");
  c.PutField(3, r.data(), &five);
  c.AppendRecord(r.data(), true, true, false, false, false);

  TMORVATCursor& copy = c.GetCachedUpdatesCursor();
  ASSERT_EQ(copy.FieldCount(), 2);
  copy.SetToBegin();
  TBytes edit = mtest::NewRecord(copy);
  ASSERT_EQ(copy.GetNextRecord(nullptr), 0);
  ASSERT_EQ(copy.GetCurrentRecord(edit.data(), /*LockIt=*/true), 0);
  copy.PutField(2, edit.data(), "Bravo");
  copy.ModifyRecord(edit.data(), true, true, false);
  copy.ApplyCachedUpdatesToCursor(c, false);

  const TBytes stored = SlotRecord(c, 1);
  EXPECT_EQ(Text(c, 2, stored), "Bravo");
  EXPECT_EQ(IntField(c, 3, stored.data()), 5);
}

// The copy's indexes key the same fields under the copy's numbers; one over
// a hidden field is left out.
TEST_F(CachedChangesTest, IndexesFollowTheirFieldsPastAHiddenOne) {
  TMORVATFieldDefinition kode = FieldDef("Kode", dtInteger);
  kode.Hidden = true;
  MakeFieldTable("Skjult",
                 {kode, FieldDef("Nummer", dtInteger), FieldDef("Navn", dtString, 10),
                  FieldDef("By", dtString, 10)},
                 Index("", {2}, /*Unique=*/true), {Index("Navne", {3}), Index("Koder", {1})});
  TMORVATCursor& c = Open("Skjult");
  TMORVATCursor& copy = c.GetCachedUpdatesCursor();
  ASSERT_EQ(copy.FieldCount(), 3);
  EXPECT_EQ(copy.GetIndexDefinition(PrimaryIndexPos).KeyFields[0], 1);
  ASSERT_EQ(copy.IndexCount(), 1);
  EXPECT_EQ(copy.GetIndexDefinition(1).IndexName.Str(), "Navne");
  EXPECT_EQ(copy.GetIndexDefinition(1).KeyFields[0], 2);
}

// Changes applied inside a transaction keep their records locked to its
// end. A stream of many changes takes the table lock for the transaction
// instead, when nobody holds a record of the table, so that another session
// can lock no record until the commit; a few changes, or a record held
// elsewhere, keep to the records' own locks. After the commit every record
// is free again.
TEST_F(CachedChangesTest, ManyChangesInATransactionLockTheTable) {
  struct TCase {
    const char* Name;
    std::int32_t Changes;
    bool OtherHoldsARecord;
    bool TableLocked;
  };
  const TCase cases[] = {{"a few changes", 3, false, false},
                         {"many changes", 300, false, true},
                         {"many changes beside a record held", 300, true, false}};
  constexpr std::int32_t records = 310;
  TMORVATCursor& c = Open("Kunder");
  for (std::int32_t n = 4; n <= records; ++n)
    Insert(c, n, "K" + std::to_string(n), n);
  TMORVATSessionManager session(GetEngineManager());
  session.SetLockRetries(0);
  TMORVATDatabaseManager* database = session.OpenDatabase("Data", Dir(), false, false);
  std::unique_ptr<TMORVATCursor> theirs(new TMORVATCursor(*database));
  theirs->SetTableName("Kunder");
  theirs->OpenCursor();
  const auto free = [&](std::int32_t Slot) {
    if (ErrorOf([&] { theirs->LockRecord(Slot); }) != 0) return false;
    theirs->UnlockRecord(Slot);
    return true;
  };
  std::vector<std::int32_t> expected = {10, 20, 30};
  for (std::int32_t n = 4; n <= records; ++n)
    expected.push_back(n);
  std::int32_t round = 0;
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    ++round;
    if (test.OtherHoldsARecord) theirs->LockRecord(records);
    std::vector<TChange> list;
    for (std::int32_t slot = 1; slot <= test.Changes; ++slot)
      list.push_back({slot, 3, slot, "K" + std::to_string(slot), 1000 * round + slot});
    const TBytes stream = Changes(c, list);
    Db().StartTransaction({"Kunder"});
    c.LoadFromStream(stream, StreamModeChanges, false, false);
    EXPECT_FALSE(free(1));
    EXPECT_EQ(free(records - 1), !test.TableLocked);
    Db().CommitTransaction(false, true);
    if (test.OtherHoldsARecord) theirs->UnlockRecord(records);
    EXPECT_TRUE(free(1));
    EXPECT_TRUE(free(records - 1));
    for (std::int32_t slot = 1; slot <= test.Changes; ++slot)
      expected[slot - 1] = 1000 * round + slot;
    EXPECT_EQ(Amounts(c), expected);
  }
}

}  // namespace
}  // namespace morvat
