#include "engine/storage/data_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/table_password.h"
#include "engine/storage/test_engine.h"
#include "testing/engine/fake_clock.h"

namespace morvat {
namespace {

// The table that owns the data file in these tests: its session's
// passwords, the one that opened it, and the settings the file asks for.
class TTestTable : public TMORVATBufferedFileOwner {
 public:
  std::string ProperTableName() const override { return "Kunder"; }
  std::string ProperDatabaseName() const override { return "Tolva"; }
  bool ReadLockForMiss(TMORVATCursorServices*) override { return false; }
  void MarkWrittenTo() override { FWrittenTo = true; }
  bool WrittenTo() const override { return FWrittenTo; }
  bool InTransaction() const override { return false; }
  bool ForceBufferFlush() const override { return false; }
  // Works with whatever Password holds at the moment of the call. VerifyDigest must therefore have
  // settled on the right one before an existing table's definitions or slots are deciphered.
  void Encrypt(void* Buffer, std::int32_t Size) override {
    GetEngineManager().Encrypt(Password.Data(), Buffer, Size);
  }
  void Decrypt(void* Buffer, std::int32_t Size) override {
    GetEngineManager().Decrypt(Password.Data(), Buffer, Size);
  }
  // Tries the session's passwords in the order they were added and stops at the first whose proof
  // matches the header's digest. Copying that one into Password is what lets the following Decrypt
  // calls succeed; with no match, or no passwords at all, it raises instead of returning.
  void VerifyDigest(const TMD5Digest& Digest) override {
    for (const auto& password : SessionPasswords) {
      if (password->CompareDigest(Digest)) {
        Password.Copy(*password);
        return;
      }
    }
    GetEngineManager().RaiseError(ErrPasswordRequired, {}, {}, "Tolva", "Kunder");
  }
  // One block of read-ahead whichever cursor and direction are given; these tests pass no cursor.
  std::int32_t ReadAheadCount(TMORVATCursorServices*, std::uint8_t) override { return 1; }

  // Adds a session password and makes it the table's.
  void AddPassword(const std::string& Text) {
    // The last password added becomes Password, so a test that adds two starts out with the second
    // one. The open of an existing table may replace it through VerifyDigest.
    SessionPasswords.push_back(std::make_unique<TMORVATPassword>());
    SessionPasswords.back()->Initialize(Text);
    Password.Copy(*SessionPasswords.back());
  }

  std::vector<std::unique_ptr<TMORVATPassword>> SessionPasswords;
  TMORVATPassword Password;

 private:
  bool FWrittenTo = false;
};

// Builds a definition the way a caller would, with the derived members computed last:
// SetFieldDataSize reads type, sub-type and length, so those must be set before it runs. A string
// of length 20 gets 21 bytes, a wide one 41.
TMORVATFieldDefinition Field(std::string_view Name, TMORVATDataType Type,
                             TMORVATSubType SubType = sbNone, std::uint16_t Length = 0,
                             std::uint8_t Decimals = 0) {
  TMORVATFieldDefinition d;
  d.FieldName = Name;
  d.DataType = Type;
  d.SubType = SubType;
  d.Length = Length;
  d.Decimals = Decimals;
  SetFieldDataSize(d);
  SetFieldDataDecimals(d);
  return d;
}

// Numbers and places the fields as a table's creation does.
std::vector<TMORVATFieldDefinition> Placed(std::vector<TMORVATFieldDefinition> Fields) {
  // Fields start right behind the 25-byte record header, and each takes one null-flag byte plus
  // its DataSize. An integer placed first is at 25 and the field after it at 30. The offset is 16
  // bits wide and wraps once a list passes 65,535 bytes: with 513 bytes a field, the 129th would
  // be at 153 instead of 65,689. Such a list serves only to be refused for its length.
  std::uint16_t offset = RecordHeaderSize;
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    Fields[i].FieldNum = static_cast<std::int16_t>(i + 1);
    Fields[i].Offset = offset;
    offset = static_cast<std::uint16_t>(offset + Fields[i].DataSize + 1);
  }
  return Fields;
}

// Reads the file itself, not the cache: changes that have not been flushed do not appear here.
std::vector<std::uint8_t> RawFile(const std::string& Name) {
  const std::string text = mtest::TempDir::ReadFile(Name);
  return {text.begin(), text.end()};
}

// Overwrites bytes in an existing file and leaves the rest alone; the open neither creates nor
// truncates. Writing at the end makes the file longer, which one test uses to add stray bytes.
void WriteRaw(const std::string& Name, std::int64_t Position, const void* Bytes,
              std::size_t Count) {
  const int fd = ::open(Name.c_str(), O_WRONLY);
  // A failed ASSERT ends this helper, not the test that called it, so the test goes on with an
  // unpatched file.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, Bytes, Count, Position), static_cast<ssize_t>(Count));
  ::close(fd);
}

// The type of Value decides how many bytes are written, which is why callers spell it out. A plain
// 32-bit integer at 45, for instance, would overwrite the field count at 47 as well as the record
// length. The bytes go out in the machine's order, which has to be the file's: low byte first.
template <class T>
void PatchRaw(const std::string& Name, std::int64_t Position, T Value) {
  WriteRaw(Name, Position, &Value, sizeof Value);
}

// Gives 0 when the call returns normally, so tests that expect success compare with 0. Message is
// left untouched in that case. Exceptions of other types pass through and fail the test.
template <class TCall>
TMORVATErrorCode RaisedCode(TCall Call, std::string* Message = nullptr) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    if (Message != nullptr) *Message = E.ErrorMessage();
    return E.ErrorCode();
  }
  return 0;
}

class DataFileTest : public mtest::EngineTest {
 protected:
  // The base class's set-up comes first, then the fake clock, so that the time written into a
  // header is one the test has chosen.
  void SetUp() override {
    mtest::EngineTest::SetUp();
    Engine().SetClock(Clock);
  }

  // A new table file with the fields, its header and definitions written.
  std::unique_ptr<TMORVATDataFile> Create(const std::vector<TMORVATFieldDefinition>& Fields,
                                          TTestTable* Owner = nullptr,
                                          std::int32_t BlobBlockSize = 512) {
    // The steps depend on one another. CreateFile gives a zero header, UpdateHeader and
    // SetFieldDefinitions fill it, and the two writes put both parts on disk. InitializeBuffers
    // comes last because a cache slot is RecordLength bytes, a value that exists only once the
    // definitions are set. The forced header write leaves the update stamp at 1.
    auto file = std::make_unique<TMORVATDataFile>(Owner);
    file->SetFileName(File("kunder.dat"));
    file->CreateFile();
    // An owner alone does not make an enciphered table: it must also have been given a password.
    // Without one the flag stays false and the digest is all zero bytes.
    const bool encrypted = Owner != nullptr && Owner->Password.HasContext();
    file->UpdateHeader(0, 1, 2, encrypted,
                       encrypted ? Owner->Password.EncryptDigest() : TMD5Digest{}, "Kunder", 4096,
                       BlobBlockSize, 7);
    file->SetFieldDefinitions(Fields);
    file->WriteHeader(true);
    file->WriteFieldDefinitions();
    file->InitializeBuffers();
    return file;
  }

  // SetRepairing has to precede OpenFile, since the size checks it turns off run during the open.
  // When the open raises, the unique pointer frees the half-opened file, so callers can wrap this
  // in RaisedCode without tidying up.
  std::unique_ptr<TMORVATDataFile> Open(TTestTable* Owner = nullptr, bool Repairing = false) {
    auto file = std::make_unique<TMORVATDataFile>(Owner);
    file->SetFileName(File("kunder.dat"));
    file->SetRepairing(Repairing);
    file->OpenFile();
    return file;
  }

  // Writes the blocks, then the header, as a table manager's flush does.
  static void Flush(TMORVATDataFile& File) {
    // Slots go out before the header, so the header on disk does not count slots that are not
    // there yet. The header write is not forced and does nothing unless a counter or setting has
    // changed.
    File.FlushBuffers();
    File.WriteHeader(false);
  }

