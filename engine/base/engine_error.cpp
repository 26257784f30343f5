/*
 * Builds the engine's exception and throws it. The full message is put together first, since the
 * base class takes it at construction; the code, names and system error numbers are then kept
 * beside it for handlers to read.
 */
#include "engine/base/engine_error.h"

namespace morvat {

namespace {

// Code 11010 with the text "x" gives "MORVAT Engine Error # 11010 x"; an empty text leaves the
// space at the end.
std::string FormatEngineMessage(TMORVATErrorCode ErrorCode, std::string_view ErrorText) {
  std::string message = "MORVAT Engine Error # ";
  message += std::to_string(ErrorCode);
  message += ' ';
  message += ErrorText;
  return message;
}

}  // namespace

EMORVATEngineError::EMORVATEngineError(TMORVATErrorCode ErrorCode, std::string_view ErrorText,
                                       const TMORVATErrorNames& Names, std::int32_t OSErrorCode,
                                       std::int32_t SocketErrorCode)
    : rtl::EDatabaseError(FormatEngineMessage(ErrorCode, ErrorText)),
      FErrorCode(ErrorCode),
      FOSErrorCode(OSErrorCode),
      FSocketErrorCode(SocketErrorCode),
      FNames(Names) {}

EMORVATEngineError::~EMORVATEngineError() = default;

void RaiseEngineError(TMORVATErrorCode ErrorCode, std::string_view ErrorText,
                      const TMORVATErrorNames& Names, std::int32_t OSErrorCode,
                      std::int32_t SocketErrorCode) {
  throw EMORVATEngineError(ErrorCode, ErrorText, Names, OSErrorCode, SocketErrorCode);
}

}  // namespace morvat
