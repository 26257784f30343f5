/*
 * Checks the server configuration against the bytes it stores on disk and the answers it gives in
 * memory. One group of helpers builds such a file from nothing: fields are appended to a body,
 * which is deflated, then encrypted behind a clear version; the reverse path decodes what the
 * server wrote. The tests run on a fixture holding one configuration and one recording host, and
 * reopening the configuration stands in for a server restart. Some tests replace the engine's file
 * factory to make chosen calls fail, or to stop a write between two renames.
 */
#include "engine/server/server_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/base/os_file.h"
#include "engine/base/value_routines.h"
#include "engine/server/server_test_host.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/test_engine.h"
#include "testing/child_process.h"
#include "testing/engine/faulty_file.h"
#include "testing/file_bytes.h"

namespace server_configuration_test {

using mtest::TBytes;
using namespace morvat;

// Part of the body compared byte for byte below, so a change of even one character here must match
// the text the server itself stores.
constexpr std::string_view AdminDescription =
    "Default Administrator - For security reasons please remove after establishing existing "
    "users and administrators";

// A configuration body written byte by byte as the file format lays it out.
class TBody {
 public:
  // The integer writers go through here and hand back the same object, so that a record can be
  // written as one chain in file order.
  TBody& Raw(std::initializer_list<std::uint8_t> Values) {
    B.insert(B.end(), Values);
    return *this;
  }
  TBody& U8(std::uint8_t Value) { return Raw({Value}); }
  // Low byte first whatever the host's own byte order: 300 (0x012c) becomes 2c 01.
  TBody& U16(std::uint16_t Value) {
    return Raw({static_cast<std::uint8_t>(Value), static_cast<std::uint8_t>(Value >> 8)});
  }
  // The cast to unsigned keeps the bit pattern, so -1 goes out as four ff bytes.
  TBody& I32(std::int32_t Value) {
    const auto v = static_cast<std::uint32_t>(Value);
    return Raw({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
  }
  // The bit pattern of the double is copied out unchanged, so NaN and the infinities pass through
  // as they are, and is then written from its lowest byte up.
  TBody& F64(double Value) {
    std::uint64_t bits;
    std::memcpy(&bits, &Value, 8);
    for (int i = 0; i < 8; ++i)
      U8(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  // A 4-byte length and the characters.
  TBody& Str(std::string_view Text) {
    // The length counts bytes and no terminator follows, so "Carl" takes 4 + 4 = 8 bytes and an
    // empty text just four zero bytes.
    I32(static_cast<std::int32_t>(Text.size()));
    B.insert(B.end(), Text.begin(), Text.end());
    return *this;
  }
  TBytes B;
};

// The buffer starts at zlib's upper bound for this input; compress2 then sets size to the length
// really used, and the rest is cut off.
TBytes Deflate(const TBytes& Body, int Level) {
  uLongf size = ::compressBound(Body.size());
  TBytes out(size);
  EXPECT_EQ(::compress2(out.data(), &size, Body.data(), Body.size(), Level), Z_OK);
  out.resize(size);
  return out;
}

// The inflated length isn't stored, so the output is collected in chunks until zlib reports
// something other than Z_OK. A stream that stops too early makes no more progress, which ends the
// loop with an error and fails the expectation instead of looping forever.
TBytes Inflate(const TBytes& Stream) {
  z_stream zs{};
  EXPECT_EQ(::inflateInit(&zs), Z_OK);
  zs.next_in = const_cast<Bytef*>(Stream.data());
  zs.avail_in = static_cast<uInt>(Stream.size());
  TBytes out;
  int result = Z_OK;
  while (result == Z_OK) {
    std::uint8_t chunk[4096];
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    result = ::inflate(&zs, Z_NO_FLUSH);
    // avail_out is what zlib left free, so the difference is the number of bytes it produced this
    // round.
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
  }
  EXPECT_EQ(result, Z_STREAM_END);
  ::inflateEnd(&zs);
  return out;
}

// Blowfish in CBC mode from a zero vector, keyed with MD5 of the password,
// over the whole 8-byte blocks from Offset on.
void Cipher(TBytes& Bytes, std::size_t Offset, std::string_view Password, bool Encrypt) {
  // The state is made anew for each call because it carries the chaining value from block to
  // block. The blocks must therefore be taken in file order, and encryption and decryption must
  // begin at the same offset.
  const TMD5Digest key = MD5DigestString(Password);
  TBlowfishState state;
  BlowfishInit(state, key.Bytes.data(), key.Bytes.size(), nullptr);
  // A tail of fewer than 8 bytes is left as it is. With 29 bytes and an offset of 8, the blocks at
  // 8 and 16 are handled and the last 5 bytes, from 24 on, stay untouched.
  for (std::size_t i = Offset; i + 8 <= Bytes.size(); i += 8)
    Encrypt ? BlowfishEncryptCBC(state, &Bytes[i]) : BlowfishDecryptCBC(state, &Bytes[i]);
}

// A whole configuration file: the version, then the body deflated and
// encrypted.
TBytes ConfigFileBytes(std::int64_t Version, const TBytes& Body,
                       std::string_view Password = "quintamblor", int Level = 9) {
  // The version takes 8 bytes, written as two halves with the low one first. The upper half only
  // extends the sign, so -45100 gets ff bytes there; versions have to fit in 32 bits.
  TBytes bytes = TBody().I32(static_cast<std::int32_t>(Version)).I32(Version < 0 ? -1 : 0).B;
  const TBytes stream = Deflate(Body, Level);
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  // Starting at 8 leaves the version in clear, so it can be read before anything is decrypted.
  Cipher(bytes, 8, Password, /*Encrypt=*/true);
  return bytes;
}

// What a configuration file holds once decrypted and inflated; the body is still in its raw field
// layout.
struct TDecoded {
  std::int64_t Version;
  TBytes Body;
};
TDecoded DecodeConfigFile(const std::string& FileName) {
  TBytes bytes = mtest::ReadBytes(FileName);
  EXPECT_GE(bytes.size(), 8u);
  // The expectation alone would not stop the function, and the code below needs eight bytes for
  // the version.
  if (bytes.size() < 8) return {0, {}};
  std::int64_t version = 0;
  // Goes from the highest byte down, because the version is stored with its lowest byte first.
  for (int i = 7; i >= 0; --i)
    version = version << 8 | bytes[static_cast<std::size_t>(i)];
  Cipher(bytes, 8, "quintamblor", /*Encrypt=*/false);
  return {version, Inflate(TBytes(bytes.begin() + 8, bytes.end()))};
}

// A body as a server of the version wrote it: one address, one user "Carl",
// one database "Sales" (its path stored with "\"), one procedure "Close"
// (from 4.05) and one event "Nightly".
TBytes HandBody(std::int64_t Version) {
  // The order of the fields is the format itself. Nothing in the body marks where a field begins,
  // so one field too many or too few for a version shifts everything after it.
  TBody body;
  // One authorised address, no blocked ones, a flag byte, five 16-bit settings and the temporary
  // directory: 34 bytes up to the count of users. The test of unreadable files computes its cut
  // from this length.
  body.I32(1).Str("*").I32(0).U8(0).U16(10).U16(300).U16(30).U16(600).U16(5).Str("/tmp/x");
  body.I32(1).Str("Carl").Str("C").Str("pw").Str("d").U8(0);
  // The user's connection limit; older bodies end the user record with the administrator flag.
  if (Version >= 40900) body.U16(7);
  body.I32(1).Str("Sales");
  if (Version >= 42200) body.Str("Sales db");
  body.Str("\\srv\\sales").I32(1).Str("*").I32(3);
  // Before 40500 the whole list is absent, its count included, and the count of events follows the
  // databases directly.
  if (Version >= 40500) {
    body.I32(1).Str("Close");
    if (Version >= 42300) body.Str("Closing");
    body.I32(1).Str("c*").I32(1);
  }
  body.I32(1).Str("Nightly").Str("every night").U8(rtDaily);
  body.F64(45000).F64(46000).F64(0.25).F64(0.75);
  // The interval in two bytes, two day flags, then all seven day flags, the day of the month and
  // the day of the week.
  body.Raw({1, 0, 0, 0}).Raw({0, 0, 0, 0, 0, 0, 0}).U8(1).U8(2);
  body.Raw({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}).F64(45100.5);
  return body.B;
}

// Gives each test one configuration at a time, on a file in the test's own directory, together
// with the host that records its log.
class ServerConfigurationTest : public mtest::EngineTest {
 protected:
  void TearDown() override {
    // The configuration points to FHost and is let go before the base class takes down what it set
    // up.
    FConfig.reset();
    mtest::EngineTest::TearDown();
  }

  std::string ConfigName() const { return File("server.scf"); }
  std::string BackupName() const { return File("server.scb"); }

  // A configuration of the test's file, read from it.
  TMORVATServerConfiguration& Open() {
    // The former configuration is destroyed before the new one is made, so a reference from an
    // earlier call dangles after this. Tests that reopen take the new reference or go through
    // FConfig.
    FConfig.reset();
    FConfig = std::make_unique<TMORVATServerConfiguration>(&FHost);
    FConfig->SetConfigFileName(ConfigName());
    FConfig->ReadFromFile();
    return *FConfig;
  }

  // The error lines logged so far.
  std::vector<std::string> Errors() const {
    // The host outlives every reopening, so this list holds the errors of the whole test and not
    // only those of the last read.
    std::vector<std::string> texts;
    for (const mtest::TLogLine& line : FHost.Lines())
      if (line.Category == lcError) texts.push_back(line.Text);
    return texts;
  }

  // Declared before FConfig and thus destroyed after it, since the configuration keeps a pointer
  // to it.
  mtest::TRecordingHost FHost;
  std::unique_ptr<TMORVATServerConfiguration> FConfig;
};

// Whether the configuration is exactly the default one.
void ExpectDefaults(const TMORVATServerConfiguration& Config) {
  // A list of just one user also proves that nothing from a half-read file was left behind.
  EXPECT_THAT(Config.GetUserList(), testing::ElementsAre("Admin"));
  EXPECT_TRUE(Config.LoginUser("Admin", "KeqWorp"));
  EXPECT_TRUE(Config.GetAllDatabaseList().empty());
  EXPECT_TRUE(Config.GetAllProcedureList().empty());
  EXPECT_TRUE(Config.GetEventList().empty());
  const TMORVATConfigServer server = Config.GetServer();
  EXPECT_THAT(server.AuthorizedAddresses, testing::ElementsAre("*"));
  EXPECT_EQ(server.Timeout, 300);
  EXPECT_EQ(server.MaxConnections, 1024);
}

TEST_F(ServerConfigurationTest, DefaultsAreWrittenAsTheGoldenFile) {
  TMORVATServerConfiguration& config = Open();
  ExpectDefaults(config);
  EXPECT_FALSE(config.IsDirty());
  // Taking the defaults because there is no file yet neither creates one nor counts as a change.
  EXPECT_FALSE(PhysicalFileExists(ConfigName()));
  TMORVATConfigServer server = config.GetServer();
  // The directory is part of the compared bytes, so it gets a known value of three characters. The
  // modify call is also what first puts the file on disk.
  server.TemporaryDirectory = "/t/";
  config.ModifyServer(server);
  EXPECT_FALSE(config.IsDirty());

  const TBytes file = mtest::ReadBytes(ConfigName());
  ASSERT_GT(file.size(), 8u);
  // These bytes are compared as they lie in the file, because the cipher starts only after them.
  EXPECT_EQ(TBytes(file.begin(), file.begin() + 8),
            (TBytes{0x2c, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // Checked on its own first, so that a mistyped constant shows here and not as an unclear
  // difference somewhere in the body.
  ASSERT_EQ(AdminDescription.size(), 111u);
  TBody expected;
  expected.Raw({0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00,
                0x00, 0x00, 0x00, 0x04, 0x2c, 0x01, 0x1e, 0x00, 0xc0, 0xa8, 0x40, 0x00,
                0x03, 0x00, 0x00, 0x00, 0x2f, 0x74, 0x2f, 0x01, 0x00, 0x00, 0x00});
  expected.Str("Admin").Str("Server Administrator").Str("KeqWorp").Str(AdminDescription);
  // The administrator flag and the limit of 100 connections end the user record; the three zero
  // counts are the empty lists of databases, procedures and events.
  expected.Raw({0x01, 0x64, 0x00}).I32(0).I32(0).I32(0);
  // Whole blocks decrypted, a last part shorter than a block taken as it
  // stands: the stream inflates only so.
  EXPECT_EQ(DecodeConfigFile(ConfigName()).Body, expected.B);
}

TEST_F(ServerConfigurationTest, EventIntervalRepeatsTwoDayFlags) {
  TMORVATServerConfiguration& config = Open();
  TMORVATConfigEvent event;
  event.Description = "weekly";
  event.RunType = rtWeekly;
  event.StartDate = 45000;
  event.EndDate = 46000.5;
  event.StartTime = 0.125;
  event.EndTime = 0.875;
  event.Interval = 2;
  event.Days[0] = event.Days[1] = true;  // Sunday and Monday
  event.DayOfMonth = 3;
  event.DayOfWeek = 4;
  event.Months[0] = event.Months[11] = true;
  ASSERT_TRUE(config.AddEvent("Sweep", event));

  TBody record;
  record.Str("Sweep").Str("weekly").U8(3).F64(45000).F64(46000.5).F64(0.125).F64(0.875);
  // Interval 2 comes first, then the flags of Sunday and Monday, then all seven days beginning
  // with the same two. The four 01 bytes in a row are therefore two flags written twice.
  record.Raw({0x02, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  record.U8(3).U8(4).Raw({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).F64(0);
  // Events are the last list, so the only event ends the body. Its record is 85 bytes long, and
  // comparing from the end makes the test independent of the defaults in front of it.
  const TBytes body = DecodeConfigFile(ConfigName()).Body;
  ASSERT_GE(body.size(), record.B.size());
  EXPECT_EQ(TBytes(body.end() - static_cast<std::ptrdiff_t>(record.B.size()), body.end()),
            record.B);
  // The count of events stands just before it.
  EXPECT_EQ(TBytes(body.end() - static_cast<std::ptrdiff_t>(record.B.size()) - 4,
                   body.end() - static_cast<std::ptrdiff_t>(record.B.size())),
            (TBytes{1, 0, 0, 0}));
}

TEST_F(ServerConfigurationTest, BodiesAreReadByTheRulesOfTheirVersion) {
  // The limits at which the layout changes appear with a version below each: 40400 and 40500,
  // 40800 and 40900, 42100 and 42200, 42200 and 42300. 46000 shows that a higher version than the
  // tests use elsewhere is read by the newest rules.
  for (const std::int64_t version :
       {40000, 40400, 40500, 40800, 40900, 42100, 42200, 42300, 45100, 46000}) {
    SCOPED_TRACE(version);
    mtest::WriteBytes(ConfigName(), ConfigFileBytes(version, HandBody(version)));
    TMORVATServerConfiguration& config = Open();
    EXPECT_TRUE(Errors().empty());

    std::string password, description, path;
    std::uint16_t maxConnections = 0;
    // Starts as the opposite of the stored value, so the check below fails if the call leaves it
    // alone.
    bool administrator = true;
    ASSERT_TRUE(config.GetUser("CARL", password, maxConnections, administrator, description));
    EXPECT_EQ(password, "pw");
    // A body without the field gives the user a limit of 100, not zero, which would let nobody
    // connect.
    EXPECT_EQ(maxConnections, version >= 40900 ? 7 : 100);
    EXPECT_FALSE(administrator);
    ASSERT_TRUE(config.GetDatabase("sales", description, path));
    EXPECT_EQ(description, version >= 42200 ? "Sales db" : "");
    // The body holds this path with backslashes; they are turned into slashes on reading.
    EXPECT_EQ(path, "/srv/sales");
    if (version >= 40500) {
      ASSERT_TRUE(config.GetProcedure("Close", description));
      EXPECT_EQ(description, version >= 42300 ? "Closing" : "");
      EXPECT_TRUE(config.CheckForProcedure("carl", "Close"));
    } else {
      EXPECT_TRUE(config.GetAllProcedureList().empty());
    }
    // The event after them is read from its place whatever came before.
    TMORVATConfigEvent event;
    ASSERT_TRUE(config.GetEvent("Nightly", event));
    EXPECT_EQ(event.Description, "every night");
    EXPECT_EQ(event.RunType, rtDaily);
    EXPECT_EQ(event.Interval, 1);
    EXPECT_EQ(event.DayOfWeek, 2);
    // The last field of the body. If any rule above had read a byte too many or too few, this
    // value would be wrong or the read would have failed.
    EXPECT_EQ(event.LastRun, 45100.5);
    EXPECT_EQ(config.GetServer().MaxDeadSessions, 5);
    EXPECT_EQ(config.GetServer().TemporaryDirectory, "/tmp/x");
  }
}

TEST_F(ServerConfigurationTest, AFileThatCannotBeReadIsKeptAndTheDefaultsTaken) {
  const TBytes good = HandBody(45100);
  // Cut inside the users list: after the temporary directory, the count of
  // users and half the name of the first.
  const std::size_t usersAt = 4 + 5 + 4 + 1 + 10 + 4 + 6;
  // The sum is 34, so 44 bytes remain: the users' count, the length of the first name and its
  // letters "Ca". The length still promises four characters where only two are left.
  TBytes truncated(good.begin(), good.begin() + usersAt + 4 + 6);
  TBytes hugeCount = good;
  // The top byte of the count, stored last. 01 00 00 00 turns into 01 00 00 7f, a count of over
  // two thousand million users in a body of a few hundred bytes.
  hugeCount[usersAt + 3] = 0x7f;
  TBytes negativeLength = good;
  // All four bytes of the first name's length become ff, which is -1 as a signed number.
  std::fill(negativeLength.begin() + usersAt + 4, negativeLength.begin() + usersAt + 8, 0xff);
  struct TCase {
    const char* Name;
    TBytes File;
  } cases[] = {
      {"body cut in the users list", ConfigFileBytes(45100, truncated)},
      {"user count of 0x7f000001", ConfigFileBytes(45100, hugeCount)},
      {"negative string length", ConfigFileBytes(45100, negativeLength)},
      {"version 3.99", ConfigFileBytes(39900, good)},
      {"negative version", ConfigFileBytes(-45100, good)},
      {"other password", ConfigFileBytes(45100, good, "another")},
      {"zlib stream cut",
       [&] {
         TBytes file = ConfigFileBytes(45100, good);
         // With its last 20 bytes gone, the zlib stream has neither its end nor the checksum that
         // closes it.
         file.resize(file.size() - 20);
         return file;
       }()},
      {"shorter than the version", TBytes{0x2c, 0xb0, 0}},
      {"inflates past 64 MiB", ConfigFileBytes(45100, TBytes((64u << 20) + 1), "quintamblor", 1)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case must leave its own copy under this name; one from the case before could otherwise
    // pass for it. Removing a file that isn't there is no error.
    std::filesystem::remove(ConfigName() + ".bad");
    mtest::WriteBytes(ConfigName(), c.File);
    TMORVATServerConfiguration& config = Open();
    ExpectDefaults(config);
    EXPECT_FALSE(config.IsDirty());
    EXPECT_THAT(Errors(), testing::Contains("Configuration file corrupted or invalid, server "
                                            "starting using default settings"));
    // Kept aside, so that no later write puts anything over it.
    EXPECT_FALSE(PhysicalFileExists(ConfigName()));
    EXPECT_EQ(mtest::ReadBytes(ConfigName() + ".bad"), c.File);
    // One change per case, and no more. The first write finds no old file to keep, but a second
    // would leave a backup, and the next case would then be answered from that backup instead of
    // the defaults.
    ASSERT_TRUE(config.AddUser("Dora", "pw", 1, false, ""));
    EXPECT_FALSE(PhysicalFileExists(BackupName()));
    EXPECT_EQ(mtest::ReadBytes(ConfigName() + ".bad"), c.File);
    EXPECT_THAT(Open().GetUserList(), testing::ElementsAre("Admin", "Dora"));
    std::filesystem::remove(ConfigName());
  }
}

TEST_F(ServerConfigurationTest, ADamagedFileFallsBackToTheBackup) {
  TMORVATServerConfiguration& config = Open();
  // Two changes are needed: the first creates the file, the second moves that state to the backup.
  // The backup thus has Erik but not Frida.
  ASSERT_TRUE(config.AddUser("Erik", "pw", 2, false, ""));
  ASSERT_TRUE(config.AddUser("Frida", "pw", 2, false, ""));
  // The backup holds the state before the last change.
  TBytes damaged = mtest::ReadBytes(ConfigName());
  // The middle lies behind the version, in the encrypted part. A changed byte there garbles its
  // whole block and one byte of the next on decryption, so the zlib stream no longer checks out.
  damaged[damaged.size() / 2] ^= 0x55;
  mtest::WriteBytes(ConfigName(), damaged);

  TMORVATServerConfiguration& reread = Open();
  EXPECT_THAT(reread.GetUserList(), testing::ElementsAre("Admin", "Erik"));
  EXPECT_THAT(Errors(),
              testing::Contains("Configuration file corrupted or invalid, server starting using "
                                "backup file " +
                                BackupName()));
  EXPECT_EQ(mtest::ReadBytes(ConfigName() + ".bad"), damaged);
  // The file is whole again at once, the backup left as it was.
  EXPECT_FALSE(reread.IsDirty());
  // The restored file holds the backup's state, so the open that follows reads it by itself and
  // needs no second fallback.
  EXPECT_EQ(DecodeConfigFile(ConfigName()).Body, DecodeConfigFile(BackupName()).Body);
  EXPECT_THAT(Open().GetUserList(), testing::ElementsAre("Admin", "Erik"));
}

TEST_F(ServerConfigurationTest, OutOfRangeValuesAreKeptOrRaisedToTheirLeast) {
  TBody body;
  // Both address lists are empty and all five 16-bit settings are zero, the lowest value the
  // format can hold.
  body.I32(0).I32(0).U8(1).U16(0).U16(0).U16(0).U16(0).U16(0).Str("C:\\temp\\srv");
  body.I32(0).I32(0).I32(0);
  body.I32(1).Str("Odd").Str("").U8(9);
  body.F64(std::numeric_limits<double>::quiet_NaN())
      .F64(1e300)
      .F64(-1e300)
      .F64(std::numeric_limits<double>::infinity());
  // Flags are stored here as 2 and 7 instead of 1: any value other than zero has to be read as
  // set.
  body.Raw({0xff, 0xff, 2, 0}).Raw({2, 0, 0, 0, 0, 0, 0}).U8(40).U8(0);
  body.Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}).F64(-5);
  mtest::WriteBytes(ConfigName(), ConfigFileBytes(45100, body.B));

  // The first pass reads the bytes made by hand, the second what the server wrote from them. The
  // same checks in both prove that odd values survive a write as well as a read.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as read" : "as written back and read again");
    TMORVATServerConfiguration& config = Open();
    EXPECT_TRUE(Errors().empty());
    const TMORVATConfigServer server = config.GetServer();
    // Nothing is authorised: every address is refused.
    EXPECT_FALSE(config.CheckIPAddress("127.0.0.1"));
    // Only the timeout and the dead session interval have a least value of 1; the zero limit of
    // connections below is kept.
    EXPECT_EQ(server.Timeout, 1);
    EXPECT_EQ(server.DeadSessionInterval, 1);
    EXPECT_EQ(server.MaxConnections, 0);
    EXPECT_EQ(server.TemporaryDirectory, "C:/temp/srv");
    TMORVATConfigEvent event;
    ASSERT_TRUE(config.GetEvent("Odd", event));
    EXPECT_EQ(static_cast<int>(event.RunType), 9);
    // NaN is unequal even to itself, so an equality check would fail here although the value was
    // kept.
    EXPECT_TRUE(std::isnan(event.StartDate));
    EXPECT_EQ(event.EndDate, 1e300);
    EXPECT_EQ(event.EndTime, std::numeric_limits<double>::infinity());
    EXPECT_EQ(event.Interval, 0xffff);
    EXPECT_TRUE(event.Days[0]);
    EXPECT_EQ(event.DayOfMonth, 40);
    EXPECT_EQ(event.DayOfWeek, 0);
    EXPECT_TRUE(event.Months[11]);
    EXPECT_EQ(event.LastRun, -5);
    // Nothing is changed; the call serves only to write the file for the second pass.
    config.ModifyServer(config.GetServer());
  }
  TMORVATServerConfiguration& config = Open();
  TMORVATConfigServer server = config.GetServer();
  // The same least values hold for settings made at run time, not only for those read from a file.
  server.Timeout = 0;
  server.DeadSessionInterval = 0;
  config.ModifyServer(server);
  EXPECT_EQ(config.Timeout(), 1);
  EXPECT_EQ(config.DeadSessionInterval(), 1);
}

TEST_F(ServerConfigurationTest, AFailedWriteKeepsTheOldFileAndTheChangeMarked) {
  auto faults = std::make_shared<mtest::TFileFaults>();
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  struct TCase {
    const char* Name;
    mtest::TFileCall Call;
    mtest::TFileFault Fault;
    // The failure came after the new file took the name.
    bool NewFileInPlace;
  } cases[] = {
      {"write, disk full", mtest::TFileCall::Write, mtest::TFileFault::DiskFull, false},
      {"short write", mtest::TFileCall::Write, mtest::TFileFault::Short, false},
      {"flush", mtest::TFileCall::Flush, mtest::TFileFault::IOError, false},
      {"exchange of the names", mtest::TFileCall::Rename, mtest::TFileFault::IOError, false},
  };
  // Counts over the whole test, so the cases compare it with the number taken just before the
  // fault.
  const auto failuresLogged = [&] {
    return FHost.LinesStarting("Server could not save configuration file to disk - ").size();
  };
  int users = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMORVATServerConfiguration& config = Open();
    // Gives the file a known good state that the failing write must not harm. The counter keeps
    // the names apart, since a name already taken is refused.
    ASSERT_TRUE(config.AddUser("Before" + std::to_string(users++), "pw", 1, false, ""));
    const TBytes before = mtest::ReadBytes(ConfigName());
    const std::vector<std::string> names = config.GetUserList();
    const std::size_t failures = failuresLogged();

    // Counts are running totals, so the total plus one means the next call of this kind.
    faults->FailCall(c.Call, faults->Count(c.Call) + 1, c.Fault);
    // True although the write fails: the answer tells whether the user was added in memory. The
    // failure shows only in the log and in the dirty mark.
    EXPECT_TRUE(config.AddUser("Late", "pw", 1, false, ""));
    // Proves that the fault was really met; without this, a write that never made the call would
    // pass unnoticed.
    EXPECT_EQ(faults->Injected(), 1);
    faults->ClearPlanned();
    EXPECT_EQ(failuresLogged(), failures + 1);
    EXPECT_TRUE(config.IsDirty());
    EXPECT_EQ(mtest::ReadBytes(ConfigName()), before);
    EXPECT_FALSE(PhysicalFileExists(ConfigName() + ".tmp"));
    EXPECT_TRUE(config.LoginUser("Late", "pw"));

    // The next write takes the change along.
    EXPECT_TRUE(config.WriteToFile());
    EXPECT_FALSE(config.IsDirty());
    std::vector<std::string> after = names;
    after.push_back("Late");
    // The list comes back sorted while "Late" was appended at the end, so the order is left out of
    // the comparison.
    EXPECT_THAT(Open().GetUserList(), testing::UnorderedElementsAreArray(after));
    // Reached through FConfig because the line above has replaced the object behind config. The
    // user has to go so that the next case can add the same name.
    ASSERT_TRUE(FConfig->DeleteUser("Late"));
    faults = std::make_shared<mtest::TFileFaults>();
    Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  }
  // A failure once the new file has its name leaves the new file whole.
  TMORVATServerConfiguration& config = Open();
  // The first rename from here gives the new file its name; the second, which keeps the old file
  // as the backup, is the one that fails. The change stays marked although the file already holds
  // it.
  faults->FailCall(mtest::TFileCall::Rename, faults->Count(mtest::TFileCall::Rename) + 2,
                   mtest::TFileFault::IOError);
  EXPECT_TRUE(config.AddUser("Gustav", "pw", 1, false, ""));
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_TRUE(config.IsDirty());
  faults->ClearPlanned();
  EXPECT_TRUE(Open().LoginUser("Gustav", "pw"));
  EXPECT_TRUE(FHost.LinesStarting("Configuration file").empty());
}

TEST_F(ServerConfigurationTest, AKilledWriterLeavesAWholeFile) {
  Open().AddUser("First", "pw", 1, false, "");
  // The parent lets go of its own configuration before the child opens the same file.
  FConfig.reset();
  // Killed just after the names were exchanged, before the old file became
  // the backup.
  {
    mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
      auto faults = std::make_shared<mtest::TFileFaults>();
      faults->SetOnRenamed([&](std::string_view NewName) {
        // The hook runs for every rename, also the one that makes the backup. Only the new file
        // taking its final name is the moment wanted.
        if (!NewName.ends_with(".scf")) return;
        Self.SignalParent();
        // The parent sends no signal in return, so the child stays stopped at this point of the
        // write.
        Self.WaitForParent();
      });
      Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
      TMORVATServerConfiguration config(nullptr);
      config.SetConfigFileName(ConfigName());
      config.ReadFromFile();
      config.AddUser("Second", "pw", 1, false, "");
      return 0;
    });
    ASSERT_TRUE(child.WaitForChild());
  }
  // "Second" is there although its write never finished: once the new file has the name, the
  // change counts.
  EXPECT_THAT(Open().GetUserList(), testing::ElementsAre("Admin", "First", "Second"));
  EXPECT_TRUE(Errors().empty());
  FConfig.reset();

  // Killed wherever it is while it adds users one after another: every user
  // added before it said so is there, and the file reads.
  {
    mtest::ChildProcess child([&](mtest::ChildProcess& Self) {
      TMORVATServerConfiguration config(nullptr);
      config.SetConfigFileName(ConfigName());
      config.ReadFromFile();
      // Has no end of its own, so the child is still writing at some unforeseeable point when it
      // is stopped.
      for (int i = 0;; ++i) {
        config.AddUser("U" + std::to_string(i), "pw", 1, false, "");
        // Sent after the twentieth call has returned, so U0 to U19 must be in the file. Later
        // users may or may not be, and the parent doesn't look for them.
        if (i == 19) Self.SignalParent();
      }
      return 0;
    });
    ASSERT_TRUE(child.WaitForChild());
  }
  TMORVATServerConfiguration& config = Open();
  EXPECT_TRUE(Errors().empty());
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(config.LoginUser("U" + std::to_string(i), "pw")) << i;
}

TEST_F(ServerConfigurationTest, AddressesAreCheckedAgainstBothLists) {
  TMORVATServerConfiguration& config = Open();
  TMORVATConfigServer server = config.GetServer();
  // An empty list authorises nobody; it doesn't mean that there is no restriction. The empty
  // address is refused as well.
  server.AuthorizedAddresses.clear();
  config.ModifyServer(server);
  for (const char* address : {"127.0.0.1", "10.0.0.1", ""})
    EXPECT_FALSE(config.CheckIPAddress(address)) << address;

  server.AuthorizedAddresses = {"*"};
  // A blocked address is refused even though "*" authorises it. The dot before the star counts:
  // the pattern ends the third number at 1, so an address with 10 in that place still gets in.
  server.BlockedAddresses = {"192.168.1.*"};
  config.ModifyServer(server);
  EXPECT_FALSE(config.CheckIPAddress("192.168.1.7"));
  EXPECT_TRUE(config.CheckIPAddress("10.0.0.1"));
  EXPECT_TRUE(config.CheckIPAddress("192.168.10.7"));

  server.AuthorizedAddresses = {"10.*", "127.0.0.1"};
  server.BlockedAddresses = {"10.0.0.9"};
  config.ModifyServer(server);
  EXPECT_TRUE(config.CheckIPAddress("10.1.2.3"));
  EXPECT_TRUE(config.CheckIPAddress("127.0.0.1"));
  EXPECT_FALSE(config.CheckIPAddress("10.0.0.9"));
  EXPECT_FALSE(config.CheckIPAddress("11.0.0.1"));
}

TEST_F(ServerConfigurationTest, LoginsFindTheUserWithoutCaseAndThePasswordExactly) {
  TMORVATServerConfiguration& config = Open();
  // The name is tried in three spellings, which all work. The password fails on a change of case,
  // an added space, a missing last letter, a doubling and when empty, so neither a prefix nor a
  // longer text is enough.
  struct TCase {
    const char* User;
    const char* Password;
    bool LogsIn;
  } cases[] = {{"Admin", "KeqWorp", true},
               {"ADMIN", "KeqWorp", true},
               {"admin", "KeqWorp", true},
               {"Admin", "keqWorp", false},
               {"Admin", "KEQWORP", false},
               {"Admin", "KeqWorp ", false},
               {"Admin", "KeqWor", false},
               {"Admin", "KeqWorpKeqWorp", false},
               {"Admin", "", false},
               {"Admin2", "KeqWorp", false},
               {"", "", false}};
  for (const TCase& c : cases)
    EXPECT_EQ(config.LoginUser(c.User, c.Password), c.LogsIn) << c.User << "/" << c.Password;
}

TEST_F(ServerConfigurationTest, RightsComeFromTheFirstMatchingPatternInSortedOrder) {
  TMORVATServerConfiguration& config = Open();
  bool directoryError = true;
  ASSERT_TRUE(config.AddDatabase("Sales", "", directoryError, Dir() + "/sales"));
  ASSERT_TRUE(config.AddDatabase("Stock", "", directoryError, Dir() + "/stock"));
  ASSERT_TRUE(config.AddUser("guest", "pw", 5, false, ""));
  ASSERT_TRUE(config.AddUser("gunnar", "pw", 5, false, ""));
  ASSERT_TRUE(config.AddUser("Boss", "pw", 5, true, ""));
  // Added in the other order; "*" sorts first.
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "guest", ConfigRightRead));
  ASSERT_TRUE(config.AddDatabaseUser("Sales", "*", AllDatabaseRights));
  // A match with no rights is an answer too: it ends the search and refuses the user.
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "gu*", 0));
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "GUEST", ConfigRightRead | 2));
  ASSERT_TRUE(config.AddDatabaseUser("Stock", "zz", AllDatabaseRights));

