/*
 * Writes rollback records, their results and their transitions as JSON objects through a streaming
 * writer, so keys appear in the order of the calls. WriteRollback calls the other two for its
 * nested parts and filters the config on the way.
 */
#include "internal/gitops/rollback/json.h"

#include "pkg/httpclient/httpclient.h"

namespace zeltra::gitops::rollback {

void WriteTransition(json::Writer& w, const TransitionRecord& t) {
  w.BeginObject();
  w.Key("from").String(t.From);
  w.Key("to").String(t.To);
  w.Key("event").String(t.Event);
  w.Key("at").String(t.At.FormatRFC3339Nano());
  w.EndObject();
}

void WriteResult(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Key("Success").Bool(r.Success);
  w.Key("Message").String(r.Message);
  w.Key("FromRevision").String(r.FromRevision);
  w.Key("ToRevision").String(r.ToRevision);
  w.Key("Data");
  // Anything but a map becomes null, so readers find "Data" as an object or null, with the key
  // present either way.
  if (r.Data.is_map()) {
    w.Value(r.Data);
  } else {
    w.Null();
  }
  w.Key("Duration").Int(r.Duration.count());
  w.Key("Error");
  if (r.Error) {
    w.BeginObject().Key("message").String(r.Error.Message()).EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteRollback(json::Writer& w, const Rollback& rb) {
  // Leaves out the key when the text is empty, unlike the fields written directly, which appear
  // even when empty.
  auto optional = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("id").String(rb.ID);
  w.Key("application").String(rb.Application);
  w.Key("executor_type").String(rb.ExecutorType);
  w.Key("strategy").String(rb.Strategy);
  optional("revision", rb.Revision);
  optional("reason", rb.Reason);
  w.Key("require_approval").Bool(rb.RequireApproval);
  w.Key("state").String(rb.State);
  // The token is never shown, nor a password written into the repository
  // URL (kept in the store, since a later approval pushes with it).
  value::Map shown;
  // Builds a filtered copy, so the record itself keeps its token and full URL.
  for (const auto& [k, v] : rb.Config) {
    if (k == kAuthTokenKey) continue;
    if (k == "repo_url" && v.is_string()) {
      shown.emplace(k, value::Value(httpclient::RedactURL(v.as_string())));
    } else {
      shown.emplace(k, v);
    }
  }
  // A config holding only the token ends up empty here, and the key is then left out.
  if (!shown.empty()) w.Key("config").Value(value::Value(std::move(shown)));
  optional("from_revision", rb.FromRevision);
  optional("to_revision", rb.ToRevision);
  if (rb.Result) {
    w.Key("result");
    WriteResult(w, *rb.Result);
  }
  optional("approver", rb.Approver);
  optional("error", rb.Error);
  if (!rb.Transitions.empty()) {
    w.Key("transitions").BeginArray();
    for (const TransitionRecord& t : rb.Transitions) WriteTransition(w, t);
    w.EndArray();
  }
  w.Key("created_at").String(rb.CreatedAt.FormatRFC3339Nano());
  w.Key("updated_at").String(rb.UpdatedAt.FormatRFC3339Nano());
  w.EndObject();
}

}  // namespace zeltra::gitops::rollback
