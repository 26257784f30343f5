#pragma once

#include <string>

#include "engine/storage/server_log_record.h"

namespace morvat {

// What the server configuration and the scheduled events need of the server
// that owns them: its log, and the host that carries out a scheduled event.
// The server manager implements it; both operations are called from any
// thread (connection threads, the timers, scheduled-event threads), never
// while the configuration's section is held. An exception raised here goes
// back to the caller, which reports it as it reports any failure.
class TMORVATServerHost {
 public:
  virtual ~TMORVATServerHost() = default;

  // One log record of the server itself: no connection, session or request.
  virtual void LogServerEvent(TLogCategory Category, TLogEventType EventType,
                              const std::string& Text) = 0;
  // Asks the host to carry out the named event; Completed comes in false
  // and is set by a host that finished it.
  virtual void ServerScheduledEvent(const std::string& EventName, bool& Completed) = 0;
};

}  // namespace morvat