  // A table of the fields holding live records filled with 1, 2, ...,
  // written and closed.
  void MakeTable(const std::vector<TMORVATFieldDefinition>& Fields, std::uint8_t Records,
                 TTestTable* Owner = nullptr) {
    auto file = Create(Fields, Owner);
    // Records must stay below 255: the counter has the same 8-bit type and would wrap to 0 before
    // it could exceed that value.
    for (std::uint8_t n = 1; n <= Records; ++n)
      Append(*file, n);
    Flush(*file);
  }

  // Appends a live record with the ID and a byte pattern.
  static void Append(TMORVATDataFile& File, std::uint8_t Fill) {
    // Asking for the slot one past those in use is what extends the table: GetBuffer counts the
    // new slot in the header itself. The number of live records is a separate counter, hence the
    // IncRecordCount at the end.
    TMORVATBufferPin pin;
    ASSERT_TRUE(File.GetBuffer(nullptr, 0, File.IOBlocksUsed() + 1, false, ReadAheadNone, pin));
    auto& record = pin.As<TMORVATRecord>();
    // The fill covers the whole slot, header included, so status, link and ID must be set after
    // it; the hash keeps the fill bytes. The fill alone does not mark the buffer dirty. SetStatus
    // and SetID do, and without them a flush would have nothing to write.
    std::memset(record.Buffer(), Fill, static_cast<std::size_t>(record.Size()));
    record.SetStatus(RecordStatusLive);
    record.SetOriginalNumber(0);
    // In a new table the IDs run 1, 2, 3 and so match the slot numbers, which several tests rely
    // on.
    record.SetID(File.NextRecordID());
    File.IncRecordCount();
  }

  // Shared with the engine, so a test can move the time after the engine has taken the clock.
  std::shared_ptr<mtest::TFakeClock> Clock = std::make_shared<mtest::TFakeClock>();
};

// ---------------------------------------------------------------------------
// Golden bytes

// One field of each type; offsets, sizes and the record length are worked
// out by hand: 25, then each field's null flag and value.
struct TGoldenField {
  const char* Name;
  // Given as a plain number, as it is stored. If the type constants were renumbered, the DataSize
  // derived from it would no longer agree with the one listed beside it.
  std::uint8_t Type;
  std::uint8_t SubType;
  std::uint16_t Length;
  std::uint8_t Decimals;
  std::uint16_t DataSize;
  // Counted from the start of the slot, so the first field is at 25.
  std::uint16_t Offset;
};
// Each offset is the one before plus a null flag plus that field's size: Navn at 25 takes 1 + 11,
// so Dato is at 37; Dato takes 1 + 4, so Note is at 42.
const TGoldenField GoldenFields[] = {
    {"Navn", 1, 0, 10, 0, 11, 25},     {"Dato", 2, 0, 0, 0, 4, 37},
    {"Note", 3, 22, 0, 0, 8, 42},      {"Aktiv", 4, 0, 0, 0, 2, 51},
    {"Antal", 5, 0, 0, 0, 2, 54},      {"Konto", 6, 0, 0, 0, 4, 57},
    {"Kurs", 7, 0, 0, 0, 8, 62},       {"Belob", 8, 0, 0, 2, 34, 71},
    {"Kode", 9, 0, 6, 0, 6, 106},      {"Tid", 10, 0, 0, 0, 4, 113},
    {"Oprettet", 11, 0, 0, 0, 8, 118}, {"Flag", 12, 0, 0, 0, 2, 127},
    {"Data", 15, 0, 20, 0, 20, 130},   {"Stor", 18, 0, 0, 0, 8, 151},
};
constexpr std::uint16_t GoldenRecordLength = 160;  // 151 + 9 = 160, a multiple of 8

// Builds the same fields through the code under test: Field derives the sizes and Placed the
// offsets, while the table above holds them as written by hand. The extra members set by index
// must match the special cases in GoldenDefinitionBytes, so change both together.
std::vector<TMORVATFieldDefinition> GoldenDefinitions() {
  std::vector<TMORVATFieldDefinition> fields;
  for (const TGoldenField& g : GoldenFields)
    fields.push_back(Field(g.Name, g.Type, g.SubType, g.Length, g.Decimals));
  fields[0].Required = true;
  fields[0].CharCase = 2;
  fields[0].Default = "x";
  fields[5].Minimum = "1";
  fields[5].Maximum = "99";
  fields[2].Compression = 6;
  fields[3].Hidden = true;
  fields[0].Description = "Kundens navn";
  // GoldenDefinitionBytes has no counterpart for this text. The comparison therefore fails if the
  // origin ever reaches the file.
  fields[0].FieldOrigin = "not stored";
  return Placed(fields);
}

// A length byte, then the characters, with no padding. The bytes behind the text are expected to
// be zero, which holds because callers start from a zeroed buffer.
void PutText(std::vector<std::uint8_t>& Bytes, std::size_t At, std::string_view Text) {
  Bytes[At] = static_cast<std::uint8_t>(Text.size());
  std::memcpy(&Bytes[At + 1], Text.data(), Text.size());
}
// Low byte first, spelled out by shifts so that the expected bytes do not depend on the machine:
// 160 becomes A0 00.
void Put16(std::vector<std::uint8_t>& Bytes, std::size_t At, std::uint16_t Value) {
  Bytes[At] = static_cast<std::uint8_t>(Value);
  Bytes[At + 1] = static_cast<std::uint8_t>(Value >> 8);
}
// The same order over four bytes: 4096 becomes 00 10 00 00.
void Put32(std::vector<std::uint8_t>& Bytes, std::size_t At, std::uint32_t Value) {
  for (int i = 0; i < 4; ++i)
    Bytes[At + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(Value >> (8 * i));
}

// The 768 bytes of golden field i, from the definition table by hand.
std::vector<std::uint8_t> GoldenDefinitionBytes(std::size_t I) {
  const TGoldenField& g = GoldenFields[I];
  // Starting from zeros makes every byte not set below an expectation too: unused text space and
  // members left at their defaults must be zero in the file.
  std::vector<std::uint8_t> b(768, 0);
  Put16(b, 0, static_cast<std::uint16_t>(I + 1));
  PutText(b, 2, g.Name);
  if (I == 0) PutText(b, 63, "Kundens navn");
  b[164] = g.Type;
  b[165] = g.SubType;
  Put16(b, 166, g.Length);
  b[168] = g.Decimals;
  Put16(b, 169, g.DataSize);
  // The decimals appear twice, as declared at 168 and as the derived DataDecimals here. Field
  // computes the second from the first, so Belob has 2 in both places.
  b[171] = g.Decimals;
  Put16(b, 172, g.Offset);
  // The three constraint texts lie 101 bytes apart: minimum at 176, maximum at 277, default at
  // 378. The next 101 bytes end at 479, where the compression of field 2 is checked.
  if (I == 0) {
    b[174] = 1;  // Required
    b[175] = 2;  // upper case
    PutText(b, 378, "x");
  }
  if (I == 5) {
    PutText(b, 176, "1");
    PutText(b, 277, "99");
  }
  if (I == 2) b[479] = 6;
  if (I == 3) b[485] = 1;
  return b;
}

// Writes a table holding one field of each type and compares header, definitions and slots with
// hand-made bytes. A failure here means that the stored format has changed and existing tables
// would be read differently.
TEST_F(DataFileTest, HeaderAndDefinitionsMatchTheLayoutByteForByte) {
  Clock->SetNow(45000.5);  // a date-time: noon of a day in 2023
  auto file = Create(GoldenDefinitions());
  EXPECT_EQ(file->RecordLength(), GoldenRecordLength);
  Append(*file, 0xAB);
  Append(*file, 0xCD);
  // Besides giving byte 55 a value other than zero, this is one of the changes that leave the
  // header dirty for the unforced write below.
  file->SetLastBlobSignature(3);
  file->FlushBuffers();
  ASSERT_TRUE(file->WriteHeader(false));  // dirty
  file->CloseFile();

  const std::vector<std::uint8_t> raw = RawFile(File("kunder.dat"));
  // 512 + 14 x 768 + 2 x 160 = 11,584 bytes: nothing lies between the parts or after the last
  // slot.
  ASSERT_EQ(raw.size(), 512u + 14 * 768 + 2 * GoldenRecordLength);
  std::vector<std::uint8_t> header(512, 0);
  Put32(header, 0, 2);  // two header writes
  header[8] = 6;
  // The file holds the digest of the signature, never its text. The test's engine still has its
  // default signature here.
  const TMD5Digest signature = MD5DigestString("MORVATSIGN");
  std::memcpy(&header[9], signature.Bytes.data(), 16);
  Put32(header, 25, 0);  // no free chain
  Put32(header, 29, 3);  // two slots in use
  Put32(header, 33, 2);  // last record ID
  Put32(header, 37, 7);  // last auto-increment value
  Put32(header, 41, 2);  // records
  Put16(header, 45, GoldenRecordLength);
  Put16(header, 47, 14);  // fields
  Put16(header, 49, 1);   // BLOB fields
  Put32(header, 51, 512);
  Put32(header, 55, 3);
  Put32(header, 59, 4096);
  // The stored time is the date-time minus 693,594, so 45000.5 becomes -648,593.5. That value is
  // exact in a double, which makes a comparison byte by byte possible.
  const double stamp = 45000.5 - 693594;
  std::memcpy(&header[63], &stamp, 8);
  PutText(header, 71, "Kunder");
  // 172 not encrypted, 173.. no digest, 189 locale 0
  Put16(header, 193, 1);
  Put16(header, 195, 2);
  header[197] = 1;  // written while dirty
  // Compares all 512 bytes at once, so the two empty spaces are held to zero as well.
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 512), header);

  for (std::size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(GoldenFields[i].Name);
    const auto at = raw.begin() + 512 + static_cast<std::ptrdiff_t>(768 * i);
    EXPECT_EQ(std::vector<std::uint8_t>(at, at + 768), GoldenDefinitionBytes(i));
  }
  // The slots follow the definitions: status, link, ID, hash, then fields.
  const std::size_t slot2 = 512 + 14 * 768 + GoldenRecordLength;
  EXPECT_EQ(raw[slot2], 0);
  EXPECT_EQ(raw[slot2 + 5], 2);
  // Byte 25 is the null flag of the first field, the first byte behind the record header; it still
  // has the fill of the second record.
  EXPECT_EQ(raw[slot2 + 25], 0xCD);

  // Forced without changes, the flag is written as it stands: 0.
  auto again = Open();
  // An open leaves the header not dirty, so an unforced write is declined and the stamp stays at
  // 2. The forced write that follows raises it to 3.
  EXPECT_FALSE(again->WriteHeader(false));
  EXPECT_TRUE(again->WriteHeader(true));
  again->CloseFile();
  EXPECT_EQ(RawFile(File("kunder.dat"))[197], 0);
  EXPECT_EQ(RawFile(File("kunder.dat"))[0], 3);
}

