// The JSON forms of rollback records: the record as the command line shows
// it (field names as keys, durations in nanoseconds, times in RFC 3339
// with their own zone, the config without `auth_token`) and the
// transition objects the store keeps.
#pragma once

#include "internal/gitops/rollback/rollback.h"
#include "pkg/json/json.h"

namespace zeltra::gitops::rollback {

// {"from", "to", "event", "at"}.
void WriteTransition(json::Writer& w, const TransitionRecord& t);
// An executor result: "Success", "Message", "FromRevision", "ToRevision",
// "Data" (object or null), "Duration" (nanoseconds), "Error" (null or
// {"message": text}).
void WriteResult(json::Writer& w, const Result& r);
// A whole record.
void WriteRollback(json::Writer& w, const Rollback& rb);

}  // namespace zeltra::gitops::rollback
