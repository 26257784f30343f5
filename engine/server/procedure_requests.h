#pragma once

#include <cstdint>

namespace morvat {

class TMORVATBaseServerThread;
class TMORVATServerSession;

// The database server's server-procedure request (1251): the procedure's
// name and its input parameters in the parameter-set form (remote_parameters.h);
// the reply carries its output parameters in the same form, the count 0
// alone when it gave none (as it does without a host's handler).
//
// The procedure must be configured, and the session's user an administrator
// or one of its users with the execute right; else 11300 naming the
// procedure, before its parameters are read. The host's handler runs in the
// session's engine session (the engine manager's ServerProcedure), on the
// connection's thread: its progress reaches the client as callbacks. Its
// failure is raised, for the dispatcher's error reply. Every buffer of the
// call is freed on every path.
void ServeServerProcedure(TMORVATBaseServerThread& Thread, TMORVATServerSession& Session);

}  // namespace morvat
