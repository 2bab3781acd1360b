// Keeps the RPC and serialization libraries from writing to standard error,
// so that only the suite's own lines reach it.
#pragma once

namespace zeltra::apiv1 {

// Idempotent; call before the first channel is created.
void SilenceLibraryLogging();

}  // namespace zeltra::apiv1
