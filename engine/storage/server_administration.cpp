/*
 * Defines the server base class's destructor, its one member defined out of line.
 */
#include "engine/storage/server_administration.h"

namespace morvat {

TMORVATServer::~TMORVATServer() = default;

}  // namespace morvat
