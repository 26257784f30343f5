#include "engine/storage/session_manager.h"

namespace morvat {

TMORVATSessionManager::TMORVATSessionManager(TMORVATEngineManager& Owner) : FEngineManager(Owner) {}

TMORVATSessionManager::~TMORVATSessionManager() = default;

}  // namespace morvat