  // "*" comes before "guest", so the general entry decides and the user's own narrower one is
  // never reached.
  EXPECT_EQ(config.GetDatabaseRights("guest", "Sales"), AllDatabaseRights);
  // "gu*" sorts before "GUEST" ('*' is 0x2a, 'E' 0x45): its rights decide.
  EXPECT_EQ(config.GetDatabaseRights("guest", "Stock"), 0u);
  EXPECT_EQ(config.GetDatabaseRights("nobody", "Stock"), 0u);
  // An administrator needs no matching pattern, but the database has to exist: the unknown one
  // below gives no rights even to Boss.
  EXPECT_EQ(config.GetDatabaseRights("Boss", "Stock"), AllDatabaseRights);
  EXPECT_EQ(config.GetDatabaseRights("Boss", "Nowhere"), 0u);
  std::vector<std::string> patterns;
  ASSERT_TRUE(config.GetDatabaseUserList("stock", patterns));
  EXPECT_THAT(patterns, testing::ElementsAre("gu*", "GUEST", "zz"));

  std::string path;
  EXPECT_TRUE(config.CheckForDatabase("gunnar", "sales", path));
  EXPECT_EQ(path, Dir() + "/sales");
  EXPECT_FALSE(config.CheckForDatabase("gunnar", "Stock", path));
  EXPECT_TRUE(config.CheckForDatabase("Boss", "Stock", path));
  // With the check, only databases open to the user are listed: "*" grants Sales, while "gu*"
  // answers for Stock with no rights. Without it, the names come back whatever the rights.
  EXPECT_THAT(config.GetDatabaseList("gunnar", /*Check=*/true), testing::ElementsAre("Sales"));
  EXPECT_THAT(config.GetDatabaseList("gunnar", /*Check=*/false),
              testing::ElementsAre("Sales", "Stock"));
  EXPECT_THAT(config.GetDatabaseList("boss", /*Check=*/true),
              testing::ElementsAre("Sales", "Stock"));