TEST_F(DataFileTest, TheWorkedExampleOfTheRecordLength) {
  // Sizes 10, 4 and 8: 25 + 11 + 5 + 9 = 50, rounded up to 56.
  auto file =
      Create(Placed({Field("A", dtBytes, sbNone, 10), Field("B", dtInteger), Field("C", dtFloat)}));
  EXPECT_EQ(file->RecordLength(), 56);
  EXPECT_EQ(file->HeaderSize(), 512 + 3 * 768);
  file->CloseFile();
  const std::vector<std::uint8_t> raw = RawFile(File("kunder.dat"));
  // A definition starts with a two-byte number, so the name's length byte is at +2 and its first
  // character at +3. The second and third definitions start at 512 + 768 = 1280 and 2048.
  EXPECT_EQ(raw[512 + 2], 1);  // "A" at 512
  EXPECT_EQ(raw[1280 + 3], 'B');
  EXPECT_EQ(raw[2048 + 3], 'C');
}

// ---------------------------------------------------------------------------
// Passwords

TEST_F(DataFileTest, AnEncipheredTableHidesItsDefinitionsAndRecordsButNotItsHeader) {
  TTestTable table;
  table.AddPassword("Hemmelig");
  MakeTable(GoldenDefinitions(), 1, &table);

  const std::vector<std::uint8_t> raw = RawFile(File("kunder.dat"));
  // The header is in the clear and carries the proof.
  TMORVATDataHeader header;
  // Loads straight from the raw bytes with no password involved. An open depends on this: it has
  // to read the digest before it can tell which password to use.
  header.Load(std::span<const std::uint8_t, 512>(raw.data(), 512));
  EXPECT_TRUE(header.Encrypted);
  EXPECT_EQ(header.FieldCount, 14);
  EXPECT_EQ(header.Description.Str(), "Kunder");
  EXPECT_TRUE(table.SessionPasswords[0]->CompareDigest(header.Digest));
  // The definitions are one enciphered block.
  std::vector<std::uint8_t> plain;
  for (std::size_t i = 0; i < 14; ++i) {
    const std::vector<std::uint8_t> b = GoldenDefinitionBytes(i);
    plain.insert(plain.end(), b.begin(), b.end());
  }
  std::vector<std::uint8_t> block(raw.begin() + 512, raw.begin() + 512 + 14 * 768);
  EXPECT_NE(block, plain);
  // Deciphers all 14 definitions in one call, over the same 10,752 bytes that were enciphered
  // together.
  Engine().Decrypt(table.Password.Data(), block.data(), static_cast<std::int32_t>(block.size()));
  EXPECT_EQ(block, plain);
  // So is each slot.
  std::vector<std::uint8_t> slot(raw.begin() + 512 + 14 * 768, raw.end());
  ASSERT_EQ(slot.size(), GoldenRecordLength);
  // Byte 30 lies behind the 25-byte header and so holds the fill of 1 once deciphered. The same
  // byte must differ in the file.
  EXPECT_NE(slot[30], 1);
  Engine().Decrypt(table.Password.Data(), slot.data(), GoldenRecordLength);
  EXPECT_EQ(slot[30], 1);
  EXPECT_EQ(slot[5], 1);  // record ID 1
}

TEST_F(DataFileTest, OpeningAnEncipheredTableNeedsItsPassword) {
  {
    // Owner and file are both gone when this block ends. The opens that follow have only the
    // digest on disk to go by.
    TTestTable table;
    table.AddPassword("Hemmelig");
    MakeTable(GoldenDefinitions(), 1, &table);
  }
  // Without an owner there are no passwords.
  EXPECT_EQ(RaisedCode([&] { Open(); }), ErrPasswordRequired);
  // A session without the password.
  TTestTable stranger;
  // Differs from the right password in the case of one letter, so the proof must be sensitive to
  // case.
  stranger.AddPassword("hemmelig");
  EXPECT_EQ(RaisedCode([&] { Open(&stranger); }), ErrPasswordRequired);
  // A session that holds it among others.
  TTestTable owner;
  owner.AddPassword("Hemmelig");
  // Added last, so the wrong password is the table's when the open starts. VerifyDigest has to
  // replace it before the definitions are deciphered, and the readable names below show that it
  // did.
  owner.AddPassword("andet");
  auto file = Open(&owner);
  EXPECT_EQ(owner.Password.Password(), "Hemmelig");
  EXPECT_EQ(file->GetFieldDefinitionByPos(1)->FieldName.Str(), "Navn");
  EXPECT_EQ(file->GetFieldDefinitionByPos(8)->Decimals, 2);
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin));
  EXPECT_EQ(pin.As<TMORVATRecord>().ID(), 1);
  EXPECT_EQ(pin->Buffer()[30], 1);
}

// ---------------------------------------------------------------------------
// Limits

std::vector<TMORVATFieldDefinition> BytesFields(std::int32_t Full, std::uint16_t LastLength) {
  // Makes a record of a wanted length: each full field takes 513 bytes with its null flag, and the
  // last takes LastLength + 1. A LastLength of 0 leaves the last field out.
  std::vector<TMORVATFieldDefinition> fields;
  for (std::int32_t i = 0; i < Full; ++i)
    fields.push_back(Field("F" + std::to_string(i), dtBytes, sbNone, 512));
  if (LastLength > 0) fields.push_back(Field("Last", dtBytes, sbNone, LastLength));
  return Placed(fields);
}

