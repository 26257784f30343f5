/*
 * Sends a procedure name with its input parameter set as one request and reads the output set from
 * the reply.
 */
#include "engine/remote/remote_procedure.h"

#include "engine/storage/remote_codes.h"
#include "engine/storage/remote_request.h"
#include "engine/storage/remote_session.h"

namespace morvat {

TMORVATParameterSet CallRemoteProcedure(TMORVATRemoteSession& Session,
                                        std::string_view ProcedureName,
                                        std::span<const TMORVATFieldDefinition> InDefinitions,
                                        std::span<const std::uint8_t> InRecordBuffer,
                                        std::span<const TMORVATBlobHolder> InBlobHolders) {
  // Lives until the function returns, so the reply still belongs to this request while
  // UnpackParameterSet reads it.
  TMORVATRemoteRequest request(Session, REQUEST_PROCEDURE);
  Session.PackString(ProcedureName);
  PackParameterSet(Session, InDefinitions, InRecordBuffer, InBlobHolders);
  request.Exchange();
  return UnpackParameterSet(Session);
}

}  // namespace morvat
