#include "engine/storage/remote_session.h"

namespace morvat {

TMORVATRemoteSession::~TMORVATRemoteSession() = default;

}  // namespace morvat
