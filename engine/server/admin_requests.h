#pragma once

#include <cstdint>

#include "engine/remote/message_codec.h"

namespace morvat {

class TMORVATServerManager;

// One request of a logged-in administrator to the administration server:
// users, databases and procedures with their users, scheduled events,
// settings, the log, the database server's listener and its sessions, the
// server's clock (codes 850 to 1250). The request's message has been
// received and its unpacking begun in Codec; the handler reads its
// parameters in order, acts through the server manager (whose operations
// raise the errors of the configuration, naming the object and the server),
// and builds the reply in Codec: result 0 and the results in order, EndPack
// done. A parameter past the message or of another width raises 15002; a
// count of addresses that is negative or more than the message can hold
// raises 11308 before anything changes. Any failure raises; the caller sends
// it as the error reply.
//
// False, with nothing read or built, for a code the administration server
// does not serve here (the session requests 0-40, every database-server
// code from 41 to 840, 1171, 1181, 1251 and anything unknown): the caller
// gives the invalid-request reply.
bool HandleAdminRequest(TMORVATServerManager& ServerManager, TMORVATMessageCodec& Codec,
                        std::uint16_t RequestCode);

}  // namespace morvat