TEST_F(DataFileTest, RecordLengthLimits) {
  // 25 + 127 x 513 + 352 = 65,528: the largest slot.
  auto file = Create(BytesFields(127, 351));
  EXPECT_EQ(file->RecordLength(), 65528);
  // One byte more rounds up past 65,534.
  EXPECT_EQ(RaisedCode([&] { file->SetFieldDefinitions(BytesFields(127, 352)); }),
            ErrMaxRecordSize);
  // A sum past 65,535 is refused, not wrapped into the 16-bit field.
  EXPECT_EQ(RaisedCode([&] { file->SetFieldDefinitions(BytesFields(130, 0)); }), ErrMaxRecordSize);
  // The refused lists leave the earlier definitions in force: still 128 fields, and a slot of
  // 65,528 bytes.
  EXPECT_EQ(file->RecordLength(), 65528);
  EXPECT_EQ(file->FieldCount(), 128);
}

// A record's bytes are kept in its slot's own room when they fit and in
// memory of their own when not: records of every such length, made one
// after another, keep their own bytes whole, before and after they are
// written and read again.
TEST_F(DataFileTest, RecordsOfEveryLengthKeepTheirBytes) {
  // Record lengths: below the least room, about a cache line over it, near
  // the largest slab block, and over it.
  for (const std::uint16_t last : {std::uint16_t{10}, std::uint16_t{300}, std::uint16_t{500}}) {
    for (const std::int32_t full : {0, 7, 8}) {
      // Leaves eight combinations. Their record lengths run from 40 (25 + 11 = 36, rounded up) to
      // 4,632 (25 + 8 x 513 + 501 = 4,630, rounded up).
      if (full == 0 && last == 500) continue;
      const std::vector<TMORVATFieldDefinition> fields = BytesFields(full, last);
      SCOPED_TRACE(testing::Message() << full << " x 513 + " << last);
      // Must fit in a byte: the record number also serves as the fill, so a record that received
      // another's bytes is noticed.
      constexpr std::uint8_t Records = 40;
      auto file = Create(fields);
      // Reads the slots in order with forward read-ahead, one pin at a time. Used first on records
      // still in the cache and then on the same records read back from the file.
      const auto check = [&](TMORVATDataFile& File) {
        for (std::int32_t n = 1; n <= Records; ++n) {
          TMORVATBufferPin pin;
          ASSERT_TRUE(File.GetBuffer(nullptr, 0, n, true, ReadAheadForward, pin));
          const std::uint8_t* bytes = pin->Buffer();
          const auto size = static_cast<std::size_t>(pin->Size());
          ASSERT_EQ(size, static_cast<std::size_t>(File.RecordLength()));
          EXPECT_EQ(pin.As<TMORVATRecord>().ID(), n);
          // Every byte behind the header must equal the record's number. The header is left out
          // because Append overwrites parts of it after the fill.
          EXPECT_EQ(std::count(bytes + RecordHeaderSize, bytes + size, n),
                    static_cast<std::ptrdiff_t>(size - RecordHeaderSize));
        }
      };
      for (std::uint8_t n = 1; n <= Records; ++n)
        Append(*file, n);
      check(*file);
      Flush(*file);
      // Drops the cached slots so that the second check has to read the file. The flush must come
      // first, or the records would exist nowhere.
      file->FreeBuffers();
      check(*file);
      file->CloseFile();
      // All passes use the same file name, so each starts without the file of the one before.
      ASSERT_EQ(::unlink(File("kunder.dat").c_str()), 0);
    }
  }
}

TEST_F(DataFileTest, FieldCountLimits) {
  auto file = Create(Placed({Field("A", dtInteger)}));
  std::vector<TMORVATFieldDefinition> blobs;
  for (int i = 0; i < 256; ++i)
    blobs.push_back(Field("B" + std::to_string(i), dtBlob, sbMemo));
  file->SetFieldDefinitions(Placed(blobs));
  EXPECT_EQ(file->BlobFieldCount(), 256);
  blobs.push_back(Field("B256", dtBlob, sbMemo));
  EXPECT_EQ(RaisedCode([&] { file->SetFieldDefinitions(Placed(blobs)); }), ErrBlobLimits);
  // 1025 booleans need only 25 + 1025 x 3 = 3,100 bytes, well inside the slot limit, so the field
  // count is the sole reason for the refusal. They are not placed, as the count does not depend on
  // offsets.
  std::vector<TMORVATFieldDefinition> many(1025, Field("X", dtBoolean));
  EXPECT_EQ(RaisedCode([&] { file->SetFieldDefinitions(many); }), ErrFieldLimits);
}

TEST_F(DataFileTest, VersionsAndSignatures) {
  Create(Placed({Field("A", dtInteger)}))->CloseFile();
  const std::string name = File("kunder.dat");
  // Versions below 6 are reported as another table version, those above it as no valid table file.
  // Version 6 comes last on purpose: it leaves the file valid for the signature checks that
  // follow.
  for (const auto& [version, code] :
       std::vector<std::pair<std::uint8_t, TMORVATErrorCode>>{{4, ErrTableVersion},
                                                              {0, ErrTableVersion},
                                                              {7, ErrInvalidTableFile},
                                                              {255, ErrInvalidTableFile},
                                                              {6, 0}}) {
    SCOPED_TRACE(static_cast<int>(version));
    PatchRaw(name, 8, version);
    EXPECT_EQ(RaisedCode([&] { Open(); }), code);
  }
  // A file stamped with the default signature opens under another signature;
  // a file stamped with another signature does not.
  Engine().SetSignature("ANDENSIGN!");
  EXPECT_EQ(RaisedCode([&] { Open(); }), 0);
  PatchRaw(name, 9, std::uint8_t{0x5A});
  EXPECT_EQ(RaisedCode([&] { Open(); }), ErrInvalidTableFile);
  const TMD5Digest other = MD5DigestString("ANDENSIGN!");
  WriteRaw(name, 9, other.Bytes.data(), 16);
  EXPECT_EQ(RaisedCode([&] { Open(); }), 0);
  // The open just before succeeded, so version and signature are in order and the code can only
  // come from a field count one above the limit of 1024.
  PatchRaw(name, 47, std::uint16_t{1025});
  EXPECT_EQ(RaisedCode([&] { Open(); }), ErrHeaderCorrupt);
}

TEST_F(DataFileTest, AFullTableRefusesAnotherSlot) {
  MakeTable(Placed({Field("A", dtInteger)}), 1);
  // The slots in use as far as the limit goes.
  PatchRaw(File("kunder.dat"), 29, std::int32_t{1000000000 + 1});
  auto full = Open();
  TMORVATBufferPin pin;
  EXPECT_EQ(RaisedCode([&] {
              full->GetBuffer(nullptr, 0, full->IOBlocksUsed() + 1, false, ReadAheadNone, pin);
            }),
            ErrTableFull);
}

// Either limit fills a table: the slot count (one slot below it still
// appends) or the file size (slots of 65,528 bytes pass 128,000,000,000 bytes
// once 1,953,362 of them are in use).
TEST_F(DataFileTest, TheSlotAndFileSizeLimitsEachFillATable) {
  // SlotsInUse is patched into the header, and Code is what the request for the next slot must
  // raise, 0 for none. With 128 fields the slots start at byte 98,816. 1,953,361 slots then end at
  // 127,999,938,424, still under the limit, and one more ends at 128,000,003,952, over it. The
  // sizes follow from the count, as the files here hold no slots on disk.
  struct TCase {
    const char* Name;
    std::vector<TMORVATFieldDefinition> Fields;
    std::int32_t SlotsInUse;
    TMORVATErrorCode Code;
  };
  const std::vector<TCase> cases = {
      {"OneSlotBelowTheCount", Placed({Field("A", dtInteger)}), 1000000000 - 1, 0},
      {"FileAtItsLimit", BytesFields(127, 351), 1953361, 0},
      {"FileBeyondItsLimit", BytesFields(127, 351), 1953362, ErrTableFull},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Create(c.Fields)->CloseFile();
    PatchRaw(File("kunder.dat"), 29, std::int32_t{c.SlotsInUse + 1});
    auto file = Open();
    TMORVATBufferPin pin;
    EXPECT_EQ(RaisedCode([&] {
                file->GetBuffer(nullptr, 0, c.SlotsInUse + 1, false, ReadAheadNone, pin);
              }),
              c.Code);
    // An accepted request has already counted the new slot; a refused one must leave the count as
    // it was.
    EXPECT_EQ(file->IOBlocksUsed(), c.SlotsInUse + (c.Code == 0 ? 1 : 0));
    file->FreeBuffers();
    file->CloseFile();
    ASSERT_EQ(::unlink(File("kunder.dat").c_str()), 0);
  }
}

