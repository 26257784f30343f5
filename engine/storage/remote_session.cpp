/*
 * Defines the virtual destructors of the two interfaces out of line.
 */
#include "engine/storage/remote_session.h"

namespace morvat {

TMORVATHeldReply::~TMORVATHeldReply() = default;

TMORVATRemoteSession::~TMORVATRemoteSession() = default;

}  // namespace morvat
