/*
 * Drives a server with malformed, misplaced or unauthorised requests and checks that it answers
 * each as expected, then still serves a normal client. A table of rows gives each case a starting
 * state, a function that builds its frames, the reply due to each frame and whether the server
 * closes the connection. Running a row opens a connection to that state and fills a context with
 * session, handle and position values, from which the frames are then built. A second session,
 * opened beforehand if asked for, supplies valid handles that the row's session does not own.
 */
#include "testing/remote/hostile_driver.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/server/server_test_client.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/remote_codes.h"

namespace mtest {

using namespace morvat;

namespace {

// Bounds one reply or one close, not a whole row: a row of several steps can wait this long at
// each of them.
constexpr int ReplyWait = 30000;

// The digest is copied from the engine manager at run time, so the frames carry the signature of
// the engine this test is linked with.
TDigestBytes EngineSignature() {
  TDigestBytes signature;
  std::memcpy(signature.data(), GetEngineManager().SignatureDigest().Bytes.data(),
              signature.size());
  return signature;
}

// Frame is taken by value, so the change is made to a copy and the caller's frame stays intact.
TBytes Changed(TBytes Frame, const std::function<void(TBytes&)>& Change) {
  Change(Frame);
  return Frame;
}

// A zlib stream of Size zero bytes.
TBytes DeflatedZeros(std::size_t Size) {
  // The buffer gets zlib's upper bound for this size; compress2 then overwrites length with the
  // bytes really used, and the resize drops the unused tail.
  const TBytes zeros(Size, 0);
  uLongf length = compressBound(static_cast<uLong>(Size));
  TBytes out(length);
  compress2(out.data(), &length, zeros.data(), static_cast<uLong>(Size), 9);
  out.resize(length);
  return out;
}

// Wraps raw bytes as a single parameter, so that a row can give a record, bookmark or login block
// a length of its choosing.
TBytes Bytes(const TBytes& Value) {
  return Param(Value.data(), Value.size());
}

// The plain login block: each text after its length, zero-filled to whole
// 8-byte blocks (then enciphered).
TBytes EncipheredBlock(TBytes Block, const TMD5Digest& Key) {
  // The cipher state has to be set up from the 16 key bytes before Encrypt, which then works in
  // place on this function's own copy. Block must already be a multiple of 8 bytes long; a 16-byte
  // block is two cipher blocks.
  TMORVATEngineManager& engine = GetEngineManager();
  TMORVATMemoryPtr state;
  std::int32_t stateBytes = 0;
  engine.CryptoInit(Key.Bytes.data(), 16, state, stateBytes);
  engine.Encrypt(state.get(), Block.data(), static_cast<std::int32_t>(Block.size()));
  return Block;
}

// Pairs a frame with the reply code due to it. NoReply as the code makes Run send the frame
// without reading anything back.
THostileStep Step(TBytes Frame, std::int32_t Reply) {
  return {std::move(Frame), Reply};
}

}  // namespace

// ---------------------------------------------------------------------------
// THostileContext

TBytes THostileContext::Frame(std::uint16_t Code, const TBytes& Params,
                              std::uint8_t Compression) const {
  // Signature is set by THostileDriver::Open, so a context makes valid frames only after it has
  // gone through Open.
  return MakeFrame(Signature, Code, Params, Compression);
}

// The mtest:: prefix is needed: inside the class the member's name hides the free function. Server
// must be set, since its key enciphers the login.
TBytes THostileContext::LoginParams(std::string_view UserName, std::string_view Password) const {
  return mtest::LoginParams(UserName, Password, Server->LoginKey);
}

// The version is a number scaled by 10000: 50000 stands for 5.00 and 39900 for 3.99. The other
// parameters stay valid, so a row that changes the version is refused for that alone.
TBytes THostileContext::ConnectParams(std::int64_t Version) const {
  return Concat({ParamInt64(Version), Boolean(false), ParamString("HOST-9:900"), ParamInteger(1)});
}

// Unlike a connect, this carries the session's handle after the version and its identity at the
// end. The server has to match both, and the rows below falsify one at a time.
TBytes THostileContext::ReconnectParams(std::int32_t Handle, std::string_view UniqueID) const {
  return Concat({ParamInt64(45100), ParamInteger(Handle), Boolean(false), ParamString("HOST-9:900"),
                 ParamInteger(1), ParamString(UniqueID)});
}

// ---------------------------------------------------------------------------
// THostileDriver

THostileDriver::THostileDriver(const THostileServer& Server, bool WithOtherSession)
    : FServer(Server) {
  // The second session is opened before any row runs, because Open copies its handles from FOther
  // into each row's context. Without it the Other fields keep their initial values, and the rows
  // on another session's objects have no real target.
  if (WithOtherSession)
    FOtherClient = Open(THostileStart::CursorOpen, FOther, /*Admin=*/false, /*Foreign=*/true);
}

// Logs the second session out and waits for the server to close the connection, so that no session
// of the driver is left behind for a later test.
THostileDriver::~THostileDriver() {
  if (FOtherClient == nullptr) return;
  FOtherClient->Send(REQUEST_LOGOUT);
  EXPECT_TRUE(FOtherClient->Raw().WaitClosed(ReplyWait)) << "the other session's logout";
}

// Brings a new connection to the state Start and returns it, recording in Context what the server
// handed out on the way. Each stage includes the ones before it. Failures are reported with EXPECT
// because gtest's ASSERT macros need a function that returns void, so the code after a failed step
// must cope with empty replies.
std::unique_ptr<TClient> THostileDriver::Open(THostileStart Start, THostileContext& Context,
                                              bool Admin, bool Foreign) {
  // These are set before the first early return, so even a row that starts with nothing can build
  // frames and name the other session. While the constructor opens FOther itself, the copied
  // values are just its initial ones.
  Context.Server = &FServer;
  Context.Signature = EngineSignature();
  Context.OtherSession = FOther.Session;
  Context.OtherUniqueID = FOther.UniqueID;
  Context.OtherDatabase = FOther.Database;
  Context.OtherCursor = FOther.Cursor;
  Context.OtherStatement = FOther.Statement;
  auto client = std::make_unique<TClient>(Admin ? FServer.AdminPort : FServer.MainPort);
  client->LoginKey = FServer.LoginKey;
  // The row sends its own first request, which may be a connect, so none may be made here.
  if (Start == THostileStart::Nothing) return client;
  const TReply connected = client->Connect(45100, "HOST-9:900");
  EXPECT_EQ(connected.Code, 0) << "connect";
  Context.Session = client->Handle;
  Context.UniqueID = client->UniqueID;
  if (Start == THostileStart::Connected) return client;
  EXPECT_EQ(client->Login(FServer.User, FServer.Password).Code, 0) << "login";
  if (Start == THostileStart::LoggedIn) return client;
  // The foreign session opens an extra database first, and below an extra cursor and statement,
  // and keeps the second of each. If the server counts handles per session, the numbers then
  // differ from those of a row's session, which holds one of each; equal numbers would make a
  // foreign handle look like the row's own.
  if (Foreign) {
    const TReply memory =
        client->Request(REQUEST_OPENDATADIR, Concat({ParamString("Memory"), Boolean(false)}));
    EXPECT_EQ(memory.Code, 0) << "open the in-memory database";
  }
  const TReply opened =
      client->Request(REQUEST_OPENDATADIR, Concat({ParamString(FServer.Database), Boolean(false)}));
  EXPECT_EQ(opened.Code, 0) << "open the database";
  // An empty reply gives handle 0 instead of an out-of-range read; the EXPECT above has already
  // reported the failure.
  Context.Database = opened.Params.empty() ? 0 : opened.Int(0);
  if (Foreign) client->Request(REQUEST_CREATECURSOR, ParamInteger(Context.Database));
  const TReply created = client->Request(REQUEST_CREATECURSOR, ParamInteger(Context.Database));
  EXPECT_EQ(created.Code, 0) << "create a cursor";
  Context.Cursor = created.Params.empty() ? 0 : created.Int(0);
  const TReply cursor = client->Request(
      REQUEST_OPENCURSOR, Concat({ParamInteger(Context.Cursor), ParamString(FServer.Table),
                                  Boolean(false), Boolean(false)}));
  EXPECT_EQ(cursor.Code, 0) << "open the cursor";
  // The state begins eleven entries before the end of the reply. The size is checked first because
  // it is unsigned: with 5 entries, 5 - 11 would wrap to a huge index.
  TRemoteCursor state;
  // The state block, then the index position.
  if (cursor.Params.size() >= 11) state.TakeState(cursor, cursor.Params.size() - 11);
  // Rows send this position back with their cursor requests, so that only the parameter under test
  // is wrong.
  Context.Position = state.Position();
  if (Foreign) client->Request(REQUEST_CREATESTMT, ParamInteger(Context.Database));
  const TReply statement = client->Request(REQUEST_CREATESTMT, ParamInteger(Context.Database));
  EXPECT_EQ(statement.Code, 0) << "create a statement";
  Context.Statement = statement.Params.empty() ? 0 : statement.Int(0);
  return client;
}

// Plays one row: opens the starting state, sends the frames in order, checks each reply, then
// checks whether the connection was closed or kept, and last that a new client is served.
// RemoveSession gets a session's handle and returns true once that session is gone; it may throw
// ErrSessionLock while the session is busy.
void THostileDriver::Run(const THostileRow& Row,
                         const std::function<bool(std::int32_t)>& RemoveSession) {
  SCOPED_TRACE(Row.Name);
  THostileContext context;
  std::unique_ptr<TClient> client = Open(Row.Start, context, Row.Admin);
  // The steps are built only after Open, because the frames contain the handles and the position
  // it has just recorded.
  const std::vector<THostileStep> steps = Row.Steps(context);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const THostileStep& step = steps[i];
    // The request code is two bytes at offset 21, so a frame needs 23 bytes to hold it; a shorter
    // one is traced as code 0. The value serves the failure message only.
    const std::uint32_t code = step.Frame.size() >= 23 ? LittleEndian(step.Frame, 21, 2) : 0;
    SCOPED_TRACE("frame " + std::to_string(i + 1) + ", code " + std::to_string(code));
    // A server that closed early makes a later send fail; the reply due
    // then is missing and reported.
    client->Raw().Send(step.Frame);
    // Nothing is read here, so an unexpected reply to this frame would be taken for the reply to
    // the next step that has one.
    if (step.Reply == NoReply) continue;
    const TReply reply = client->Read(ReplyWait);
    // A missing reply ends Run at once, since later replies could not be matched to their steps;
    // the checks on closing and on the good client are then skipped. A wrong code is only
    // reported, and the row goes on.
    ASSERT_TRUE(reply.Got) << "no reply, where " << step.Reply << " was due";
    EXPECT_EQ(reply.Code, step.Reply);
  }
  // Relies on the order of the THostileStart values: the states with a login, LoggedIn and
  // CursorOpen, must compare as greater than or equal to LoggedIn.
  const bool loggedIn = Row.Start >= THostileStart::LoggedIn;
  if (Row.Closed) {
    EXPECT_TRUE(client->Raw().WaitClosed(ReplyWait)) << "the server did not close";
    // A logged-in session stays, dead, when its connection ends.
    if (loggedIn) {
      // Up to 300 attempts with 20 ms pauses give the server about 6 seconds to let go of the
      // session. A false result and ErrSessionLock both lead to another attempt; any other engine
      // error is passed on to the test.
      bool removed = false;
      for (int i = 0; i < 300 && !removed; ++i) {
        try {
          removed = RemoveSession(context.Session);
        } catch (const EMORVATEngineError& E) {
          // Still busy with the closed connection's last request.
          if (E.ErrorCode() != ErrSessionLock) throw;
        }
        if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(removed) << "its dead session";
    }
  } else {
    // A wait of 0 only looks at the connection as it is now. The replies due have been read by
    // then, so a server that closed after one of them can be noticed here.
    EXPECT_FALSE(client->Raw().WaitClosed(0)) << "the server closed";
    // The logout ends the session on the server; a bare close would leave a logged-in session
    // behind, dead. Before a login, closing is enough.
    if (loggedIn) client->Send(REQUEST_LOGOUT);
    client->Raw().Close();
  }
  // The row's connection is gone before the next client opens, so the good client is served after
  // the row rather than beside it.
  client.reset();
  ExpectGoodClient(Row.Name);
}

// Shows that the server still works: a new session logs in, opens the table, reads its records and
// logs out, all with ordinary requests.
void THostileDriver::ExpectGoodClient(std::string_view After) {
  SCOPED_TRACE("a good client after " + std::string(After));
  THostileContext context;
  std::unique_ptr<TClient> client = Open(THostileStart::CursorOpen, context);
  // Asks for up to 100 records, so the server's table must hold no more than that for the count
  // below to match.
  const TReply block = client->Request(REQUEST_READFIRSTRECORDBLOCK,
                                       Concat({ParamInteger(context.Cursor), ParamInteger(100)}));
  EXPECT_EQ(block.Code, 0);
  // An ASSERT, because entry 11 is read next. The reply has 14 entries, and the number of records
  // read is the one at index 11.
  ASSERT_EQ(block.Params.size(), 14u);
  EXPECT_EQ(block.Int(11), FServer.Records);
  client->Send(REQUEST_LOGOUT);
  EXPECT_TRUE(client->Raw().WaitClosed(ReplyWait)) << "closed after the logout";
}

// ---------------------------------------------------------------------------
// The rows

std::vector<THostileRow> HostileRows(const THostileServer& Server) {
  using S = THostileStart;
  using C = const THostileContext&;
  // The record size must be at least 1: with 0, the short record's size of -1 would turn into a
  // huge unsigned number.
  const std::int32_t recordSize = Server.RecordSize;
  const TBytes record(static_cast<std::size_t>(recordSize), 0);
  const TBytes shortRecord(static_cast<std::size_t>(recordSize - 1), 0);
  const std::int32_t cap = Server.FrameCap;
  // Each row lists its name, starting state, frame builder, whether the server closes, and
  // optionally the use of the administration port. The builders run long after this function has
  // returned, so they capture cap and the records by value.
  std::vector<THostileRow> rows = {
      // ---- Framing: faults found while reading or decoding end the connection.
      {"a wrong signature", S::Nothing,
       [](C X) {
         TBytes frame = X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams());
         // Inverting all bits gives a different byte whatever its value was.
         frame[0] ^= 0xFF;
         return std::vector<THostileStep>{Step(frame, NoReply)};
       },
       true},
      {"a total below a header", S::Nothing,
       [](C X) {
         // 24 is a multiple of 8 but less than the 27 bytes in front of the parameters, so only
         // the lower limit can refuse it.
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [](TBytes& F) { SetTotal(F, 24); }),
                  NoReply)};
       },
       true},
      {"a negative total", S::Nothing,
       [](C X) {
         // -40 is also a multiple of 8, so the sign alone makes it wrong.
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [](TBytes& F) { SetTotal(F, -40); }),
                  NoReply)};
       },
       true},
      {"a total not a multiple of 8", S::Connected,
       [](C X) {
         // 36 is large enough for a header but leaves 4 when divided by 8.
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_PING), [](TBytes& F) { SetTotal(F, 36); }), NoReply)};
       },
       true},
      {"a total past the frame cap", S::Nothing,
       [cap](C X) {
         // Just the total is raised; the bytes it promises are never sent. The server must refuse
         // on reading the total, since waiting for the rest would keep the connection open and
         // fail the row.
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [cap](TBytes& F) { SetTotal(F, cap + 8); }),
                  NoReply)};
       },
       true},
      {"a total of 2^31 - 1", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [](TBytes& F) { SetTotal(F, INT_MAX); }),
                  NoReply)};
       },
       true},
      {"a negative parameter size", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [](TBytes& F) { SetParamSize(F, -1); }),
                  NoReply)};
       },
       true},
      {"a parameter size past the total", S::Nothing,
       [](C X) {
         // The total stays as it was, so the 4000 bytes claimed for the parameters do not fit into
         // the frame.
         return std::vector<THostileStep>{
             Step(Changed(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()),
                          [](TBytes& F) { SetParamSize(F, 4000); }),
                  NoReply)};
       },
       true},
      {"compression byte 255", S::Connected,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams("x", "y"), 255), NoReply)};
       },
       true},
      {"a block that is not zlib", S::Connected,
       [](C X) {
         // The compression byte announces a deflated block, but the parameters are sent plain, so
         // inflating them must fail.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams("x", "y"), 1), NoReply)};
       },
       true},
      {"a block inflating past the frame cap", S::Connected,
       [cap](C X) {
         // The parameters are deflated beforehand. Zeros shrink about a thousandfold, so the frame
         // itself stays far below the cap while its contents inflate to twice the cap; the limit
         // has to hold during inflation, not just on arrival.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_LOGIN, DeflatedZeros(static_cast<std::size_t>(cap) * 2), 9), NoReply)};
       },
       true},
      {"a close in the middle of a frame", S::Nothing,
       [](C X) {
         // 30 bytes are the 27 before the parameters and 3 more. The server is still waiting for
         // the rest when Run closes the connection, hence the row expects no close from the
         // server.
         const TBytes frame = X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams());
         return std::vector<THostileStep>{Step(TBytes(frame.begin(), frame.begin() + 30), NoReply)};
       },
       false},
      {"a ping first gets no reply, a connect then does", S::Nothing,
       [](C X) {
         // If the ping were answered, its reply would be read as the connect's.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_PING), NoReply),
             Step(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()), 0)};
       },
       false},

      // ---- Connects and the connection's state.
      {"a logout before a connect: no reply, the connection closed", S::Nothing,
       [](C X) { return std::vector<THostileStep>{Step(X.Frame(REQUEST_LOGOUT), NoReply)}; }, true},
      {"a second connect", S::Connected,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()), ErrInvalidRequest)};
       },
       false},
      {"a reconnect on a connected connection", S::Connected,
       [](C X) {
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_RECONNECT, X.ReconnectParams(X.Session, "{x}")), ErrInvalidRequest)};
       },
       false},
      {"requests before a login", S::Connected,
       [](C X) {
         // All six requests go over one connection, so a refusal must neither close it nor change
         // its state.
         std::vector<THostileStep> steps;
         for (const std::uint16_t code :
              {REQUEST_GETTABLENAMES, REQUEST_OPENDATADIR, REQUEST_CREATECURSOR, REQUEST_CREATESTMT,
               REQUEST_CALLBACKRESPONSE, REQUEST_GETDBNAMES})
           steps.push_back(Step(X.Frame(code, ParamInteger(1)), ErrInvalidRequest));
         return steps;
       },
       false},
      {"a client of version 5.00", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams(50000)), ErrVersionMismatch)};
       },
       true},
      {"a client of version 3.99", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams(39900)), ErrVersionMismatch)};
       },
       true},
      {"a connect missing its parameters", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CONNECTPARAMS, ParamInt64(45100)), ErrUncompressing)};
       },
       true},
      {"a reconnect with a guessed identity", S::Nothing,
       [](C X) {
         // The session's handle is real and its identity is not; the next row turns this round,
         // with a real identity and handle 99999. Neither half may be enough for a reconnect.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_RECONNECT,
                     X.ReconnectParams(X.OtherSession, "{00000000-0000-0000-0000-000000000000}")),
             ErrConnectFailed)};
       },
       true},
      {"a reconnect to a session that is not there", S::Nothing,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_RECONNECT, X.ReconnectParams(99999, X.OtherUniqueID)),
                  ErrConnectFailed)};
       },
       true},

      // ---- Logins.
      {"three refused logins", S::Connected,
       [](C X) {
         // A wrong password, an unknown name and an empty password get the same code, so the reply
         // does not tell which part was wrong. The close comes after the third refusal; the rows
         // below with a single refused login stay connected.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams(X.Server->User, "wrong")), ErrInvalidLogin),
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams("nobody", X.Server->Password)),
                  ErrInvalidLogin),
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams(X.Server->User, "")), ErrInvalidLogin)};
       },
       true},
      {"a login block larger than its size", S::Connected,
       [](C X) {
         // The number sent is the length of the whole encoded login, not of the enciphered block
         // alone, so it claims more than the block holds.
         const TBytes good = X.LoginParams(X.Server->User, X.Server->Password);
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_LOGIN, Concat({ParamInteger(static_cast<std::int32_t>(good.size())),
                                            TBytes(good.begin() + 4, good.end())})),
             ErrInvalidLogin)};
       },
       false},
      {"a login block of no whole blocks", S::Connected,
       [](C X) {
         // Size and block agree on 12 bytes, but 12 is not a multiple of the cipher's 8.
         const TBytes block(12, 7);
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_LOGIN, Concat({ParamInteger(12), Bytes(block)})), ErrInvalidLogin)};
       },
       false},
      {"a login block larger than any client sends", S::Connected,
       [](C X) {
         // 520 is 65 whole cipher blocks and matches the size sent, so only an upper limit on the
         // block can refuse it.
         const TBytes block(520, 0);
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_LOGIN, Concat({ParamInteger(520), Bytes(block)})), ErrInvalidLogin)};
       },
       false},
      {"a login name running past the block", S::Connected,
       [](C X) {
         // The name claims 200 characters in a block of 16 bytes. The block is enciphered with the
         // right key, so the claim survives deciphering and reaches the code that splits the
         // texts.
         TBytes block(16, 0);
         block[0] = 200;
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_LOGIN,
                     Concat({ParamInteger(16), Bytes(EncipheredBlock(block, X.Server->LoginKey))})),
             ErrInvalidLogin)};
       },
       false},
      {"a login without its block", S::Connected,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_LOGIN, ParamInteger(16)), ErrInvalidLogin)};
       },
       false},
      {"a second login", S::LoggedIn,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_LOGIN, X.LoginParams(X.Server->User, X.Server->Password)),
                  ErrInvalidRequest)};
       },
       false},
      {"an answer outside a callback's wait", S::LoggedIn,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CALLBACKRESPONSE, ParamInteger(1)), ErrInvalidRequest)};
       },
       false},
      {"an unknown code", S::LoggedIn,
       [](C X) { return std::vector<THostileStep>{Step(X.Frame(9999, {}), ErrInvalidRequest)}; },
       false},
      {"administration codes at the database server", S::LoggedIn,
       [](C X) {
         // The frames go to the main port, as the row does not set Admin. The session is logged
         // in, so it is the port that makes these codes invalid.
         std::vector<THostileStep> steps;
         for (const std::uint16_t code :
              {REQUEST_ADDUSER, REQUEST_DELETEUSER, REQUEST_MODIFYCONFIG, REQUEST_STOPSERVER,
               REQUEST_GETSESSIONS, REQUEST_DISCONNECTSESSION, REQUEST_REMOVESESSION})
           steps.push_back(Step(X.Frame(code, ParamString("Admin")), ErrInvalidRequest));
         return steps;
       },
       false},

      // ---- Databases.
      {"another session's database", S::CursorOpen,
       [](C X) {
         // The handles are valid in the other session, which is still open, so the refusals must
         // come from checking the owner. A close that got through would also break the rows that
         // follow.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_GETTABLENAMES, ParamInteger(X.OtherDatabase)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_CLOSEDATADIR, ParamInteger(X.OtherDatabase)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_CREATECURSOR, ParamInteger(X.OtherDatabase)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_CREATESTMT, ParamInteger(X.OtherDatabase)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_STARTTRANS,
                          Concat({ParamInteger(X.OtherDatabase), ParamInteger(0)})),
                  ErrInvalidRequest)};
       },
       false},
      {"an unknown database", S::LoggedIn,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_OPENDATADIR, Concat({ParamString("nowhere"), Boolean(false)})),
                  ErrDatabaseNotFound)};
       },
       false},
      {"a transaction's table count past the bytes", S::CursorOpen,
       [](C X) {
         // Announces a million tables and names none. The count must be checked against the bytes
         // left before anything is sized by it.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_STARTTRANS, Concat({ParamInteger(X.Database), ParamInteger(1000000)})),
             ErrInvalidRequest)};
       },
       false},
      {"a backup's negative table count", S::CursorOpen,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_BACKUP,
                          Concat({ParamInteger(X.Database), ParamString("b.bak"), ParamString(""),
                                  ParamByte(0), ParamInteger(-1), ParamByte(0), ParamByte(0)})),
                  ErrInvalidRequest)};
       },
       false},
      {"a restore's table count past the bytes", S::CursorOpen,
       [](C X) {
         // Three tables are announced and one name follows.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_RESTORE, Concat({ParamInteger(X.Database), ParamString("b.bak"),
                                                   ParamInteger(3), ParamString("a")})),
                  ErrInvalidRequest)};
       },
       false},
      {"backups outside the database's folder", S::CursorOpen,
       [](C X) {
         // Covers a parent folder with either separator, an absolute path, and a path that starts
         // inside: sub/../../x.bak comes down to ../x.bak, so looking at the beginning of the name
         // is not enough.
         std::vector<THostileStep> steps;
         for (const char* name : {"../x.bak", "..\\x.bak", "/tmp/x.bak", "sub/../../x.bak"})
           steps.push_back(
               Step(X.Frame(REQUEST_BACKUP,
                            Concat({ParamInteger(X.Database), ParamString(name), ParamString(""),
                                    ParamByte(0), ParamInteger(0), ParamByte(0), ParamByte(0)})),
                    ErrNotAuthorized));
         return steps;
       },
       false},
      {"a commit missing a parameter", S::CursorOpen,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_COMMITTRANS, ParamInteger(X.Database)), ErrUncompressing)};
       },
       false},

      // ---- Cursors and records.
      {"another session's cursor", S::CursorOpen,
       [](C X) {
         // The last request pairs the session's own cursor with the foreign one, so the second
         // handle needs the same check as the first.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_SETTOBEGIN, ParamInteger(X.OtherCursor)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_CLOSECURSOR, ParamInteger(X.OtherCursor)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_FREECURSOR, ParamInteger(X.OtherCursor)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_SETTOCURSOR, Concat({ParamInteger(X.Cursor), X.Position,
                                                       ParamInteger(X.OtherCursor), X.Position})),
                  ErrInvalidRequest)};
       },
       false},
      {"a record one byte short", S::CursorOpen,
       [shortRecord](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_GETCURRECORD, Concat({ParamInteger(X.Cursor), X.Position,
                                                        Bytes(shortRecord), Boolean(false)})),
                  ErrUncompressing)};
       },
       false},
      {"a bookmark one byte short", S::CursorOpen,
       [](C X) {
         // The bookmark has 4 bytes, where the block delete below sends 5 for its one record.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_REFRESH, Concat({ParamInteger(X.Cursor), Bytes(TBytes(4, 0)),
                                                   Boolean(false), Boolean(false)})),
                  ErrUncompressing)};
       },
       false},
      {"record counts of 0, -5 and 2^31 - 1", S::CursorOpen,
       [](C X) {
         // Counts below 1 are refused, but 2^31 - 1 is answered with 0: a count is a maximum, so
         // the server must limit its work and its buffers by the records there are.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_GETNEXTRECORD,
                          Concat({ParamInteger(X.Cursor), X.Position, ParamInteger(0)})),
                  ErrInvalidRequest),
             Step(X.Frame(REQUEST_GETPRIORRECORD,
                          Concat({ParamInteger(X.Cursor), X.Position, ParamInteger(-5)})),
                  ErrInvalidRequest),
             Step(X.Frame(REQUEST_GETNEXTRECORD,
                          Concat({ParamInteger(X.Cursor), X.Position, ParamInteger(INT_MAX)})),
                  0)};
       },
       false},
      {"record blocks of -1 and 2^31 - 1", S::CursorOpen,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_READNEXTRECORDBLOCK,
                          Concat({ParamInteger(X.Cursor), ParamInteger(-1)})),
                  ErrInvalidRequest),
             Step(X.Frame(REQUEST_READFIRSTRECORDBLOCK,
                          Concat({ParamInteger(X.Cursor), ParamInteger(INT_MAX)})),
                  0),
             Step(X.Frame(REQUEST_READABSOLUTERECORDBLOCK,
                          Concat({ParamInteger(X.Cursor), ParamInteger(0), ParamInteger(INT_MAX)})),
                  0)};
       },
       false},
      {"BLOB counts of a post: negative, past the bytes", S::CursorOpen,
       [record](C X) {
         // One count is negative and the other, 1 << 30, has no BLOBs behind it. The record and
         // position are well formed, so the request is valid up to the count.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_APPENDRECORD,
                          Concat({ParamInteger(X.Cursor), X.Position, Bytes(record), Boolean(false),
                                  ParamInteger(-1)})),
                  ErrInvalidRequest),
             Step(X.Frame(REQUEST_MODIFYRECORD,
                          Concat({ParamInteger(X.Cursor), X.Position, Bytes(record), Boolean(false),
                                  Boolean(false), ParamInteger(1 << 30)})),
                  ErrInvalidRequest)};
       },
       false},
      {"a block delete of more records than its buffers", S::CursorOpen,
       [record](C X) {
         // The buffers hold one record and one bookmark. Multiplying the record size by 2^31 - 1
         // can overflow 32 bits, so the size check must not be done in that width.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_DELETERECORDBLOCK,
                          Concat({ParamInteger(X.Cursor), ParamInteger(INT_MAX), Bytes(record),
                                  Bytes(TBytes(5, 0))})),
                  ErrUncompressing)};
       },
       false},

      // ---- Tables.
      {"a create of 1025 fields", S::CursorOpen,
       [](C X) {
         // The request ends at the field count, so 1025 has to be refused before any field is
         // read.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_CREATETABLE,
                     Concat({ParamInteger(X.Cursor), ParamString("A"), Boolean(false),
                             ParamInteger(0), ParamWord(1), ParamWord(2), Boolean(false),
                             ParamString(""), ParamString("A"), ParamInteger(4096),
                             ParamInteger(512), ParamInteger(0), ParamInteger(-1), ParamString(" "),
                             ParamString(""), Boolean(false), ParamWord(1025)})),
             ErrInvalidRequest)};
       },
       false},

      // ---- Statements.
      {"a prepare's negative SQL length", S::CursorOpen,
       [](C X) {
         // The length is sent as a number of its own besides the text's, and -1 must be refused
         // before it is used as a size.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_PREPARESTMT,
                     Concat({ParamInteger(X.Statement), ParamInteger(-1), Param("x", 1),
                             Boolean(false), ParamInteger(-1), ParamInteger(1), ParamInteger(1)})),
             ErrInvalidRequest)};
       },
       false},
      {"a prepare's SQL length unlike its text", S::CursorOpen,
       [](C X) {
         // The number says 5 while the text has 6 bytes; the two must agree exactly.
         return std::vector<THostileStep>{Step(
             X.Frame(REQUEST_PREPARESTMT,
                     Concat({ParamInteger(X.Statement), ParamInteger(5), Param("SELECT", 6),
                             Boolean(false), ParamInteger(-1), ParamInteger(1), ParamInteger(1)})),
             ErrUncompressing)};
       },
       false},
      {"another session's statement", S::CursorOpen,
       [](C X) {
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_EXECUTESTMT, ParamInteger(X.OtherStatement)), ErrInvalidRequest),
             Step(X.Frame(REQUEST_FREESTMT, ParamInteger(X.OtherStatement)), ErrInvalidRequest)};
       },
       false},

      // ---- The administration server.
      {"a plain connect to the administration server", S::Nothing,
       [](C X) {
         // The row starts with nothing because Open would itself make a plain connect and expect
         // it to succeed.
         return std::vector<THostileStep>{
             Step(X.Frame(REQUEST_CONNECTPARAMS, X.ConnectParams()), ErrEncryptionRequired)};
       },
       true, /*Admin=*/true},
  };
  // Each code before a connect: 11308 (a second request before a connect
  // ends the connection: the first exchange is over and none was made).
  for (const std::uint16_t code :
       {REQUEST_LOGIN, REQUEST_GETTABLENAMES, REQUEST_OPENDATADIR, REQUEST_CREATECURSOR,
        REQUEST_CALLBACKRESPONSE, REQUEST_PREPARESTMT, REQUEST_GETSESSIONS, std::uint16_t{9999}})
    rows.push_back({"request " + std::to_string(code) + " before a connect", S::Nothing,
                    [code](C X) {
                      // The code is captured by value, since the loop variable is gone when Run
                      // builds the steps.
                      return std::vector<THostileStep>{
                          Step(X.Frame(code, ParamInteger(1)), ErrInvalidRequest)};
                    },
                    false});
  rows.push_back({"two requests before a connect", S::Nothing,
                  [](C X) {
                    // The first request is answered with an error and the second just ends the
                    // connection, so the close is expected only in this row and not in the single
                    // requests above.
                    return std::vector<THostileStep>{
                        Step(X.Frame(REQUEST_GETTABLENAMES, ParamInteger(1)), ErrInvalidRequest),
                        Step(X.Frame(REQUEST_GETTABLENAMES, ParamInteger(1)), NoReply)};
                  },
                  true});
  return rows;
}

}  // namespace mtest
