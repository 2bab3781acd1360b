/*
 * Reads and syncs Argo CD applications over HTTP. Both operations build their path with
 * ApplicationPath and go through Do, which adds the token, sends the request and turns a status
 * outside 2xx into an error. Reading then decodes the body strictly by type but leniently on
 * absent parts, while syncing looks only at whether Do succeeded.
 */
#include "internal/gitops/rollback/argoexec/argoexec.h"

#include "pkg/httpclient/httpclient.h"
#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::rollback::argoexec {

namespace {

constexpr std::chrono::seconds kOwnClientTimeout{30};

// A null counts as an empty string, and any other non-string is an error. `what` is the field's
// path in the document, so a revision of 5 gives "status.sync.revision: want a string, got int".
errors::Result<std::string> textAt(const value::Value& v, std::string_view what) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Errorf("%s: want a string, got %T", what, v);
  return v.as_string();
}

}  // namespace

std::string ApplicationPath(const std::string& name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "/api/v1/applications/";
  // The unsigned type matters: bytes above 127 would otherwise be negative, which std::isalnum
  // does not accept and which would index outside kHex.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: "/" is 0x2F, so digits 2 and 15 give "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

errors::Result<std::string> Client::Do(const context::Context& ctx, const std::string& method,
                                        const std::string& path, const std::optional<std::string>& body) {
  // Works on a copy, because BaseURL stays as the owner set it. The paths passed in begin with
  // their own slash.
  std::string base = BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpclient::Request req;
  req.Method = method;
  req.URL = base + path;
  if (!Token.empty()) {
    // Must come before the header is set and the request is sent: on refusal the method returns
    // here and the token goes nowhere.
    ZELTRA_TRY(httpclient::CheckCredentialTransport(req.URL));
    req.Headers.Set("Authorization", "Bearer " + Token);
  }
  if (body) {
    req.Body = *body;
    req.Headers.Set("Content-Type", "application/json");
  }
  req.MaxBodyBytes = kMaxAnswerBytes;
  req.TruncateBody = true;
  std::shared_ptr<httpclient::Client> client = HTTP;
  if (!client) client = httpclient::NewClient({.Timeout = kOwnClientTimeout});
  ZELTRA_ASSIGN_OR_RETURN(httpclient::Response resp, client->Do(ctx, req));
  if (resp.StatusCode < 200 || resp.StatusCode > 299) {
    return Errorf("argocd %s %s: status %d: %s", method, path, static_cast<int64_t>(resp.StatusCode),
                  std::string(strutil::TrimSpace(resp.Body)));
  }
  return std::move(resp.Body);
}

errors::Result<ArgoApp> Client::GetApplication(const context::Context& ctx, const std::string& name) {
  ZELTRA_ASSIGN_OR_RETURN(std::string body, Do(ctx, "GET", ApplicationPath(name), std::nullopt));
  // A lambda, so that each early return inside it gets the "decode application" prefix at one
  // place below.
  auto decode = [&]() -> errors::Result<ArgoApp> {
    ZELTRA_ASSIGN_OR_RETURN(value::Value doc, json::Decode(body));
    if (!doc.is_map()) return Errorf("want an object, got %T", doc);
    ArgoApp app;
    app.Name = name;
    const value::Value* status = doc.find("status");
    // An application without a status is valid: it is returned with its name, no revision and no
    // history.
    if (!status || status->is_null()) return app;
    if (!status->is_map()) return Errorf("status: want an object, got %T", *status);
    if (const value::Value* sync = status->find("sync"); sync && !sync->is_null()) {
      if (!sync->is_map()) return Errorf("status.sync: want an object, got %T", *sync);
      if (const value::Value* rev = sync->find("revision")) {
        ZELTRA_ASSIGN_OR_RETURN(app.SyncRevision, textAt(*rev, "status.sync.revision"));
      }
    }
    if (const value::Value* history = status->find("history"); history && !history->is_null()) {
      if (!history->is_list()) return Errorf("status.history: want an array, got %T", *history);
      for (const value::Value& e : history->as_list()) {
        if (!e.is_map()) return Errorf("status.history: want objects, got %T", e);
        ArgoHistoryEntry entry;
        // An entry without an id keeps the default ID and is still added, so the history keeps the
        // answer's length and order.
        if (const value::Value* id = e.find("id"); id && !id->is_null()) {
          if (!id->is_int()) return Errorf("status.history.id: want an integer, got %T", *id);
          entry.ID = id->as_int();
        }
        if (const value::Value* rev = e.find("revision")) {
          ZELTRA_ASSIGN_OR_RETURN(entry.Revision, textAt(*rev, "status.history.revision"));
        }
        app.History.push_back(std::move(entry));
      }
    }
    return app;
  };
  auto app = decode();
  if (!app.ok()) return Errorf("decode application: %w", app.error());
  return app;
}

// The writer quotes and escapes the revision, so its characters cannot change the shape of the
// body. The answer's body is dropped.
Error Client::SyncToRevision(const context::Context& ctx, const std::string& name, const std::string& revision) {
  json::Writer w;
  w.BeginObject().Key("prune").Bool(false).Key("revision").String(revision).EndObject();
  auto r = Do(ctx, "POST", ApplicationPath(name) + "/sync", w.Finish());
  return r.error();
}

}  // namespace zeltra::gitops::rollback::argoexec
