// The remote administration calls against a scripted server: the bytes each
// call sends, the decoding of the replies (older servers, sessions not
// found, hostile counts and widths), what goes again after a lost
// connection, and a local session that sends nothing.
#include "engine/remote/remote_administration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/remote/remote_session_test_fixture.h"
#include "engine/storage/test_engine.h"

namespace morvat::remote_administration_test {
namespace {

using namespace remote_session_test;
using Codes = std::vector<std::uint16_t>;
using Names = std::vector<std::string>;

// Taking ints lets a row mix character literals and numbers such as 0x80, which would not fit a
// signed char; each one is cut down to a byte, so entries must lie between 0 and 255.
TBytes Hex(std::initializer_list<int> Bytes) {
  TBytes bytes;
  for (const int b : Bytes)
    bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// An empty part adds nothing. The user test relies on this to describe an item that is absent,
// which differs from an item of length zero: that one still has its four length bytes.
TBytes Join(std::initializer_list<TBytes> Parts) {
  TBytes bytes;
  for (const TBytes& part : Parts)
    bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The items of a request's parameters: each a 32-bit length and its bytes.
std::vector<TBytes> Items(const TBytes& Params) {
  // Walks the bytes with one offset. For the item 7, 0, 0, 0 and "nightly" the offset goes from 0
  // to 4 past the length and then to 11, where the next item starts. Fewer than four bytes left
  // over end the walk without an item.
  std::vector<TBytes> items;
  std::size_t at = 0;
  while (at + 4 <= Params.size()) {
    std::uint32_t length = 0;
    // Copied because the length can lie at an unaligned offset. The bytes are taken in the host's
    // order, so this matches the low-byte-first lengths written out in the tests on a
    // little-endian host.
    std::memcpy(&length, Params.data() + at, 4);
    at += 4;
    // The length is compared with what remains instead of being added to the offset, so a very
    // large length cannot wrap the sum. An item that is cut short ends the list, and the items
    // before it are kept.
    if (length > Params.size() - at) break;
    items.emplace_back(Params.begin() + static_cast<std::ptrdiff_t>(at),
                       Params.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return items;
}

class RemoteAdministrationTest : public RemoteSessionTest {
 public:
  // Returned by value as a temporary: it holds only a reference to the manager, so a new one for
  // each call behaves like one that is kept.
  TMORVATRemoteAdministration Admin() { return TMORVATRemoteAdministration(*FManager); }
};

// A user added to a 4.51 server carries its connection limit, to a 4.08
// server not; reading a user of a 4.08 server gives 100.
TEST_F(RemoteAdministrationTest, UsersFollowTheServersVersion) {
  // Version is the server version times 10000 as the scripted server reports it; Limit tells
  // whether the connection limit is expected in both directions, sent with a user and read back.
  struct TCase {
    std::int64_t Version;
    bool Limit;
  };
  // 40900 is the boundary itself and must count as new, 40800 lies just below it. The version is a
  // setting given to the server when it is made, so each case gets its own server and its own
  // login.
  for (const TCase test : {TCase{45100, true}, TCase{40900, true}, TCase{40800, false}}) {
    SCOPED_TRACE(test.Version);
    mtest::TScriptedSettings settings;
    settings.Connect.Version = test.Version;
    TScriptedServer server(
        [&](TScriptedConnection& C) {
          C.Serve([&](TScriptedConnection& C) {
            // Only reading a user has a result here; adding and modifying get an empty reply,
            // which the client must accept as success.
            if (C.Code() == REQUEST_GETUSER)
              C.Reply([&](TMORVATMessageCodec& R) {
                R.PackString("pw2");
                R.PackString("Bogholder");
                R.PackBoolean(true);
                // Left out for the old version, so a client that tried to read the limit anyway
                // would run past the last item. The 7 differs from the 5 sent below, so the value
                // read cannot be the one that was sent.
                if (test.Limit) R.PackWord(7);
              });
            else
              C.Reply();
            return true;
          });
        },
        settings);
    Open(server);
    Admin().AddRemoteUser("clerk", "pw", "", false, 5);
    // The limit travels as a 16-bit word: length 2, then 5 and 0. With it the request has 9 + 6 +
    // 4 + 5 + 6 = 30 bytes, without it 24; the empty description still takes its four length
    // bytes.
    const TBytes limit = test.Limit ? Hex({2, 0, 0, 0, 5, 0}) : TBytes();
    EXPECT_EQ(ParamsOf(server, REQUEST_ADDUSER),
              Join({Hex({5, 0, 0, 0, 'c', 'l', 'e', 'r', 'k'}), Hex({2, 0, 0, 0, 'p', 'w'}),
                    Hex({0, 0, 0, 0}), Hex({1, 0, 0, 0, 0}), limit}));
    Admin().ModifyRemoteUser("clerk", "pw", "", true, 5);
    EXPECT_EQ(ParamsOf(server, REQUEST_MODIFYUSER),
              Join({Hex({5, 0, 0, 0, 'c', 'l', 'e', 'r', 'k'}), Hex({2, 0, 0, 0, 'p', 'w'}),
                    Hex({0, 0, 0, 0}), Hex({1, 0, 0, 0, 1}), limit}));
    std::string password, description;
    bool administrator = false;
    // Starts at 0, so the 100 expected from the old server must have been written by the call and
    // cannot be a leftover.
    std::uint16_t connections = 0;
    Admin().GetRemoteUser("clerk", password, description, administrator, connections);
    EXPECT_EQ(ParamsOf(server, REQUEST_GETUSER), Hex({5, 0, 0, 0, 'c', 'l', 'e', 'r', 'k'}));
    EXPECT_EQ(password, "pw2");
    EXPECT_EQ(description, "Bogholder");
    EXPECT_TRUE(administrator);
    EXPECT_EQ(connections, test.Limit ? 7 : 100);
    // Ends the login while this round's server still exists; the next round opens the same client
    // to another server.
    FClient->Disconnect();
  }
}

// A daily event goes out field by field with the widths of the wire; the
// server here keeps what it was sent and gives it back with a last run.
TEST_F(RemoteAdministrationTest, EventsGoAndComeBackByteForByte) {
  // Day 45300 at 18:00. The value is exact in binary, so the comparison at the end can ask for
  // equality without a tolerance.
  constexpr double LastRun = 45300.75;
  TScriptedServer server([&](TScriptedConnection& C) {
    // Belongs to one connection: the event must be added and read over the same one, as another
    // connection would start with nothing kept.
    std::vector<TBytes> kept;
    C.Serve([&](TScriptedConnection& C) {
      if (C.Code() == REQUEST_ADDEVENT) {
        kept = Items(C.Params());
        C.Reply();
      } else if (C.Code() == REQUEST_GETEVENT) {
        // Item 0 is the event's name, which the client already knows and the reply does not
        // repeat. The other eleven items go back unchanged and in the order they came, followed by
        // the last run, which is not part of adding an event.
        C.Reply([&](TMORVATMessageCodec& R) {
          for (std::size_t i = 1; i < kept.size(); ++i)
            R.Pack(kept[i].data(), static_cast<std::uint32_t>(kept[i].size()));
          R.PackDouble(LastRun);
        });
      } else {
        return false;
      }
      return true;
    });
  });
  Open(server);
  // The flags are uneven on purpose of comparison: a reversed order would move the two set days to
  // the end. The months set are the first and the last, so a shift by one place would lose one of
  // them.
  const std::array<bool, 7> days{true, true, false, false, false, false, false};
  std::array<bool, 12> months{};
  months[0] = months[11] = true;
  // 2024-01-01 and 06:00; day of month 1 and Saturday (7) as the engine
  // counts them.
  Admin().AddRemoteEvent("nightly", "Backup", 2, 45292.0, 0, 0.25, 0, 15, days, 1, 7, months);
  // Doubles go out as their eight bytes, low byte first: 45292.0 is 0x40e61d8000000000 and ends in
  // 0x80, 0x1d, 0xe6, 0x40, while 0.25 ends in 0xd0, 0x3f. Dates and times that are not set are
  // sent as full zero doubles. The day and month flags are one item each, with one byte for each
  // flag.
  EXPECT_EQ(ParamsOf(server, REQUEST_ADDEVENT),
            Join({Hex({7, 0, 0, 0, 'n', 'i', 'g', 'h', 't', 'l', 'y'}),
                  Hex({6, 0, 0, 0, 'B', 'a', 'c', 'k', 'u', 'p'}), Hex({1, 0, 0, 0, 2}),
                  Hex({8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x1d, 0xe6, 0x40}),
                  Hex({8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  Hex({8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xd0, 0x3f}),
                  Hex({8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Hex({2, 0, 0, 0, 15, 0}),
                  Hex({7, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}), Hex({1, 0, 0, 0, 1}),
                  Hex({1, 0, 0, 0, 7}), Hex({12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}));

  std::string description;
  std::uint8_t runType = 0, dayOfMonth = 0, dayOfWeek = 0;
  // The end date and end time start at 1 because 0 is expected back; had they started at 0, a call
  // that never wrote them would pass as well.
  double startDate = 0, endDate = 1, startTime = 0, endTime = 1, lastRun = 0;
  std::uint16_t interval = 0;
  std::array<bool, 7> readDays{};
  std::array<bool, 12> readMonths{};
  Admin().GetRemoteEvent("nightly", description, runType, startDate, endDate, startTime, endTime,
                         interval, readDays, dayOfMonth, dayOfWeek, readMonths, lastRun);
  // Reading sends the name alone, so what is compared below can only have come from the reply.
  EXPECT_EQ(ParamsOf(server, REQUEST_GETEVENT),
            Hex({7, 0, 0, 0, 'n', 'i', 'g', 'h', 't', 'l', 'y'}));
  EXPECT_EQ(description, "Backup");
  EXPECT_EQ(runType, 2);
  EXPECT_EQ(startDate, 45292.0);
  EXPECT_EQ(endDate, 0);
  EXPECT_EQ(startTime, 0.25);
  EXPECT_EQ(endTime, 0);
  EXPECT_EQ(interval, 15);
  EXPECT_EQ(readDays, days);
  EXPECT_EQ(dayOfMonth, 1);
  EXPECT_EQ(dayOfWeek, 7);
  EXPECT_EQ(readMonths, months);
  EXPECT_EQ(lastRun, LastRun);
}

// The settings a new server gives, read into lists that held others; and
// a change as it goes out.
TEST_F(RemoteAdministrationTest, TheServersSettings) {
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      // The order of the reply is fixed: the login flag, five words, the folder, then each address
      // list as a count followed by that many names.
      if (C.Code() == REQUEST_GETCONFIG)
        C.Reply([](TMORVATMessageCodec& R) {
          R.PackBoolean(false);
          // The five words all differ, so two outputs filled in the wrong order would show. 43200
          // is also above 32767 and would come out negative if it were read as a signed word.
          R.PackWord(1024);
          R.PackWord(300);
          R.PackWord(30);
          R.PackWord(43200);
          R.PackWord(64);
          R.PackString("/var/tmp/morvat");
          R.PackInteger(1);
          R.PackString("*");
          // A count of zero has no names after it, and nothing else follows in the reply.
          R.PackInteger(0);
        });
      else
        C.Reply();
      return true;
    });
  });
  Open(server);
  // Starts as the opposite of the flag in the reply, so the check below proves that it was
  // written.
  bool deny = true;
  std::uint16_t maxConnections = 0, timeout = 0, interval = 0, expires = 0, maxDead = 0;
  std::string folder;
  // Names were left in both lists to show that reading replaces them. Appending would give three
  // authorized addresses instead of one, and a list with a count of zero must be emptied too.
  Names authorized{"10.0.0.9", "10.0.0.8"}, blocked{"10.0.0.7"};
  Admin().GetRemoteConfig(deny, maxConnections, timeout, interval, expires, maxDead, folder,
                          authorized, blocked);
  EXPECT_FALSE(deny);
  EXPECT_EQ(maxConnections, 1024);
  EXPECT_EQ(timeout, 300);
  EXPECT_EQ(interval, 30);
  EXPECT_EQ(expires, 43200);
  EXPECT_EQ(maxDead, 64);
  EXPECT_EQ(folder, "/var/tmp/morvat");
  EXPECT_EQ(authorized, Names{"*"});
  EXPECT_EQ(blocked, Names{});

  Admin().ModifyRemoteConfig(true, 512, 30, 0, 600, 8, "/tmp", {"*"}, {"10.0.0.1", "10.0.0.22"});
  // Words are low byte first: 512 is 0, 2 and 600 is 0x58, 0x02. A zero interval is still sent as
  // a full item, since items are known only by their place. Each list has a 32-bit count as an
  // item of its own before its addresses.
  EXPECT_EQ(ParamsOf(server, REQUEST_MODIFYCONFIG),
            Join({Hex({1, 0, 0, 0, 1}), Hex({2, 0, 0, 0, 0, 2}), Hex({2, 0, 0, 0, 30, 0}),
                  Hex({2, 0, 0, 0, 0, 0}), Hex({2, 0, 0, 0, 0x58, 0x02}), Hex({2, 0, 0, 0, 8, 0}),
                  Hex({4, 0, 0, 0, '/', 't', 'm', 'p'}), Hex({4, 0, 0, 0, 1, 0, 0, 0}),
                  Hex({1, 0, 0, 0, '*'}), Hex({4, 0, 0, 0, 2, 0, 0, 0}),
                  Hex({8, 0, 0, 0, '1', '0', '.', '0', '.', '0', '.', '1'}),
                  Hex({9, 0, 0, 0, '1', '0', '.', '0', '.', '0', '.', '2', '2'})}));
}

// The requests of every other call: code, parameters and the results read.
TEST_F(RemoteAdministrationTest, EachCallIsOneRequest) {
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      // Where it can, a reply is built from the request's own code, so a call that sent the wrong
      // code would also read a result other than the one its step expects.
      switch (C.Code()) {
        case REQUEST_GETUSERNAMES:
        case REQUEST_GETDBNAMES:
        case REQUEST_GETPROCNAMES:
        case REQUEST_GETEVENTNAMES:
        case REQUEST_GETDBUSERNAMES:
        case REQUEST_GETPROCUSERNAMES:
          C.Reply([&](TMORVATMessageCodec& R) {
            R.PackInteger(2);
            R.PackString("a" + std::to_string(C.Code()));
            R.PackString("b");
          });
          break;
        case REQUEST_GETDB:
          C.Reply([](TMORVATMessageCodec& R) {
            R.PackString("Kunder");
            R.PackString("/srv/kunder");
          });
          break;
        case REQUEST_GETPROC:
          C.Reply([](TMORVATMessageCodec& R) { R.PackString("Rykker"); });
          break;
        case REQUEST_GETDBUSER:
          // Bits 0 and 9, so both bytes of the value hold something and a read of the low byte
          // alone would give 1.
          C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(0x201); });
          break;
        case REQUEST_GETPROCUSER:
          C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(1); });
          break;
        case REQUEST_GETLOGCOUNT:
        case REQUEST_GETMAINPORT:
        case REQUEST_GETADMINPORT:
        case REQUEST_GETSESSIONS:
        case REQUEST_GETCONNECTEDSESSIONS:
          // One reply serves five calls because the number is the code itself: the log count, for
          // example, comes back as 1070.
          C.Reply([&](TMORVATMessageCodec& R) { R.PackInteger(C.Code()); });
          break;
        case REQUEST_GETUPTIME:
          C.Reply([](TMORVATMessageCodec& R) { R.PackInt64(-1); });
          break;
        case REQUEST_GETMEMORYUSAGE:
        case REQUEST_GETDATETIME:
        case REQUEST_GETUTCDATETIME:
          // The added half shows that the value is read as a double and not rounded: 1240 gives
          // 1240.5.
          C.Reply([&](TMORVATMessageCodec& R) { R.PackDouble(C.Code() + 0.5); });
          break;
        case REQUEST_GETSERVERNAME:
        case REQUEST_GETSERVERDESC:
        case REQUEST_GETMAINADDRESS:
        case REQUEST_GETADMINADDRESS:
          C.Reply([&](TMORVATMessageCodec& R) { R.PackString("t" + std::to_string(C.Code())); });
          break;
        case REQUEST_GETMAINTHREADCACHESIZE:
        case REQUEST_GETADMINTHREADCACHESIZE:
          // An error reply has to surface as an exception in the call, and the steps after these
          // two show that the session goes on working.
          C.ReplyError(ErrInvalidRequest);
          break;
        case REQUEST_DISCONNECTSESSION:
        case REQUEST_REMOVESESSION:
          C.Reply([&](TMORVATMessageCodec& R) {
            // Disconnecting answers true and removing answers false, which covers both values of
            // the flag with one reply.
            R.PackBoolean(C.Code() == REQUEST_DISCONNECTSESSION);
          });
          break;
        default:
          // Requests without a result, such as adding, deleting, starting and stopping, are
          // answered with an empty reply.
          C.Reply();
      }
      return true;
    });
  });
  Open(server);
  TMORVATRemoteAdministration admin = Admin();
  const auto name = [](const char* Text) { return mtest::ParamString(Text); };
  const auto integer = [](std::int32_t Value) { return mtest::ParamInteger(Value); };
  Names list{"old"};

