// Records that are not protocol messages (a summary made on the client, a
// status object), printed as plain JSON the way the remote commands print
// everything else: indented by two blanks, keys in the order written, a
// newline at the end.
//
//   json::Writer w = cpclient::JSONAnyWriter();
//   w.BeginObject().Key("id").String(id).Key("status").String("revoked").EndObject();
//   return cpclient::WriteJSONAny(out, w);
#pragma once

#include <iosfwd>

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"

namespace zeltra::cli::cpclient {

json::Writer JSONAnyWriter();

// The writer's text; "marshal json: %w" when it met a value JSON cannot
// hold.
Error WriteJSONAny(std::ostream& out, json::Writer& w);

}  // namespace zeltra::cli::cpclient
