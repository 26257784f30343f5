#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/base/base_object.h"
#include "engine/base/field_definition.h"
#include "engine/storage/server_log_record.h"

namespace morvat {

class TMORVATSessionManager;

// An object the host may attach to a server session when a client connects.
// The session owns it from then on: the later notifications of the session
// hand it back, the logout notification may replace or release it, and
// whatever is left goes with the session.
using TMORVATServerUserData = std::unique_ptr<TMORVATBaseObject>;

using TMORVATServerNotifyEvent = std::function<void()>;
using TMORVATServerLogEventEvent = std::function<void(const TMORVATLogRecord& LogRecord)>;
using TMORVATServerLogCountEvent = std::function<void(std::int32_t& LogCount)>;
// Fills LogRecord, which comes in zeroed, with the record of that number.
using TMORVATServerLogRecordEvent =
    std::function<void(std::int32_t Number, TMORVATLogRecord& LogRecord)>;
using TMORVATServerConnectEvent = std::function<void(
    bool IsEncrypted, const std::string& ConnectAddress, TMORVATServerUserData& UserData)>;
using TMORVATServerReconnectEvent = std::function<void(
    bool IsEncrypted, const std::string& ConnectAddress, TMORVATBaseObject* UserData)>;
using TMORVATServerLoginEvent =
    std::function<void(const std::string& UserName, TMORVATBaseObject* UserData)>;
using TMORVATServerLogoutEvent = std::function<void(TMORVATServerUserData& UserData)>;
using TMORVATServerDisconnectEvent =
    std::function<void(TMORVATBaseObject* UserData, const std::string& LastConnectAddress)>;
using TMORVATServerScheduledEventEvent =
    std::function<void(const std::string& EventName, bool& Completed)>;
// A server procedure: its input parameters (definitions, their record
// buffer, and BLOB k's bytes at InBlobHolders[k]), and the output ones it
// gives back (definitions, their record buffer, and the BLOB values that the
// buffer's BLOB slots stand for).
using TMORVATServerProcedureEvent =
    std::function<void(TMORVATSessionManager* SessionManager, const std::string& ProcedureName,
                       std::span<const TMORVATFieldDefinition> InParamDefinitions,
                       std::span<const std::uint8_t> InRecordBuffer,
                       std::span<const void* const> InBlobHolders, std::uint16_t& OutParamCount,
                       std::vector<TMORVATFieldDefinition>& OutParamDefinitions,
                       std::vector<std::uint8_t>& OutRecordBuffer, std::uint16_t& OutBlobCount,
                       std::vector<std::vector<std::uint8_t>>& OutBlobBuffers)>;

// The handlers of a server engine's notifications to its host, held by the
// engine manager (ServerHooks) and assigned and read as its other hooks are
// (SetHook, HookCopy). The engine manager's operations of the same names,
// without "On", call them, only on a server engine.
struct TMORVATServerHooks {
  TMORVATServerNotifyEvent OnServerStart;
  TMORVATServerNotifyEvent OnServerStop;
  TMORVATServerLogEventEvent OnServerLogEvent;
  TMORVATServerLogCountEvent OnServerLogCount;
  TMORVATServerLogRecordEvent OnServerLogRecord;
  TMORVATServerConnectEvent OnServerConnect;
  TMORVATServerReconnectEvent OnServerReconnect;
  TMORVATServerLoginEvent OnServerLogin;
  TMORVATServerLogoutEvent OnServerLogout;
  TMORVATServerDisconnectEvent OnServerDisconnect;
  TMORVATServerScheduledEventEvent OnServerScheduledEvent;
  TMORVATServerProcedureEvent OnServerProcedure;
};

}  // namespace morvat
