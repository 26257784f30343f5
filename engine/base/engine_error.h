#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/error_codes.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

// The names and positions that an engine error is raised with, each empty or
// 0 where the raise passes none: the remote server's address, the user,
// database, table (or file), field and index, a free message text, the server
// procedure and scheduled event, the line and column of a parse error and the
// session of a session-lock error.
struct TMORVATErrorNames {
  std::string RemoteName;
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;
  std::string IndexName;
  std::string Message;
  std::string ProcedureName;
  std::string EventName;
  std::int32_t Line = 0;
  std::int32_t Column = 0;
  std::int32_t SessionID = 0;
};

// The one exception class of the engine. It carries its own copy of the code,
// the names and the operating-system and socket error numbers of its raise,
// and the message "MORVAT Engine Error # <code> <text>".
class EMORVATEngineError : public rtl::EDatabaseError {
 public:
  // ErrorText is the code's message with the names put in (the engine
  // manager's GetErrorString).
  EMORVATEngineError(TMORVATErrorCode ErrorCode, std::string_view ErrorText,
                     const TMORVATErrorNames& Names, std::int32_t OSErrorCode,
                     std::int32_t SocketErrorCode);
  ~EMORVATEngineError() override;

  TMORVATErrorCode ErrorCode() const noexcept { return FErrorCode; }
  std::int32_t OSErrorCode() const noexcept { return FOSErrorCode; }
  std::int32_t SocketErrorCode() const noexcept { return FSocketErrorCode; }
  const std::string& ErrorRemoteName() const noexcept { return FNames.RemoteName; }
  const std::string& ErrorUserName() const noexcept { return FNames.UserName; }
  const std::string& ErrorDatabaseName() const noexcept { return FNames.DatabaseName; }
  const std::string& ErrorTableName() const noexcept { return FNames.TableName; }
  const std::string& ErrorFieldName() const noexcept { return FNames.FieldName; }
  const std::string& ErrorIndexName() const noexcept { return FNames.IndexName; }
  const std::string& ErrorMessage() const noexcept { return FNames.Message; }
  const std::string& ErrorProcedureName() const noexcept { return FNames.ProcedureName; }
  const std::string& ErrorEventName() const noexcept { return FNames.EventName; }
  std::int32_t ErrorLine() const noexcept { return FNames.Line; }
  std::int32_t ErrorColumn() const noexcept { return FNames.Column; }

 private:
  TMORVATErrorCode FErrorCode;
  std::int32_t FOSErrorCode;
  std::int32_t FSocketErrorCode;
  TMORVATErrorNames FNames;
};

// Makes the engine exception and raises it. Only the engine manager's
// RaiseError calls it, with the record of the error it has just made.
[[noreturn]] void RaiseEngineError(TMORVATErrorCode ErrorCode, std::string_view ErrorText,
                                   const TMORVATErrorNames& Names, std::int32_t OSErrorCode,
                                   std::int32_t SocketErrorCode);

}  // namespace morvat