// The cache of a data file holds as many slots as the engine's data buffer
// size allows, at most its count and at least one, and keeps a quarter of
// that for read-ahead.
TEST_F(DataFileTest, TheCacheLimitsFollowTheEngineSettings) {
  // Buffers is MaxSize / 56 rounded down, capped by MaxCount and never below 1: 32768 / 56 gives
  // 585, 1000 / 56 gives 17, and 40 / 56 would give 0 but becomes 1. Reserve is a quarter of that,
  // rounded down, and also at least 1: 585 gives 146.
  struct TCase {
    std::int32_t MaxSize;
    std::int32_t MaxCount;
    std::int32_t Buffers;
    std::int32_t Reserve;
  };
  // Slots of 56 bytes.
  for (const TCase& c : {TCase{32768, 8192, 585, 146}, TCase{1000, 100, 17, 4},
                         TCase{32768, 10, 10, 2}, TCase{40, 100, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.MaxSize << " " << c.MaxCount);
    // Set before Create, because the cache is set up there and takes its capacity from these
    // settings.
    Engine().SetMaxDataBufferSize(c.MaxSize);
    Engine().SetMaxDataBufferCount(c.MaxCount);
    auto file = Create(
        Placed({Field("A", dtBytes, sbNone, 10), Field("B", dtInteger), Field("C", dtFloat)}));
    EXPECT_EQ(file->GetMaxBuffers(), c.Buffers);
    EXPECT_EQ(file->BufferCapacity(), c.Buffers);
    EXPECT_EQ(file->ReadAheadBuffers(), c.Reserve);
    file->CloseFile();
  }
}

// Slot n lies at HeaderSize + (n - 1) x RecordLength in 64 bits: a slot past
// 4 GB of a sparse file is written and read where it belongs.
TEST_F(DataFileTest, SlotsBeyondFourGigabytes) {
  auto file = Create(BytesFields(127, 351));  // 65,528-byte slots
  file->CloseFile();
  const std::int32_t slot = 70000;  // starts near 4.58 GB
  // 98,816 + 69,999 x 65,528 = 4,586,993,288. Cut to 32 bits it would be 292,025,992, so a
  // position computed too narrowly would put the slot near the start of the file.
  const std::int64_t position = 512 + 128 * 768 + std::int64_t{slot - 1} * 65528;
  ASSERT_GT(position, std::int64_t{1} << 32);
  PatchRaw(File("kunder.dat"), 29, std::int32_t{slot});  // slots 1..69999 in use
  // Lengthens the file without storing data, up to exactly where slot 70,000 begins. That slot is
  // then the next one to append.
  ASSERT_EQ(::truncate(File("kunder.dat").c_str(), position), 0);
  {
    auto big = Open();
    TMORVATBufferPin pin;
    ASSERT_TRUE(big->GetBuffer(nullptr, 0, slot, false, ReadAheadNone, pin));
    pin.As<TMORVATRecord>().SetID(4242);
    pin.Release();
    Flush(*big);
  }
  const int fd = ::open(File("kunder.dat").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::int32_t id = 0;
  // Reads the ID at byte 5 of the slot without the class, so that a wrong position used for both
  // writing and reading would still be noticed.
  EXPECT_EQ(::pread(fd, &id, 4, position + 5), 4);
  ::close(fd);
  EXPECT_EQ(id, 4242);
  auto big = Open();
  EXPECT_EQ(big->IOBlocksUsed(), slot);
  TMORVATBufferPin pin;
  ASSERT_TRUE(big->GetBuffer(nullptr, 0, slot, false, ReadAheadNone, pin));
  EXPECT_EQ(pin.As<TMORVATRecord>().ID(), 4242);
}

// ---------------------------------------------------------------------------
// Sizes an open refuses unless it is for a repair

struct TSizeCase {
  const char* Name;
  // The byte position in the header to overwrite; Width tells whether 2 or 4 bytes are written
  // there.
  std::int64_t At;
  std::int32_t Value;
  std::int32_t Width;
  // Serves as the message of the refused open, as the line of a verification and, with its suffix,
  // as the line of a repair.
  const char* Finding;
};

class DataFileSizeTest : public DataFileTest, public ::testing::WithParamInterface<TSizeCase> {};

// Follows one damaged size from refusal to recovery: a plain open raises, a repairing open goes
// through, a verification reports, a repair fixes, and a plain open then succeeds.
TEST_P(DataFileSizeTest, AnOpenRefusesAndARepairFixes) {
  const TSizeCase& c = GetParam();
  Create(Placed({Field("Navn", dtString, sbNone, 30), Field("Note", dtBlob, sbMemo)}))->CloseFile();
  const std::string name = File("kunder.dat");
  // The record length and the BLOB count are 16-bit members; four bytes written there would damage
  // the member behind them and add findings of their own.
  if (c.Width == 2)
    PatchRaw(name, c.At, static_cast<std::uint16_t>(c.Value));
  else
    PatchRaw(name, c.At, c.Value);
  std::string message;
  EXPECT_EQ(RaisedCode([&] { Open(); }, &message), ErrHeaderCorrupt);
  EXPECT_EQ(message, c.Finding);

  std::vector<std::string> lines;
  const TMORVATRepairLogEvent log = [&](const std::string& Line) { lines.push_back(Line); };
  {
    auto file = Open(nullptr, /*Repairing=*/true);
    EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/true));
    EXPECT_THAT(lines, testing::ElementsAre(c.Finding));
    lines.clear();
    // A repair returns false even when it fixed everything: the result tells whether something was
    // wrong. It finds the fault again here because the verification before it changed nothing.
    EXPECT_FALSE(file->RepairHeader(log, /*VerifyOnly=*/false));
    EXPECT_THAT(lines, testing::ElementsAre(std::string(c.Finding) + ", error fixed"));
    // Unforced, since the repair has marked the header dirty. The definitions were sound all
    // along, so they need not be written.
    file->WriteHeader(false);
  }
  auto file = Open();
  EXPECT_NO_THROW(file->CheckHeader());
}

// The table needs 25 + 32 + 9 = 66, so 72 bytes a slot. 56 is above the minimum of 32 and is
// refused only because the definitions need more. The other values lie outside their ranges, 16392
// and 65544 by just 8, and a BLOB count of 0 contradicts the one BLOB field.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DataFileSizeTest,
    ::testing::Values(
        TSizeCase{"RecordLengthZero", 45, 0, 2, "Invalid physical record length in table header"},
        TSizeCase{"RecordLengthEight", 45, 8, 2, "Invalid physical record length in table header"},
        TSizeCase{"RecordLengthShort", 45, 56, 2, "Invalid physical record length in table header"},
        TSizeCase{"IndexPageSizeSmall", 59, 12, 4, "Invalid index page size in table header"},
        TSizeCase{"IndexPageSizeLarge", 59, 16392, 4, "Invalid index page size in table header"},
        TSizeCase{"BlobBlockSizeSmall", 51, 17, 4, "Invalid BLOB block size in table header"},
        TSizeCase{"BlobBlockSizeLarge", 51, 65544, 4, "Invalid BLOB block size in table header"},
        TSizeCase{"BlobFieldCountZero", 49, 0, 2, "Invalid BLOB field count in table header"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DataFileTest, ATableWithoutBlobFieldsMayHaveAnyBlobBlockSize) {
  // A block size of 0 would be refused in a table with a BLOB field; here nothing depends on it.
  Create(Placed({Field("A", dtInteger)}), nullptr, /*BlobBlockSize=*/0)->CloseFile();
  EXPECT_EQ(RaisedCode([&] { Open()->CheckHeader(); }), 0);
}

// ---------------------------------------------------------------------------
// Checking and repairing the header: each finding with its wording when
// checked (8961 with the line as message), verified and repaired.

struct THeaderCase {
  const char* Name;
  // Edits the definitions in memory before they are stored, so a case can spoil one member and
  // keep the others consistent with it.
  std::function<void(std::vector<TMORVATFieldDefinition>&)> Damage;
  std::vector<std::string> VerifyLines;  // the first is also the check's message
  std::vector<std::string> RepairLines;
  // Left empty when a repair cures everything; the test then expects the second verification to
  // return true.
  std::vector<std::string> LinesAfterRepair;  // what cannot be fixed
};

class DataFileHeaderTest : public DataFileTest, public ::testing::WithParamInterface<THeaderCase> {
 protected:
  // A sound table of three fields (Navn at 25, Konto at 47, Belob at 52, slots
  // of 88 bytes), its definitions damaged in the file.
  void MakeDamaged() {
    // Navn takes 22 bytes from 25, Konto 5 from 47 and Belob 35 from 52, ending at 87, which
    // rounds up to the 88 checked below.
    std::vector<TMORVATFieldDefinition> fields =
        Placed({Field("Navn", dtString, sbNone, 20), Field("Konto", dtInteger),
                Field("Belob", dtBCD, sbNone, 0, 2)});
    auto file = Create(fields);
    ASSERT_EQ(file->RecordLength(), 88);
    GetParam().Damage(fields);
    // The damaged definitions are stored as raw bytes. Passing them to SetFieldDefinitions would
    // bring the header's counts and record length into line with them, and the mismatch some cases
    // need would be lost.
    std::vector<std::uint8_t> bytes(fields.size() * 768);
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i].Store(std::span<std::uint8_t, 768>(&bytes[i * 768], 768),
                      TFieldDefinitionImage::StoredMembers);
    file->CloseFile();
    WriteRaw(File("kunder.dat"), 512, bytes.data(), bytes.size());
  }
};