  // Code is both the request the call must send and the key to the results checked after it;
  // Params holds the exact parameter bytes, empty for a call without arguments.
  struct TStep {
    std::uint16_t Code;
    std::function<void()> Call;
    TBytes Params;
  };
  std::string text1, text2;
  std::uint32_t rights = 0;
  // The calls capture the list, the texts and the rights by reference and run only in the loop
  // below, so these variables must outlive the steps. Running them in order also means that a
  // later step finds what an earlier one has written.
  const std::vector<TStep> steps = {
      {REQUEST_GETUSERNAMES, [&] { admin.GetRemoteUserNames(list); }, {}},
      {RequestModifyUserPassword, [&] { admin.ModifyRemoteUserPassword("clerk", "new"); },
       Join({name("clerk"), name("new")})},
      {REQUEST_DELETEUSER, [&] { admin.DeleteRemoteUser("clerk"); }, name("clerk")},
      {REQUEST_GETDBNAMES, [&] { admin.GetRemoteDatabaseNames(list); }, {}},
      {REQUEST_GETDB, [&] { admin.GetRemoteDatabase("kunder", text1, text2); }, name("kunder")},
      {REQUEST_ADDDB, [&] { admin.AddRemoteDatabase("kunder", "Kunder", "/srv/kunder"); },
       Join({name("kunder"), name("Kunder"), name("/srv/kunder")})},
      {REQUEST_MODIFYDB, [&] { admin.ModifyRemoteDatabase("kunder", "", "/srv/k"); },
       Join({name("kunder"), name(""), name("/srv/k")})},
      {REQUEST_DELETEDB, [&] { admin.DeleteRemoteDatabase("kunder"); }, name("kunder")},
      {REQUEST_GETDBUSERNAMES, [&] { admin.GetRemoteDatabaseUserNames("kunder", list); },
       name("kunder")},
      {REQUEST_GETDBUSER, [&] { admin.GetRemoteDatabaseUser("kunder", "clerk", rights); },
       Join({name("kunder"), name("clerk")})},
      {REQUEST_ADDDBUSER, [&] { admin.AddRemoteDatabaseUser("kunder", "clerk", 0x201); },
       Join({name("kunder"), name("clerk"), integer(0x201)})},
      {REQUEST_MODIFYDBUSER, [&] { admin.ModifyRemoteDatabaseUser("kunder", "cl*", 0x7ff); },
       Join({name("kunder"), name("cl*"), integer(0x7ff)})},
      {REQUEST_DELETEDBUSER, [&] { admin.DeleteRemoteDatabaseUser("kunder", "cl*"); },
       Join({name("kunder"), name("cl*")})},
      {REQUEST_GETPROCNAMES, [&] { admin.GetRemoteProcedureNames(list); }, {}},
      {REQUEST_GETPROC, [&] { admin.GetRemoteProcedure("rykker", text1); }, name("rykker")},
      {REQUEST_ADDPROC, [&] { admin.AddRemoteProcedure("rykker", "Rykker"); },
       Join({name("rykker"), name("Rykker")})},
      {REQUEST_MODIFYPROC, [&] { admin.ModifyRemoteProcedure("rykker", "R"); },
       Join({name("rykker"), name("R")})},
      {REQUEST_DELETEPROC, [&] { admin.DeleteRemoteProcedure("rykker"); }, name("rykker")},
      {REQUEST_GETPROCUSERNAMES, [&] { admin.GetRemoteProcedureUserNames("rykker", list); },
       name("rykker")},
      {REQUEST_GETPROCUSER, [&] { admin.GetRemoteProcedureUser("rykker", "clerk", rights); },
       Join({name("rykker"), name("clerk")})},
      {REQUEST_ADDPROCUSER, [&] { admin.AddRemoteProcedureUser("rykker", "clerk", 1); },
       Join({name("rykker"), name("clerk"), integer(1)})},
      {REQUEST_MODIFYPROCUSER, [&] { admin.ModifyRemoteProcedureUser("rykker", "clerk", 0); },
       Join({name("rykker"), name("clerk"), integer(0)})},
      {REQUEST_DELETEPROCUSER, [&] { admin.DeleteRemoteProcedureUser("rykker", "clerk"); },
       Join({name("rykker"), name("clerk")})},
      {REQUEST_GETEVENTNAMES, [&] { admin.GetRemoteEventNames(list); }, {}},
      {REQUEST_DELETEEVENT, [&] { admin.DeleteRemoteEvent("nightly"); }, name("nightly")},
      {REQUEST_GETLOGCOUNT, [&] { EXPECT_EQ(admin.GetRemoteLogCount(), 1070); }, {}},
      {REQUEST_STARTSERVER, [&] { admin.StartRemoteServer(); }, {}},
      {REQUEST_STOPSERVER, [&] { admin.StopRemoteServer(); }, {}},
      {REQUEST_GETDATETIME, [&] { EXPECT_EQ(admin.GetRemoteDateTime(), 1240.5); }, {}},
      {REQUEST_GETUTCDATETIME, [&] { EXPECT_EQ(admin.GetRemoteUTCDateTime(), 1250.5); }, {}},
      {REQUEST_GETUPTIME, [&] { EXPECT_EQ(admin.GetRemoteUpTime(), -1); }, {}},
      {REQUEST_GETMEMORYUSAGE, [&] { EXPECT_EQ(admin.GetRemoteMemoryUsage(), 1140.5); }, {}},
      {REQUEST_GETSERVERNAME, [&] { EXPECT_EQ(admin.GetRemoteServerName(), "t1090"); }, {}},
      {REQUEST_GETSERVERDESC, [&] { EXPECT_EQ(admin.GetRemoteServerDescription(), "t1100"); }, {}},
      {REQUEST_GETMAINADDRESS, [&] { EXPECT_EQ(admin.GetRemoteMainAddress(), "t1170"); }, {}},
      {REQUEST_GETADMINADDRESS, [&] { EXPECT_EQ(admin.GetRemoteAdminAddress(), "t1180"); }, {}},
      {REQUEST_GETMAINPORT, [&] { EXPECT_EQ(admin.GetRemoteMainPort(), 1150); }, {}},
      {REQUEST_GETADMINPORT, [&] { EXPECT_EQ(admin.GetRemoteAdminPort(), 1160); }, {}},
      {REQUEST_GETMAINTHREADCACHESIZE,
       [&] {
         // The code is caught and compared inside the step, so the loop can still check the
         // request that led to the error.
         EXPECT_EQ(RaisedCode([&] { admin.GetRemoteMainThreadCacheSize(); }), ErrInvalidRequest);
       },
       {}},
      {REQUEST_GETADMINTHREADCACHESIZE,
       [&] {
         EXPECT_EQ(RaisedCode([&] { admin.GetRemoteAdminThreadCacheSize(); }), ErrInvalidRequest);
       },
       {}},
      {REQUEST_GETSESSIONS, [&] { EXPECT_EQ(admin.GetRemoteSessionCount(), 1190); }, {}},
      {REQUEST_GETCONNECTEDSESSIONS,
       [&] { EXPECT_EQ(admin.GetRemoteConnectedSessionCount(), 1200); },
       {}},
      {REQUEST_DISCONNECTSESSION, [&] { EXPECT_TRUE(admin.DisconnectRemoteSession(9)); },
       integer(9)},
      {REQUEST_REMOVESESSION, [&] { EXPECT_FALSE(admin.RemoveRemoteSession(9)); }, integer(9)},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Code);
    step.Call();
    // Looks at the last request the server received, so a step that sent nothing would be caught
    // by the code of the step before it. It stops the test because the parameters of a request
    // that never came cannot be compared.
    ASSERT_EQ(server.Codes().back(), step.Code);
    EXPECT_EQ(ParamsOf(server, step.Code), step.Params);
    switch (step.Code) {
      case REQUEST_GETUSERNAMES:
      case REQUEST_GETDBNAMES:
      case REQUEST_GETPROCNAMES:
      case REQUEST_GETEVENTNAMES:
      case REQUEST_GETDBUSERNAMES:
      case REQUEST_GETPROCUSERNAMES:
        EXPECT_EQ(list, (Names{"a" + std::to_string(step.Code), "b"}));
        // Refilled after each list call, so the next one must again drop an old name and not
        // merely add to an empty list.
        list = {"old"};
        break;
      case REQUEST_GETDB:
        EXPECT_EQ(text1, "Kunder");
        EXPECT_EQ(text2, "/srv/kunder");
        break;
      case REQUEST_GETPROC:
        EXPECT_EQ(text1, "Rykker");
        break;
      case REQUEST_GETDBUSER:
        // The same variable is used for the procedure's rights later: it holds 0x201 until that
        // call overwrites it with 1.
        EXPECT_EQ(rights, 0x201u);
        break;
      case REQUEST_GETPROCUSER:
        EXPECT_EQ(rights, 1u);
        break;
      default:
        break;
    }
  }
}

