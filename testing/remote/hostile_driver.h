#pragma once

// The hostile-frame suite: one table of rows, each a connection brought to a
// starting point (nothing sent, connected, logged in, a cursor open), then
// frames sent by hand with the reply code each must bring back, and whether
// the server then closes the connection. The driver runs the rows against
// a database server in another process (or this one) and, after each, has a
// good client log in, read the table and log out, and leaves no session of
// the row behind.
//
// To add rows: append to HostileRows() in hostile_driver.cpp, in the group
// of their request, or pass rows of one's own to THostileDriver::Run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/md5.h"
#include "testing/remote/raw_frame_client.h"

namespace mtest {

class TClient;

// Where a row's connection stands before its frames go.
enum class THostileStart : std::uint8_t {
  Nothing,     // connected by TCP, nothing sent
  Connected,   // after a connect request
  LoggedIn,    // after a login
  CursorOpen,  // the database open, a cursor open on the table, a statement made
};

// The server whose rows are run: its ports, a database with one table, a
// user with all rights on it and the key of its login blocks.
struct THostileServer {
  int MainPort = 0;
  int AdminPort = 0;
  std::string Database;
  std::string Table;
  std::string User;
  std::string Password;
  // The table's records and the size of one (without BLOB values).
  std::int32_t Records = 0;
  std::int32_t RecordSize = 0;
  // The server's frame cap.
  std::int32_t FrameCap = 0;
  // The server's encryption digest, which enciphers login blocks.
  morvat::TMD5Digest LoginKey{};
};

// What a row's frames may name: its own connection's session and handles,
// and those of another session that stays logged in beside the suite.
struct THostileContext {
  const THostileServer* Server = nullptr;
  TDigestBytes Signature{};
  std::int32_t Session = 0;
  std::string UniqueID;
  std::int32_t Database = 0;
  std::int32_t Cursor = 0;
  std::int32_t Statement = 0;
  // The state the cursor's open left: bookmark, BOF and EOF.
  TBytes Position;
  std::int32_t OtherSession = 0;
  std::string OtherUniqueID;
  std::int32_t OtherDatabase = 0;
  std::int32_t OtherCursor = 0;
  std::int32_t OtherStatement = 0;

  // A plain frame with the engine's signature.
  TBytes Frame(std::uint16_t Code, const TBytes& Params = {}, std::uint8_t Compression = 0) const;
  // The parameters of a login, the block enciphered as a client does.
  TBytes LoginParams(std::string_view UserName, std::string_view Password) const;
  TBytes ConnectParams(std::int64_t Version = 45100) const;
  TBytes ReconnectParams(std::int32_t Handle, std::string_view UniqueID) const;
};

// One frame and the result code of its reply, or NoReply when none comes.
inline constexpr std::int32_t NoReply = -1;
struct THostileStep {
  TBytes Frame;
  std::int32_t Reply = NoReply;
};

struct THostileRow {
  std::string Name;
  THostileStart Start = THostileStart::Nothing;
  // The frames, made once the connection stands at Start.
  std::function<std::vector<THostileStep>(const THostileContext&)> Steps;
  // The server closes the connection after the steps; otherwise it stays.
  bool Closed = false;
  // The administration server's listener in place of the database server's.
  bool Admin = false;
};

// The rows gathered from the hostile sections of the client/server work:
// framing, connects, logins, sessions, databases, cursors, record blocks,
// tables, statements and the administration codes on the wrong server.
std::vector<THostileRow> HostileRows(const THostileServer& Server);

class THostileDriver {
 public:
  // Logs the other session in, unless told not to (failures are test
  // failures). The engine manager of this process gives the signature.
  explicit THostileDriver(const THostileServer& Server, bool WithOtherSession = true);
  // Logs the other session out.
  ~THostileDriver();
  THostileDriver(const THostileDriver&) = delete;
  THostileDriver& operator=(const THostileDriver&) = delete;

  // Runs the row, ends what it left (a logout, or RemoveSession for a
  // logged-in session the server closed) and has a good client served.
  // RemoveSession removes a dead session of the database server by its
  // handle, true when it did (an administrator's 1230).
  void Run(const THostileRow& Row, const std::function<bool(std::int32_t)>& RemoveSession);
  // A new client connects, logs in, opens the database and a cursor, reads
  // the whole table in one block, and logs out.
  void ExpectGoodClient(std::string_view After);
  // A connection brought to Start; its context filled in. With Foreign, the
  // handles are numbered past those of a session that opens only the
  // database, one cursor and one statement (the in-memory database and a
  // spare cursor and statement come first).
  std::unique_ptr<TClient> Open(THostileStart Start, THostileContext& Context, bool Admin = false,
                                bool Foreign = false);
  const THostileContext& OtherContext() const { return FOther; }

 private:
  THostileServer FServer;
  std::unique_ptr<TClient> FOtherClient;
  THostileContext FOther;
};

}  // namespace mtest
