#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/base/field_definition.h"
#include "engine/sql/remote_parameters.h"

namespace morvat {

class TMORVATRemoteSession;

// Runs the server procedure of that name on the server the session is logged
// in to (request 1251): the input parameters go in the parameter-set form
// (definitions, their record buffer, BLOB k's bytes at InBlobHolders[k]) and
// the procedure's output parameters come back in the same form, read and
// checked whole (remote_parameters.h). The request runs as every remote
// request does (TMORVATRemoteRequest): it changes something, so after a lost
// connection it goes again only when it did not go out whole, else 11276.
// The server's refusal (11300 for a procedure that is not configured or not
// the user's) and the procedure's failure are raised with their names. The
// procedure's progress reaches the session manager's OnProcedureProgress,
// whose Abort goes back to the server.
TMORVATParameterSet CallRemoteProcedure(TMORVATRemoteSession& Session,
                                        std::string_view ProcedureName,
                                        std::span<const TMORVATFieldDefinition> InDefinitions,
                                        std::span<const std::uint8_t> InRecordBuffer,
                                        std::span<const TMORVATBlobHolder> InBlobHolders);

}  // namespace morvat