TEST_P(DataFileHeaderTest, EachFindingHasItsWording) {
  const THeaderCase& c = GetParam();
  MakeDamaged();
  std::string message;
  // An open for a repair skips the size checks, so the message comes from CheckHeader itself. It
  // stops at the first fault, whereas RepairHeader below goes on and lists them all.
  EXPECT_EQ(RaisedCode([&] { Open(nullptr, true)->CheckHeader(); }, &message), ErrHeaderCorrupt);
  EXPECT_EQ(message, c.VerifyLines.front());

  std::vector<std::string> lines;
  const TMORVATRepairLogEvent log = [&](const std::string& Line) { lines.push_back(Line); };
  auto file = Open(nullptr, true);
  EXPECT_FALSE(file->RepairHeader(log, true));
  EXPECT_EQ(lines, c.VerifyLines);
  lines.clear();
  EXPECT_FALSE(file->RepairHeader(log, false));
  EXPECT_EQ(lines, c.RepairLines);
  lines.clear();
  // A repair may have changed both parts, so both are written before the file is opened again to
  // see what remained.
  file->WriteHeader(false);
  file->WriteFieldDefinitions();
  file->CloseFile();
  file = Open(nullptr, true);
  EXPECT_EQ(file->RepairHeader(log, true), c.LinesAfterRepair.empty());
  EXPECT_EQ(lines, c.LinesAfterRepair);
}

const std::string Fixed = " in table header, error fixed";
const std::string Verified = " in table header";
const std::string RecordLengthLine = "Invalid physical record length in table header";

// A finding of one field: the same line verified and fixed.
THeaderCase OneFinding(const char* Name,
                       std::function<void(std::vector<TMORVATFieldDefinition>&)> Damage,
                       const std::string& Text) {
  return {Name, std::move(Damage), {Text + Verified}, {Text + Fixed}, {}};
}