// Session information: a number past the last reads the flag alone and
// leaves the outputs as they were.
TEST_F(RemoteAdministrationTest, SessionInformation) {
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      if (C.Code() != REQUEST_GETSESSIONINFO) return false;
      // The number is taken from the request before the reply is packed, because it decides how
      // much the reply holds.
      const std::int32_t number = C.Codec().UnpackInteger();
      C.Reply([&](TMORVATMessageCodec& R) {
        R.PackBoolean(number == 1);
        // For a number other than 1 the reply ends after the flag, so a client that read on
        // regardless would find no item there.
        if (number != 1) return;
        R.PackInteger(12);
        R.PackDouble(45000.25);
        R.PackDouble(45000.5);
        R.PackString("clerk");
        R.PackString("127.0.0.1");
        R.PackBoolean(true);
        R.PackString("127.0.0.2");
      });
      return true;
    });
  });
  Open(server);
  // The outputs start with values the reply never uses, and the three texts differ from each
  // other, so a write to any output checked below would show.
  std::int32_t id = -5;
  double created = -1, connected = -1;
  std::string user = "u", address = "a", last = "l";
  bool encrypted = false;
  // The missing session is asked for first, while the outputs still hold their starting values;
  // the second call then fills the same variables.
  EXPECT_FALSE(
      Admin().GetRemoteSessionInfo(4, id, created, connected, user, address, encrypted, last));
  EXPECT_EQ(ParamsOf(server, REQUEST_GETSESSIONINFO), mtest::ParamInteger(4));
  EXPECT_EQ(id, -5);
  EXPECT_EQ(created, -1);
  EXPECT_EQ(user, "u");
  EXPECT_EQ(address, "a");
  EXPECT_EQ(last, "l");
  EXPECT_FALSE(encrypted);
  // Stops the test on false, as the outputs would then still be the starting values and each check
  // below would fail for the same reason.
  ASSERT_TRUE(
      Admin().GetRemoteSessionInfo(1, id, created, connected, user, address, encrypted, last));
  EXPECT_EQ(id, 12);
  EXPECT_EQ(created, 45000.25);
  EXPECT_EQ(connected, 45000.5);
  EXPECT_EQ(user, "clerk");
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_TRUE(encrypted);
  EXPECT_EQ(last, "127.0.0.2");
}