  ASSERT_TRUE(config.AddProcedure("Close", "month end"));
  ASSERT_TRUE(config.AddProcedureUser("Close", "g*", ConfigRightExecute));
  ASSERT_TRUE(config.AddProcedureUser("Close", "GUEST", 0));
  // "g*" sorts before "GUEST", so its right to execute wins over the zero in the user's own entry.
  EXPECT_TRUE(config.CheckForProcedure("guest", "close"));
  EXPECT_FALSE(config.CheckForProcedure("nobody", "Close"));
  EXPECT_TRUE(config.CheckForProcedure("Boss", "Close"));
  EXPECT_FALSE(config.CheckForProcedure("Boss", "Open"));
  EXPECT_THAT(config.GetProcedureList("nobody", true), testing::IsEmpty());
  EXPECT_THAT(config.GetProcedureList("gunnar", true), testing::ElementsAre("Close"));
}

TEST_F(ServerConfigurationTest, ConnectionsAreCountedWithinTheUsersLimit) {
  TMORVATServerConfiguration& config = Open();
  ASSERT_TRUE(config.AddUser("Hanne", "pw", 2, false, ""));
  // The call doesn't only check, it also takes a connection when one is free. With a limit of 2,
  // two calls succeed; the third is refused and not counted, so the count stays at 2.
  EXPECT_TRUE(config.CheckUserMaxConnections("hanne"));
  EXPECT_TRUE(config.CheckUserMaxConnections("HANNE"));
  EXPECT_FALSE(config.CheckUserMaxConnections("Hanne"));
  EXPECT_EQ(config.UserConnections("Hanne"), 2);
  EXPECT_FALSE(config.CheckUserMaxConnections("Nobody"));
  // A change of the user keeps the count.
  ASSERT_TRUE(config.ModifyUser("Hanne", "pw2", 3, false, "more"));
  EXPECT_EQ(config.UserConnections("Hanne"), 2);
  EXPECT_TRUE(config.CheckUserMaxConnections("Hanne"));
  // The count stands at 3 here. Five disconnects bring it to 0 and no lower, so surplus ones
  // cannot give the user extra connections later.
  for (int i = 0; i < 5; ++i)
    config.DisconnectUser("Hanne");
  EXPECT_EQ(config.UserConnections("Hanne"), 0);
  config.DisconnectUser("Nobody");
  EXPECT_TRUE(config.CheckUserMaxConnections("Hanne"));
  EXPECT_EQ(config.UserConnections("Hanne"), 1);

  // A limit of zero admits no connection at all; it doesn't mean unlimited.
  ASSERT_TRUE(config.AddUser("Nul", "pw", 0, false, ""));
  EXPECT_FALSE(config.CheckUserMaxConnections("Nul"));
  // Counts are not stored.
  EXPECT_EQ(Open().UserConnections("Hanne"), 0);
}