// The header keeps its record length of 88, so cases whose fields no longer add up to that get a
// record length line as well. A wrong offset is reported for its own field only, because the next
// one is worked out from sizes, not from the stored offset. Names are compared without regard to
// case or a trailing space, so "NAVN " duplicates "Navn".
INSTANTIATE_TEST_SUITE_P(
    Findings, DataFileHeaderTest,
    ::testing::Values(
        OneFinding(
            "BlankName", [](auto& f) { f[1].FieldName = ""; },
            "Invalid field name (blank) for field # 2"),
        OneFinding(
            "FirstCharacter", [](auto& f) { f[1].FieldName = "1Konto"; },
            "Invalid field name (first character) for field 1Konto"),
        // Renamed with its number in front, the name then needs a valid first
        // character too.
        THeaderCase{"Duplicate",
                    [](auto& f) { f[2].FieldName = "NAVN "; },
                    {"Invalid field name (duplicate) for field NAVN " + Verified},
                    {"Invalid field name (duplicate) for field NAVN " + Fixed,
                     "Invalid field name (first character) for field 3NAVN " + Fixed},
                    {}},
        THeaderCase{"UnknownType",
                    [](auto& f) {
                      // With no size left, Konto takes just its null flag at 47, so Belob belongs
                      // at 48. The record then ends at 83 and still rounds up to 88, which leaves
                      // the type as the only finding.
                      f[1].DataType = dtUnknown;
                      f[1].DataSize = 0;
                      f[2].Offset = 48;
                    },
                    {"Invalid field data type (Unknown) for field Konto" + Verified},
                    {"Invalid field data type (Unknown) for field Konto in table header, error "
                     "cannot be fixed"},
                    {"Invalid field data type (Unknown) for field Konto" + Verified}},
        // A length fixed moves the fields after it and the slot length.
        THeaderCase{
            "StringTooLong",
            [](auto& f) { f[0].Length = 600; },
            {"Invalid field length for field Navn in table header (600)",
             "Invalid field offset for field Konto" + Verified,
             "Invalid field offset for field Belob" + Verified, RecordLengthLine},
            {"Invalid field length for field Navn in table header (600), error fixed",
             "Invalid field offset for field Konto" + Fixed,
             "Invalid field offset for field Belob" + Fixed, RecordLengthLine + ", error fixed"},
            {}},
        THeaderCase{"StringEmpty",
                    [](auto& f) {
                      // An empty string still has a DataSize of 1, so Navn takes 2 bytes, Konto
                      // moves to 27 and Belob to 32. The record ends at 67 and needs 72, not 88,
                      // hence the second finding. The length itself stays at 0 after the repair.
                      f[0].Length = 0;
                      f[1].Offset = 27;
                      f[2].Offset = 32;
                    },
                    {"Invalid field length for field Navn in table header (0)", RecordLengthLine},
                    {"Invalid field length for field Navn in table header (0), error cannot be "
                     "fixed",
                     RecordLengthLine + ", error fixed"},
                    {"Invalid field length for field Navn in table header (0)"}},
        OneFinding(
            "LengthOfAnInteger", [](auto& f) { f[1].Length = 4; },
            "Invalid field length for field Konto"),
        OneFinding(
            "Default", [](auto& f) { f[1].Default = "abc"; },
            "Invalid default value for field Konto"),
        OneFinding(
            "Minimum", [](auto& f) { f[2].Minimum = "1,5"; },
            "Invalid minimum value for field Belob"),
        OneFinding(
            "Maximum", [](auto& f) { f[1].Maximum = "99999999999"; },
            "Invalid maximum value for field Konto"),
        OneFinding(
            "Decimals", [](auto& f) { f[1].Decimals = 2; },
            "Invalid field decimals for field Konto"),
        OneFinding(
            "Offset", [](auto& f) { f[1].Offset = 40; }, "Invalid field offset for field Konto"),
        OneFinding(
            "Number", [](auto& f) { f[2].FieldNum = 7; }, "Invalid field number for field Belob")),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(DataFileTest, HeaderFindingsAboutTheSlots) {
  MakeTable(Placed({Field("A", dtInteger), Field("B", dtString, sbNone, 5)}), 3);
  const std::string name = File("kunder.dat");
  const std::int64_t size = 512 + 2 * 768 + 3 * 40;  // slots of 25 + 5 + 7 = 37, so 40
  ASSERT_EQ(static_cast<std::int64_t>(RawFile(name).size()), size);
  // Ten bytes of a slot too many, a wrong slot count and a free chain
  // pointing past the slots.
  WriteRaw(name, size, "0123456789", 10);
  // Claims eight slots in use where the file holds three, and the chain head set next points at
  // slot 5. The sizes stay valid, so a plain open succeeds and only CheckHeader complains.
  PatchRaw(name, 29, std::int32_t{9});
  PatchRaw(name, 25, std::int32_t{5});
  std::string message;
  EXPECT_EQ(RaisedCode([&] { Open()->CheckHeader(); }, &message), ErrHeaderCorrupt);
  EXPECT_EQ(message, "Physical records not aligned on even record size boundaries");

  std::vector<std::string> lines;
  const TMORVATRepairLogEvent log = [&](const std::string& Line) { lines.push_back(Line); };
  auto damaged = Open();
  EXPECT_FALSE(damaged->RepairHeader(log, true));
  EXPECT_THAT(lines, testing::ElementsAre(
                         "Physical records not aligned on even record size boundaries",
                         "Physical record count not correct", "Invalid next free record pointer"));
  // A verification must not touch the file; the repair below cuts off the ten stray bytes.
  EXPECT_EQ(damaged->GetSize(), size + 10);
  lines.clear();
  EXPECT_FALSE(damaged->RepairHeader(log, false));
  EXPECT_THAT(lines, testing::ElementsAre(
                         "Physical records not aligned on even record size boundaries, error fixed",
                         "Physical record count not correct, error fixed",
                         "Invalid next free record pointer, error fixed"));
  EXPECT_EQ(damaged->GetSize(), size);
  EXPECT_EQ(damaged->IOBlocksUsed(), 3);
  damaged->WriteHeader(false);
  damaged->CloseFile();
  EXPECT_NO_THROW(Open()->CheckHeader());
}

TEST_F(DataFileTest, AVerificationOfAZeroRecordLengthDividesByTheComputedLength) {
  MakeTable(Placed({Field("A", dtInteger)}), 1);
  PatchRaw(File("kunder.dat"), 45, std::uint16_t{0});
  std::vector<std::string> lines;
  auto damaged = Open(nullptr, /*Repairing=*/true);
  EXPECT_FALSE(damaged->RepairHeader([&](const std::string& Line) { lines.push_back(Line); },
                                     /*VerifyOnly=*/true));
  // The definitions need 25 + 5 = 30, so 32 bytes, and the one slot is measured by that. Neither
  // alignment nor count is therefore reported, and the stored 0 stays as it is.
  EXPECT_THAT(lines, testing::ElementsAre("Invalid physical record length in table header"));
  EXPECT_EQ(damaged->RecordLength(), 0);
}

TEST_F(DataFileTest, ARepairLeavesVersionSixAndAnEmptyFreeChain) {
  auto file = Create(Placed({Field("A", dtInteger)}));
  Append(*file, 1);
  Append(*file, 2);
  // Only the header's chain head is set; slot 2 itself remains a live record. The verification
  // accepts it because 2 lies within the slots in use.
  file->SetNextFreeRecord(2);
  Flush(*file);
  EXPECT_TRUE(file->RepairHeader(nullptr, true));
  EXPECT_EQ(file->GetNextFreeRecord(), 2);
  EXPECT_TRUE(file->RepairHeader(nullptr, false));
  EXPECT_EQ(file->GetNextFreeRecord(), 3);  // the chain is empty: the next slot at the end
  // Both parts are marked dirty even though nothing was wrong, since a repair resets version and
  // chain in any case.
  EXPECT_TRUE(file->Header().IsDirty);
  EXPECT_TRUE(file->FieldsAreDirty());
}

TEST_F(DataFileTest, CheckHeaderWantsAnInstalledLocale) {
  Create(Placed({Field("A", dtInteger)}))->CloseFile();
  // The rest of the table is sound, so the error can come from the locale alone.
  PatchRaw(File("kunder.dat"), 189, std::int32_t{0x7FFF0C07});
  EXPECT_EQ(RaisedCode([&] { Open()->CheckHeader(); }), ErrLocaleNotAvailable);
}

// ---------------------------------------------------------------------------
// Counters, lookups, routines

TEST_F(DataFileTest, CountersMarkTheHeaderAndRecordIDsWrap) {
  auto file = Create(Placed({Field("A", dtInteger)}));
  file->WriteHeader(false);
  // Needs a header that is not dirty at the start, and writes it at the end so that the next call
  // finds it so again. Each change is thereby judged by itself.
  const auto marks = [&](const std::function<void()>& Change) {
    ASSERT_FALSE(file->Header().IsDirty);
    Change();
    EXPECT_TRUE(file->Header().IsDirty);
    file->WriteHeader(false);
  };
  marks([&] { file->IncRecordCount(); });
  marks([&] { file->DecRecordCount(); });
  marks([&] { file->SetRecordCount(5); });
  marks([&] { file->SetLastAutoIncID(9); });
  marks([&] { file->SetNextFreeRecord(4); });
  file->SetNextFreeRecord(4);  // unchanged: not dirty
  EXPECT_FALSE(file->Header().IsDirty);
  EXPECT_EQ(file->GetNextFreeRecord(), 4);
  marks([&] { file->SetNextFreeRecord(0); });
  // The chain is empty and no slot is in use, so the next slot at the end is number 1.
  EXPECT_EQ(file->GetNextFreeRecord(), 1);

  // One below the largest 32-bit value: the next ID is 2147483647, and the one after it starts
  // again at 1 rather than going to 0 or a negative number.
  file->SetLastRecordID(2147483646);
  EXPECT_EQ(file->NextRecordID(), 2147483647);
  EXPECT_EQ(file->NextRecordID(), 1);
  file->SetLastBlobSignature(2147483647);
  EXPECT_EQ(file->NextBlobSignature(), 1);
  EXPECT_EQ(file->GetLastBlobSignature(), 1);
}

TEST_F(DataFileTest, ChangeDetectionAndClearing) {
  MakeTable(Placed({Field("A", dtInteger)}), 1);
  auto file = Open();
  // Keeps its own copy of the header in memory, so it learns of the other file's write only by
  // reading the stamp from disk again.
  auto other = Open();
  EXPECT_FALSE(other->CheckForChanges());
  file->UpdateHeaderStamp();
  file->WriteHeader(false);
  EXPECT_TRUE(other->CheckForChanges());
  EXPECT_EQ(other->IOBlocksUsed(), 1);

  file->ClearHeader();
  // One definition stays behind the header. The records and their counters go, the table's
  // structure does not.
  EXPECT_EQ(file->GetSize(), 512 + 768);
  EXPECT_EQ(file->IOBlocksUsed(), 0);
  EXPECT_EQ(file->RecordCount(), 0);
  EXPECT_EQ(file->GetLastRecordID(), 0);
  EXPECT_EQ(file->FieldCount(), 1);
  EXPECT_TRUE(file->Header().IsDirty);
}

TEST_F(DataFileTest, FieldLookups) {
  auto file = Create(GoldenDefinitions());
  EXPECT_EQ(file->GetFieldNumber("recordID"), 65535);
  EXPECT_EQ(file->GetFieldNumber("RECORDHASH"), 65534);
  EXPECT_EQ(file->GetFieldNumber("belob"), 8);
  EXPECT_EQ(file->GetFieldNumber("Ingen"), 0);
  // The pseudo-fields describe parts of the record header: the ID at byte 5 and the 16-byte hash.
  EXPECT_EQ(file->GetFieldDefinitionByPos(-1)->Offset, 5);
  EXPECT_EQ(file->GetFieldDefinitionByPos(-2)->DataSize, 16);
  EXPECT_EQ(file->GetFieldDefinitionByPos(0), nullptr);
  // Positions run from 1 to 14 here, so 0 and 15 lie just outside and give null rather than an
  // error.
  EXPECT_EQ(file->GetFieldDefinitionByPos(15), nullptr);
  EXPECT_EQ(file->GetFieldDefinitionByNumber(-1)->FieldName.Str(), "RecordID");
  TMORVATFieldDefinition* kurs = file->GetFieldDefinitionByName("KURS");
  ASSERT_NE(kurs, nullptr);
  EXPECT_EQ(kurs->FieldPos, 7);
  EXPECT_EQ(file->GetFieldDefinitionByNumber(12)->FieldName.Str(), "Flag");
  EXPECT_EQ(file->GetFieldDefinitionByName("Ingen"), nullptr);
  EXPECT_EQ(file->GetFieldDefinitionByNumber(99), nullptr);

  // A copy, so the edits below do not reach the file's own definition until the update is called.
  TMORVATFieldDefinition renamed = *file->GetFieldDefinitionByPos(1);
  renamed.FieldName = "Fornavn";
  renamed.DataType = dtInteger;  // not taken over
  renamed.Length = 99;           // nor this
  // Makes sure no change is pending, so that the dirty flag checked below comes from the update.
  file->WriteFieldDefinitions();
  file->UpdateFieldDefinitionByPos(1, renamed);
  EXPECT_TRUE(file->FieldsAreDirty());
  EXPECT_EQ(file->GetFieldDefinitionByPos(1)->FieldName.Str(), "Fornavn");
  EXPECT_EQ(file->GetFieldDefinitionByPos(1)->DataType, dtString);
  EXPECT_EQ(file->GetFieldDefinitionByPos(1)->Length, 10);
  EXPECT_EQ(RaisedCode([&] { file->UpdateFieldDefinitionByPos(15, renamed); }),
            ErrInvalidFieldDefinition);
}

TEST(DataFileRoutines, DataSizesOfEveryType) {
  struct TCase {
    TMORVATDataType Type;
    TMORVATSubType SubType;
    std::uint16_t Length;
    std::uint16_t DataSize;
  };
  // Wide strings count two bytes a character plus one: 20 gives 41, where a narrow string gives
  // 21. Types of fixed size ignore the length, and an unknown type gets 0.
  const TCase cases[] = {
      {dtString, sbNone, 20, 21},  {dtString, sbWide, 20, 41},   {dtString, sbGUID, 38, 39},
      {dtDate, sbNone, 0, 4},      {dtBlob, sbMemo, 0, 8},       {dtBoolean, sbNone, 0, 2},
      {dtSmallInt, sbNone, 0, 2},  {dtInteger, sbAutoInc, 0, 4}, {dtFloat, sbMoney, 0, 8},
      {dtBCD, sbNone, 0, 34},      {dtBytes, sbNone, 7, 7},      {dtTime, sbNone, 0, 4},
      {dtTimestamp, sbNone, 0, 8}, {dtWord, sbNone, 0, 2},       {dtVarBytes, sbNone, 9, 9},
      {dtLargeInt, sbNone, 0, 8},  {dtUnknown, sbNone, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    TMORVATFieldDefinition d = Field("X", c.Type, c.SubType, c.Length, 3);
    EXPECT_EQ(d.DataSize, c.DataSize);
    // The decimals are taken over for every type tried, not just for the numeric ones.
    EXPECT_EQ(d.DataDecimals, 3);
  }
}

TEST(DataFileRoutines, ConstraintTexts) {
  struct TCase {
    TMORVATDataType Type;
    const char* Text;
    bool Valid;
  };
  // The keywords are matched exactly for dates but without regard to case for timestamps, which
  // also take a date keyword or a bare time. Numbers must fit their type, so 32767 is the last
  // smallint, and the decimal sign is a point. An empty text is the one constraint a BLOB accepts.
  const TCase cases[] = {
      {dtBlob, "", true},
      {dtBlob, "x", false},
      {dtString, "anything", true},
      {dtDate, "CURRENT_DATE", true},
      {dtDate, "current_date", false},
      {dtDate, "2024-03-01", true},
      {dtDate, "01.03.2024", false},
      {dtTime, "CURRENT_TIME", true},
      {dtTime, "13:45", true},
      {dtTimestamp, "current_timestamp", true},
      {dtTimestamp, "Current_Date", true},
      {dtTimestamp, "2024-03-01 13:45", true},
      {dtTimestamp, "13:45:10", true},
      {dtBoolean, "true", true},
      {dtBoolean, "ja", false},
      {dtSmallInt, "-32768", true},
      {dtSmallInt, "32768", false},
      {dtInteger, "2147483647", true},
      {dtInteger, "2147483648", false},
      {dtWord, "65535", true},
      {dtWord, "-1", false},
      {dtLargeInt, "-9223372036854775808", true},
      {dtFloat, "1.5e3", true},
      {dtFloat, "1,5", false},
      {dtBCD, "12.3456", true},
      {dtUnknown, "whatever", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsValidConstraintText(c.Text, c.Type), c.Valid) << static_cast<int>(c.Type);
  }
}

// ---------------------------------------------------------------------------
// Record slots

TEST_F(DataFileTest, RecordHeaderMembers) {
  auto file = Create(Placed({Field("A", dtInteger)}));
  TMORVATBufferPin pin;
  ASSERT_TRUE(file->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin));
  auto& record = pin.As<TMORVATRecord>();
  // Must come before the other setters: it is the one that leaves the buffer not dirty, and that
  // could no longer be seen after them.
  record.SetOriginalNumber(17);
  EXPECT_FALSE(record.IsDirty());
  EXPECT_EQ(record.OriginalNumber(), 17);
  // Original number and next free slot share the same four bytes, and the status decides whether
  // they count as a chain link. Once the status is deleted, the 17 stored above is returned as the
  // next free slot.
  EXPECT_EQ(record.NextFreeNumber(), 0);  // not deleted
  record.SetStatus(RecordStatusDeleted);
  EXPECT_TRUE(record.IsDirty());
  EXPECT_EQ(record.NextFreeNumber(), 17);
  record.SetNextFreeNumber(3);
  record.SetID(0x01020304);
  TMD5Digest hash = MD5DigestString("x");
  record.SetHash(hash);
  const std::uint8_t* b = record.Buffer();
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 3);
  // The ID is stored low byte first: 0x01020304 gives 4 at byte 5 and 1 at byte 8.
  EXPECT_EQ(b[5], 4);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(std::memcmp(b + 9, hash.Bytes.data(), 16), 0);
  EXPECT_TRUE(MD5DigestsEqual(record.Hash(), hash));
}

