#pragma once

#include <cstdint>

#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_session.h"

namespace morvat {

// Whether a request changes nothing on the server, so that after a lost
// connection it may go again although it went out once: the session
// settings (40), the table list (50), the reads of positions, headers,
// sizes, BLOB sizes and text-index parameters (190-210, 340, 440-451, 700,
// 710), the lists of databases and procedures and the user's own rights
// (900, 901, 990), the server information 1090-1250 other than starting and
// stopping the server and ending sessions (1110, 1120, 1220, 1230), and the
// record block reads 1290-1320; and the cursor moves whose position the
// cursor checks again after a reconnect (180, 220, 230, 250, 260, 330; a
// record read that locks changes something and says so). Every other
// request changes something, or may.
bool RequestChangesNothing(TMORVATRequestCode Code);

// Whether a request may go again after a lost connection although it went
// out whole: those that change nothing, and the close and free of a cursor.
// A second close or free of the cursor changes nothing either (the server
// refuses it, which its callers ignore), and no other cursor can have taken
// the handle meanwhile: the session's cursors are made by its own requests.
// Without them a close lost on the way would leave the server's cursor open,
// and the server, counting it, would open the table later without the
// description the client needs.
bool RequestGoesAgain(TMORVATRequestCode Code);

// One request of a remote session from its start to its end, as every
// remote operation makes it: the constructor enters the session's request
// lock, makes sure of the connection (asking the host before it
// reconnects; a "no" raises 11276), sets the code and starts the parameter
// list; the caller packs the parameters and calls Exchange, then unpacks the
// results; the destructor ends the request on every path.
class TMORVATRemoteRequest {
 public:
  TMORVATRemoteRequest(TMORVATRemoteSession& Session, TMORVATRequestCode Code);
  ~TMORVATRemoteRequest();
  TMORVATRemoteRequest(const TMORVATRemoteRequest&) = delete;
  TMORVATRemoteRequest& operator=(const TMORVATRemoteRequest&) = delete;

  TMORVATRemoteSession& Session() const { return FSession; }
  // EndPack, SendReceive (callbacks to OnCallback) and CheckForException.
  void Exchange(const TMORVATCallbackHandler& OnCallback = nullptr);

 private:
  TMORVATRemoteSession& FSession;
};

}  // namespace morvat