// Replies that do not hold what they claim: counts past the reply or
// negative, log records of another size, event flags of another width.
// Lists that fail are left empty; the session stays usable.
TEST_F(RemoteAdministrationTest, BadRepliesAreRefused) {
  // Code selects the call to make as well as naming the case's request; Pack writes the faulty
  // reply; Expected is ErrInvalidRequest for a bad count and ErrUncompressing for an item of the
  // wrong width.
  struct TCase {
    const char* Name;
    std::uint16_t Code;
    std::function<void(TMORVATMessageCodec&)> Pack;
    TMORVATErrorCode Expected;
  };
  const std::vector<TCase> cases = {
      {"negative count", REQUEST_GETUSERNAMES, [](TMORVATMessageCodec& R) { R.PackInteger(-1); },
       ErrInvalidRequest},
      {"count past the reply", REQUEST_GETUSERNAMES,
       [](TMORVATMessageCodec& R) {
         // After the count the reply holds ten bytes, two names of five each, while three names
         // need at least twelve for their lengths alone.
         R.PackInteger(3);
         R.PackString("a");
         R.PackString("b");
       },
       ErrInvalidRequest},
      {"huge count", REQUEST_GETDBNAMES, [](TMORVATMessageCodec& R) { R.PackInteger(0x7fffffff); },
       ErrInvalidRequest},
      {"blocked addresses past the reply", REQUEST_GETCONFIG,
       [](TMORVATMessageCodec& R) {
         // Everything up to the blocked count is well formed, and the authorized list has already
         // been read when the reply fails. Both lists must be empty afterwards, including the one
         // that was complete.
         R.PackBoolean(false);
         for (int i = 0; i < 5; ++i)
           R.PackWord(1);
         R.PackString("/tmp");
         R.PackInteger(1);
         R.PackString("*");
         R.PackInteger(2);
       },
       ErrInvalidRequest},
      {"log record of 415 bytes", REQUEST_GETLOGRECORD,
       [](TMORVATMessageCodec& R) {
         // One byte short of a record, with a partner case one byte too long, so only the exact
         // size can pass. The bytes are 1 and not 0, so a partial copy would be seen in the
         // record.
         const TBytes bytes(415, 1);
         R.Pack(bytes.data(), 415);
       },
       ErrUncompressing},
      {"log record of 417 bytes", REQUEST_GETLOGRECORD,
       [](TMORVATMessageCodec& R) {
         const TBytes bytes(417, 1);
         R.Pack(bytes.data(), 417);
       },
       ErrUncompressing},
      {"event days of 6 bytes", REQUEST_GETEVENT,
       [](TMORVATMessageCodec& R) {
         // The items before the day flags have their proper widths, so it is the six bytes in
         // place of seven that must be refused.
         R.PackString("");
         R.PackByte(2);
         for (int i = 0; i < 4; ++i)
           R.PackDouble(0);
         R.PackWord(0);
         const TBytes days(6, 1);
         R.Pack(days.data(), 6);
       },
       ErrUncompressing},
      {"a word for a boolean", REQUEST_GETSESSIONINFO,
       [](TMORVATMessageCodec& R) { R.PackWord(1); }, ErrUncompressing},
  };
  // The server is made once for the whole test and packs its reply through this pointer, so it has
  // to be set before each call and point to a case that is still alive.
  const TCase* current = nullptr;
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      // Answered properly in each case, as it is the request used to show that the session
      // survived the bad reply.
      if (C.Code() == REQUEST_GETDATETIME) return ServeDateTime(C);
      C.Reply(current->Pack);
      return true;
    });
  });
  Open(server);
  TMORVATRemoteAdministration admin = Admin();
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    current = &test;
    Names list{"old"}, blocked{"old"};
    std::string text;
    std::uint8_t byte = 0;
    double when = 0;
    std::uint16_t word = 0;
    bool flag = false;
    std::array<bool, 7> days{};
    std::array<bool, 12> months{};
    std::int32_t id = 0;
    TMORVATLogRecord record;
    const TMORVATErrorCode code = RaisedCode([&] {
      switch (test.Code) {
        case REQUEST_GETUSERNAMES:
          return admin.GetRemoteUserNames(list);
        case REQUEST_GETDBNAMES:
          return admin.GetRemoteDatabaseNames(list);
        case REQUEST_GETPROCNAMES:
          return admin.GetRemoteProcedureNames(list);
        case REQUEST_GETCONFIG:
          // One variable stands in for the five words, since the call is expected to fail and only
          // the lists matter afterwards.
          return admin.GetRemoteConfig(flag, word, word, word, word, word, text, list, blocked);
        case REQUEST_GETLOGRECORD:
          // Text put in before the call shows that the record is cleared first: after the failure
          // it must equal a new record, not the old one.
          record.Text = "kept";
          return admin.GetRemoteLogRecord(1, record);
        case REQUEST_GETEVENT:
          return admin.GetRemoteEvent("e", text, byte, when, when, when, when, word, days, byte,
                                      byte, months, when);
        // The cast drops the boolean result, so that each branch of the lambda returns void as the
        // others do.
        default:
          return static_cast<void>(
              admin.GetRemoteSessionInfo(1, id, when, when, text, text, flag, text));
      }
    });
    EXPECT_EQ(code, test.Expected);
    // True for the calls that were given the list. In the remaining cases the list was never
    // passed on and must still hold its old name.
    const bool listed = test.Code != REQUEST_GETSESSIONINFO && test.Code != REQUEST_GETEVENT &&
                        test.Code != REQUEST_GETLOGRECORD;
    EXPECT_EQ(list.empty(), listed);
    if (test.Code == REQUEST_GETCONFIG) {
      EXPECT_TRUE(blocked.empty());
    }
    if (test.Code == REQUEST_GETLOGRECORD) {
      EXPECT_EQ(record.Bytes(), TMORVATLogRecord().Bytes());
    }
    // An ordinary request after each refusal must get its own answer, so nothing of the bad reply
    // may be left over for the next one to read.
    EXPECT_EQ(GetDateTime(), ServerNow);
  }
}