TEST_F(DataFileTest, ASlotTooShortForItsHeaderIsDamage) {
  MakeTable(Placed({Field("A", dtInteger)}), 1);
  // 16 bytes cannot hold the 25-byte header. The slot is still handed out; the error comes when a
  // header member is read.
  PatchRaw(File("kunder.dat"), 45, std::uint16_t{16});
  auto damaged = Open(nullptr, /*Repairing=*/true);
  TMORVATBufferPin pin;
  ASSERT_TRUE(damaged->GetBuffer(nullptr, 0, 1, false, ReadAheadNone, pin));
  EXPECT_EQ(RaisedCode([&] { pin.As<TMORVATRecord>().ID(); }), ErrDataRecordsCorrupt);
}

// A header damaged so that no slot can be placed (a record length of 0 on an
// open for a repair, a slot count at the bottom of its range): every slot is
// refused as damage, before anything is read.
TEST_F(DataFileTest, AHeaderThatPlacesNoSlotRefusesEverySlot) {
  struct TCase {
    const char* Name;
    std::int64_t At;
    std::int32_t Value;
    std::int32_t Width;
    // A record length of 0 gets past the open only in repair mode. The slot count is not among the
    // sizes an open checks, so that case uses a plain open.
    bool Repairing;
  };
  for (const TCase& c : {TCase{"RecordLengthZero", 45, 0, 2, true},
                         TCase{"SlotCountAtTheBottom", 29, INT32_MIN, 4, false}}) {
    SCOPED_TRACE(c.Name);
    MakeTable(Placed({Field("A", dtInteger)}), 2);
    if (c.Width == 2)
      PatchRaw(File("kunder.dat"), c.At, static_cast<std::uint16_t>(c.Value));
    else
      PatchRaw(File("kunder.dat"), c.At, c.Value);
    auto damaged = Open(nullptr, c.Repairing);
    // Two slots that the file does hold and the one an append would ask for; none of them may be
    // handed out. For the slot count case, IOBlocksUsed stays at the bottom of the range instead
    // of overflowing when it subtracts one.
    for (const std::int32_t number : {1, 2, 3}) {
      TMORVATBufferPin pin;
      EXPECT_EQ(RaisedCode([&] { damaged->GetBuffer(nullptr, 0, number, true, 1, pin); }),
                ErrDataRecordsCorrupt)
          << number;
      EXPECT_FALSE(pin);
    }
    // No miss is counted, which shows that the refusal comes before the cache tries to fetch the
    // slot.
    EXPECT_EQ(damaged->CacheMisses(), 0u);
    damaged->CloseFile();
    ASSERT_EQ(::unlink(File("kunder.dat").c_str()), 0);
  }
}

}  // namespace
}  // namespace morvat