TEST_F(ServerConfigurationTest, ChangesAnswerForUnknownAndTakenNames) {
  TMORVATServerConfiguration& config = Open();
  EXPECT_FALSE(config.AddUser("ADMIN", "x", 1, false, ""));
  EXPECT_FALSE(config.ModifyUser("Nobody", "x", 1, false, ""));
  EXPECT_FALSE(config.ModifyUserPassword("Nobody", "x"));
  EXPECT_FALSE(config.DeleteUser("Nobody"));
  EXPECT_TRUE(config.ModifyUserPassword("admin", "new"));
  EXPECT_TRUE(config.LoginUser("Admin", "new"));
  ASSERT_TRUE(config.AddUser("zeta", "pw", 1, false, ""));
  ASSERT_TRUE(config.AddUser("Beta", "pw", 1, false, ""));
  EXPECT_THAT(config.GetUserList(), testing::ElementsAre("Admin", "Beta", "zeta"));
  EXPECT_TRUE(config.DeleteUser("BETA"));

  bool directoryError = false;
  EXPECT_FALSE(config.ModifyDatabase("None", "", directoryError, ""));
  EXPECT_FALSE(config.AddDatabaseUser("None", "*", ConfigRightRead));
  EXPECT_FALSE(config.DeleteDatabase("None"));
  // A relative path is taken from the current directory and made.
  const std::filesystem::path current = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back right after the call.
  // The stored path must be absolute by then, or the check that follows would look in the wrong
  // place.
  std::filesystem::current_path(Dir());
  // "." is dropped, ".." takes "b" away again and the backslash becomes a slash, which leaves
  // a/main/data under the test's directory.
  ASSERT_TRUE(config.AddDatabase("Main", "main db", directoryError, "a/./b/../main\\data"));
  EXPECT_FALSE(directoryError);
  std::filesystem::current_path(current);
  EXPECT_TRUE(PhysicalDirectoryExists(Dir() + "/a/main/data"));
  std::string description, path;
  ASSERT_TRUE(config.GetDatabase("MAIN", description, path));
  EXPECT_EQ(path, Dir() + "/a/main/data");
  EXPECT_FALSE(config.AddDatabase("main", "", directoryError, ""));
  ASSERT_TRUE(config.AddDatabaseUser("Main", "*", ConfigRightRead));
  // Adding a pattern that is already there is refused and doesn't overwrite: the rights read back
  // are still those of the first call.
  EXPECT_FALSE(config.AddDatabaseUser("Main", "*", AllDatabaseRights));
  std::uint32_t rights = 0;
  ASSERT_TRUE(config.GetDatabaseUser("Main", "*", rights));
  EXPECT_EQ(rights, ConfigRightRead);
  EXPECT_TRUE(config.ModifyDatabaseUser("Main", "*", 5));
  ASSERT_TRUE(config.GetDatabaseUser("Main", "*", rights));
  EXPECT_EQ(rights, 5u);
  EXPECT_FALSE(config.ModifyDatabaseUser("Main", "x", 5));
  EXPECT_TRUE(config.DeleteDatabaseUser("Main", "*"));
  EXPECT_FALSE(config.GetDatabaseUser("Main", "*", rights));

  // A folder that cannot be made: a file stands in its way.
  mtest::WriteBytes(Dir() + "/plain", {1});
  EXPECT_FALSE(config.AddDatabase("Blocked", "", directoryError, Dir() + "/plain/db"));
  // Tells this refusal apart from that of a taken name, which also returns false.
  EXPECT_TRUE(directoryError);
  EXPECT_FALSE(config.ModifyDatabase("Main", "", directoryError, Dir() + "/plain/db"));
  EXPECT_TRUE(directoryError);
  ASSERT_TRUE(config.GetDatabase("Main", description, path));
  // The refused modify carried an empty description. The old one is still there, so nothing is
  // changed unless the folder can be made.
  EXPECT_EQ(description, "main db");

  EXPECT_FALSE(config.ModifyProcedure("None", ""));
  EXPECT_FALSE(config.AddProcedureUser("None", "*", 1));
  ASSERT_TRUE(config.AddProcedure("Run", ""));
  EXPECT_FALSE(config.AddProcedure("RUN", ""));
  EXPECT_FALSE(config.ModifyProcedureUser("Run", "*", 1));
  EXPECT_FALSE(config.DeleteProcedureUser("Run", "*"));

  TMORVATConfigEvent event;
  event.RunType = rtDaily;
  EXPECT_FALSE(config.ModifyEvent("None", event));
  EXPECT_FALSE(config.ModifyEventInProgress("None", true));
  EXPECT_FALSE(config.ModifyEventLastRun("None"));
  ASSERT_TRUE(config.AddEvent("Tidy", event));
  EXPECT_FALSE(config.AddEvent("tidy", event));
  // Marking an event in progress is not a change of the file.
  const TBytes before = mtest::ReadBytes(ConfigName());
  // Only the running server needs this mark, so it is set without a write; a configuration read
  // back later has it cleared.
  EXPECT_TRUE(config.ModifyEventInProgress("Tidy", true));
  EXPECT_FALSE(config.IsDirty());
  EXPECT_EQ(mtest::ReadBytes(ConfigName()), before);
  ASSERT_TRUE(config.ModifyEventLastRun("Tidy"));
  TMORVATConfigEvent stored;
  ASSERT_TRUE(config.GetEvent("Tidy", stored));
  EXPECT_TRUE(stored.InProgress);
  EXPECT_NE(stored.LastRun, 0);
  EXPECT_EQ(stored.LastRun, stored.StartRun);
  // A modify keeps the runs.
  event.Description = "new";
  ASSERT_TRUE(config.ModifyEvent("Tidy", event));
  TMORVATConfigEvent modified;
  ASSERT_TRUE(config.GetEvent("Tidy", modified));
  EXPECT_EQ(modified.Description, "new");
  // The event passed in had neither a last run nor the mark of being in progress. Both come from
  // the stored event, so editing an event cannot wipe out its history.
  EXPECT_EQ(modified.LastRun, stored.LastRun);
  EXPECT_TRUE(modified.InProgress);

  // All of it is in the file.
  TMORVATServerConfiguration& reread = Open();
  EXPECT_THAT(reread.GetUserList(), testing::ElementsAre("Admin", "zeta"));
  EXPECT_THAT(reread.GetAllDatabaseList(), testing::ElementsAre("Main"));
  EXPECT_THAT(reread.GetAllProcedureList(), testing::ElementsAre("Run"));
  TMORVATConfigEvent read;
  ASSERT_TRUE(reread.GetEvent("TIDY", read));
  EXPECT_EQ(read.LastRun, stored.LastRun);
  EXPECT_FALSE(read.InProgress);
}