// A log record comes over byte for byte.
TEST_F(RemoteAdministrationTest, ALogRecord) {
  // Fields of several kinds are filled, and the comparison is made on the record's whole byte
  // image, so a field that shifted or was dropped would show.
  TMORVATLogRecord sent;
  sent.DateTime = 45306.25;
  sent.Category = lcWarning;
  sent.EventType = leInvalidLogin;
  sent.Text = "Invalid admin login";
  sent.ClientAddress = "127.0.0.1";
  sent.ClientUser = "clerk";
  sent.ClientRequest = 20;
  sent.ClientSession = 3;
  TScriptedServer server([&](TScriptedConnection& C) {
    C.Serve([&](TScriptedConnection& C) {
      if (C.Code() != REQUEST_GETLOGRECORD) return false;
      C.Reply([&](TMORVATMessageCodec& R) {
        const auto bytes = sent.Bytes();
        R.Pack(bytes.data(), LogRecordSize);
      });
      return true;
    });
  });
  Open(server);
  TMORVATLogRecord record;
  // The server gives the same record for any number, so the 17 is checked in the request's
  // parameters and not through the result.
  Admin().GetRemoteLogRecord(17, record);
  EXPECT_EQ(ParamsOf(server, REQUEST_GETLOGRECORD), mtest::ParamInteger(17));
  EXPECT_EQ(record.Bytes(), sent.Bytes());
}

