#pragma once

namespace morvat {

class TMORVATEngine;
class TMORVATEngineInstance;
class TMORVATSession;

// The components' process-wide state: the default engine component, the
// engine instance (there while any engine component exists) and the default
// session component named "Default". main and the test fixtures start and
// end it with two explicit calls; nothing is made by a static constructor.

// Makes the default engine (and with it the engine instance) and the default
// session. The engine stays inactive.
void InitializeComponents();
// Frees the default engine; when no other engine component exists, this
// frees the instance, which stops the engine and frees every session
// component, the default session among them.
void FinalizeComponents();

// The default engine component. When there is none (it was freed, or
// InitializeComponents was not called) one is made, and with it the
// instance when there is none; null only while the instance is being freed.
TMORVATEngine* GetDefaultEngine();
// The engine instance; null while no engine component exists.
TMORVATEngineInstance* GetEngineInstance();
// The default session. When there is none one is made, the default engine
// first; null only while the instance is being freed.
TMORVATSession* GetDefaultSession();

namespace unit_detail {

// For the engine component: counts one component more (making the instance
// for the first) or one less (freeing the instance with the last).
void AddEngineComponent();
void RemoveEngineComponent(TMORVATEngine* Engine);
// For the session component: a session that goes stops being the default
// session; true when it was.
bool ForgetDefaultSession(TMORVATSession* Session);

}  // namespace unit_detail

}  // namespace morvat