TEST_F(ServerConfigurationTest, ChangesFromManyThreadsAllReachTheFile) {
  TMORVATServerConfiguration& config = Open();
  constexpr int Threads = 4;
  constexpr int UsersEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&config, t] {
      for (int i = 0; i < UsersEach; ++i) {
        config.AddUser("T" + std::to_string(t) + "_" + std::to_string(i), "pw", 1, false, "");
        // Mixed in so that reads and counted connections run while other threads change the list
        // of users and write the file.
        config.CheckIPAddress("127.0.0.1");
        config.CheckUserMaxConnections("Admin");
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  // Checked only after all threads have ended: whichever wrote last must have taken every change
  // along. The file then holds 4 * 15 users and Admin, 61 in all.
  EXPECT_FALSE(config.IsDirty());
  EXPECT_EQ(Open().GetUserList().size(), 1u + Threads * UsersEach);
}

TEST_F(ServerConfigurationTest, TheTemporaryDirectoryIsMadeOrReplaced) {
  TMORVATServerConfiguration& config = Open();
  TMORVATConfigServer server = config.GetServer();
  server.TemporaryDirectory = Dir() + "/work/a/b/";
  config.ModifyServer(server);
  // Setting the directory doesn't have to create it; this call is the one after which all its
  // missing levels exist. The slash at the end of the setting is kept.
  config.CheckTemporaryDirectory();
  EXPECT_TRUE(PhysicalDirectoryExists(Dir() + "/work/a/b"));
  EXPECT_EQ(config.TemporaryDirectory(), Dir() + "/work/a/b/");

  mtest::WriteBytes(Dir() + "/file", {1});
  // A plain file stands where a folder would be needed, so the directory cannot be made and the
  // system's own temporary directory takes its place in the settings.
  server.TemporaryDirectory = Dir() + "/file/tmp";
  config.ModifyServer(server);
  config.CheckTemporaryDirectory();
  EXPECT_EQ(config.TemporaryDirectory(), GetTempPathStr());
}

TEST_F(ServerConfigurationTest, AChangeMadeWhileTheFileIsWrittenIsWrittenToo) {
  TMORVATServerConfiguration& config = Open();
  ASSERT_TRUE(config.AddUser("Ida", "pw", 1, false, ""));
  // In the middle of the next write another thread changes the
  // configuration; its own write waits for this one.
  auto faults = std::make_shared<mtest::TFileFaults>();
  std::thread other;
  faults->SetOnRenamed([&](std::string_view NewName) {
    // The second thread's own write comes through this hook too and must not start another thread.
    // Renames to the backup's name are passed over.
    if (other.joinable() || !NewName.ends_with(".scf")) return;
    other = std::thread([&] { config.AddUser("During", "pw", 1, false, ""); });
    // Waits until the new user can be seen in memory, so the change surely falls inside the write
    // now under way. This works only because neither adding nor looking up a user waits for the
    // file; if they did, both threads would hang here.
    while (!config.LoginUser("During", "pw"))
      std::this_thread::yield();
  });
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  ASSERT_TRUE(config.AddUser("Jens", "pw", 1, false, ""));
  // Fails if the hook never ran, in which case nothing would have been changed during the write.
  ASSERT_TRUE(other.joinable());
  other.join();
  // The first write could not contain "During", so a clean state here means that the second
  // thread's write followed and took it along.
  EXPECT_FALSE(config.IsDirty());
  EXPECT_THAT(Open().GetUserList(), testing::ElementsAre("Admin", "During", "Ida", "Jens"));
}

}  // namespace server_configuration_test