// A connection cut after the request went out: a request that changes
// something raises 11276 and went once; one that changes nothing goes
// again on the new connection.
TEST_F(RemoteAdministrationTest, WhatGoesAgainAfterALostConnection) {
  struct TCase {
    std::uint16_t Code;
    bool SentAgain;
  };
  // Made before the first server is opened and used with all of them, which works because it holds
  // only the reference to the session manager.
  TMORVATRemoteAdministration admin = Admin();
  Names list;
  std::string text1, text2;
  std::uint32_t rights = 0;
  // Turns a request code into the call that sends it. The casts drop results so that each branch
  // returns void, and the default branch is the session count, the one code in the table without a
  // case of its own.
  const auto call = [&](std::uint16_t Code) {
    switch (Code) {
      case REQUEST_ADDUSER:
        return admin.AddRemoteUser("clerk", "pw", "", false, 5);
      case REQUEST_MODIFYDBUSER:
        return admin.ModifyRemoteDatabaseUser("db", "clerk", 1);
      case REQUEST_GETUSERNAMES:
        return admin.GetRemoteUserNames(list);
      case REQUEST_GETDB:
        return admin.GetRemoteDatabase("db", text1, text2);
      case REQUEST_STOPSERVER:
        return admin.StopRemoteServer();
      case REQUEST_DISCONNECTSESSION:
        return static_cast<void>(admin.DisconnectRemoteSession(3));
      case REQUEST_GETDBNAMES:
        return admin.GetRemoteDatabaseNames(list);
      case REQUEST_GETDBUSER:
        return admin.GetRemoteDatabaseUser("db", "clerk", rights);
      default:
        return static_cast<void>(admin.GetRemoteSessionCount());
    }
  };
  // The group a call belongs to cannot be told from its name: GETUSERNAMES and GETDB are expected
  // to raise and go out once, while GETDBNAMES, GETDBUSER and GETSESSIONS are expected to go
  // again.
  for (const TCase test : {TCase{REQUEST_ADDUSER, false}, TCase{REQUEST_MODIFYDBUSER, false},
                           TCase{REQUEST_GETUSERNAMES, false}, TCase{REQUEST_GETDB, false},
                           TCase{REQUEST_STOPSERVER, false},
                           TCase{REQUEST_DISCONNECTSESSION, false}, TCase{REQUEST_GETDBNAMES, true},
                           TCase{REQUEST_GETDBUSER, true}, TCase{REQUEST_GETSESSIONS, true}}) {
    SCOPED_TRACE(test.Code);
    TScriptedServer server([&](TScriptedConnection& C) {
      C.Serve([&](TScriptedConnection& C) {
        // Only the first connection is cut, and only after the tested request has arrived there
        // without a reply. The same code on the next connection is answered, which lets a repeated
        // request succeed.
        if (C.Index() == 0 && C.Code() == test.Code) return false;
        switch (C.Code()) {
          case REQUEST_GETDATETIME:
            return ServeDateTime(C);
          case REQUEST_GETDBNAMES:
            // A count of zero is a complete list reply, so the repeated call ends normally with no
            // names.
            C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(0); });
            break;
          case REQUEST_GETDBUSER:
          case REQUEST_GETSESSIONS:
            C.Reply([](TMORVATMessageCodec& R) { R.PackInteger(3); });
            break;
          default:
            C.Reply();
        }
        return true;
      });
    });
    Open(server);
    if (test.SentAgain) {
      // Must return as if nothing had happened: an exception here would fail the test.
      call(test.Code);
      EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, test.Code}));
    } else {
      // After the error the session must still be usable. The date request that follows is
      // answered, and the second connection has then carried the reconnect and that request, but
      // not the one that was lost.
      EXPECT_EQ(RaisedCode([&] { call(test.Code); }), ErrConnectionLost);
      EXPECT_EQ(GetDateTime(), ServerNow);
      EXPECT_EQ(CodesOf(server, 1), (Codes{REQUEST_RECONNECT, REQUEST_GETDATETIME}));
    }
    const Codes codes = server.Codes();
    // Counts over both connections: two when the request was repeated, one when the client gave up
    // after the first.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), test.Code), test.SentAgain ? 2 : 1);
    FClient->Disconnect();
  }
}

