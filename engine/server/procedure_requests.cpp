/*
 * Answers one client request by unpacking a procedure name and its inputs, running the engine's
 * handler on them and packing what it gave back. One codec serves both directions, so the request
 * is read to its end before the reply is begun. An error raised on the way leaves before any of
 * the reply is packed.
 */
#include "engine/server/procedure_requests.h"

#include <span>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/remote/message_codec.h"
#include "engine/server/server_manager.h"
#include "engine/server/server_session.h"
#include "engine/server/server_thread.h"
#include "engine/sql/remote_parameters.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

void ServeServerProcedure(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session) {
  TMORVATMessageCodec& codec = *Thread.Codec();
  TMORVATEngineManager& engine = Thread.ServerManager().EngineManager();
  const std::string name = codec.UnpackString();
  if (!Thread.ServerManager().Configuration().CheckForProcedure(Session.UserName(), name))
    engine.RaiseError(ErrProcedureNotFound, {.ProcedureName = name});
  const TMORVATParameterSet in = UnpackParameterSet(codec);

  std::uint16_t outCount = 0;
  std::vector<TMORVATFieldDefinition> outDefinitions;
  std::vector<std::uint8_t> outRecord;
  std::uint16_t outBlobCount = 0;
  std::vector<std::vector<std::uint8_t>> outBlobs;
  engine.ServerProcedure(Session.SessionManager(), name, in.Definitions, in.RecordBuffer,
                         in.BlobHolders, outCount, outDefinitions, outRecord, outBlobCount,
                         outBlobs);
  // The counts the handler gave must not pass what it filled.
  if (outCount > outDefinitions.size() || outBlobCount > outBlobs.size())
    engine.RaiseError(ErrInvalidRequest);
  // The holders point into outBlobs, which must stay unchanged until the set is packed; an empty
  // blob goes as a null pointer.
  std::vector<TMORVATBlobHolder> holders;
  holders.reserve(outBlobCount);
  for (std::size_t i = 0; i < outBlobCount; ++i)
    holders.push_back(outBlobs[i].empty() ? nullptr : outBlobs[i].data());

  codec.SetCode(0);
  codec.BeginPack();
  // Definitions beyond the count are dropped: three filled with a count of 2 send two.
  PackParameterSet(codec, std::span(outDefinitions).first(outCount), outRecord, holders);
  codec.EndPack();
}

}  // namespace morvat
