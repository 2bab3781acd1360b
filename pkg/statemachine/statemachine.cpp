/*
 * Defines the sentinel errors that the header declares extern, giving the Machine and Builder
 * templates one shared object for each failure, which they return as is or wrap with the state and
 * event involved.
 */
#include "pkg/statemachine/statemachine.h"

namespace zeltra::statemachine {

const Error ErrGuardRejected = Error::New("statemachine: guard rejected transition");
const Error ErrNoTransition = Error::New("statemachine: no transition from current state for event");
const Error ErrUnknownEvent = Error::New("statemachine: event not defined in any transition");
const Error ErrUnknownState = Error::New("statemachine: state not known to machine");
const Error ErrNoCheckpointer = Error::New("statemachine: no checkpointer configured");
const Error ErrDuplicateTransition = Error::New("statemachine: duplicate transition for (state,event)");
const Error ErrNoInitial = Error::New("statemachine: no initial state defined");

}  // namespace zeltra::statemachine