// A local session sends nothing: lists come back empty, outputs stay.
TEST_F(RemoteAdministrationTest, ALocalSessionSendsNothing) {
  TMORVATSessionManager* local = nullptr;
  // The session belongs to the engine and must be closed at the end; the administration object
  // only refers to it and is not used after that.
  Engine().StartSession(local);
  TMORVATRemoteAdministration admin(*local);
  Names list{"old"}, blocked{"old"};
  admin.GetRemoteUserNames(list);
  EXPECT_TRUE(list.empty());
  list = {"old"};
  admin.GetRemoteDatabaseUserNames("db", list);
  EXPECT_TRUE(list.empty());
  bool deny = true;
  std::uint16_t word = 9;
  std::string text = "kept";
  // Refilled because the calls above emptied it; otherwise the next check for an empty list would
  // prove nothing.
  list = {"old"};
  // The single word is passed for five outputs, so the 9 found afterwards shows that none of them
  // was written.
  admin.GetRemoteConfig(deny, word, word, word, word, word, text, list, blocked);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(blocked.empty());
  EXPECT_TRUE(deny);
  EXPECT_EQ(word, 9);
  EXPECT_EQ(text, "kept");
  bool administrator = true;
  admin.GetRemoteUser("clerk", text, text, administrator, word);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(word, 9);
  TMORVATLogRecord record;
  record.Text = "kept";
  admin.GetRemoteLogRecord(1, record);
  // On a remote session the record is cleared before the reply is read; on a local one the call
  // returns before that and the text stays.
  EXPECT_EQ(std::string(record.Text.View()), "kept");
  // A call that would change something also returns quietly, without raising an error about the
  // missing connection.
  EXPECT_NO_THROW(admin.AddRemoteUser("clerk", "pw", "", false, 5));
  // The remaining checks cover the answers given without a server: zero for a number, false for a
  // flag and an empty text.
  EXPECT_EQ(admin.GetRemoteSessionCount(), 0);
  EXPECT_FALSE(admin.RemoveRemoteSession(1));
  EXPECT_EQ(admin.GetRemoteServerName(), "");
  Engine().CloseSession(local);
}

}  // namespace
}  // namespace morvat::remote_administration_test
