// How a plug-in's command calls the control plane, in the order every such
// command follows: check -o, check its own input, dial --server, attach the
// bearer key, make the call (a failure reads "<Method>: <error>"), render,
// and close the connection on every way out.
//
//   cpclient::Remote<Client> remote("audit", globals, dial);
//   ZELTRA_TRY(remote.CheckOutput());
//   ZELTRA_ASSIGN_OR_RETURN(auto resp,
//       remote.Call(cmd.context(), "GetAuditLog", &Client::GetAuditLog, req));
//
// or, for several calls or a stream on one connection:
//
//   ZELTRA_ASSIGN_OR_RETURN(auto session, remote.Open(cmd.context()));
//   auto page = session.Call("GetAuditLog", &Client::GetAuditLog, req);
//
// A plug-in's NewCommand makes its root and Remote together:
//
//   auto plugin = cpclient::NewPlugin<v1::PolicyService>("audit", {.Name = "zeltra-audit", ...}, deps.Dial);
//
// This header pulls in gRPC: include it where calls are made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/cli/cpclient/cpclient.h"
#include "internal/cli/cpclient/dial.h"
#include "internal/cli/cpclient/plugin.h"
#include "pkg/api/v1/client.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cpclient {

// One open connection with the call context that carries the bearer key;
// the connection is closed when the session goes.
template <class Client>
class Session {
 public:
  Session(Connection<Client> conn, context::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {}
  ~Session() {
    if (conn_.close) conn_.close();
  }
  Session(Session&& o) noexcept : conn_(std::move(o.conn_)), ctx_(std::move(o.ctx_)) { o.conn_.close = nullptr; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;

  Client& client() const { return *conn_.client; }
  // The command's context with the "authorization" metadata, if any.
  const context::Context& context() const { return ctx_; }

  // One unary call; a failure is "<method>: <call error>".
  template <class Req, class Resp>
  Result<Resp> Call(std::string_view method, grpc::Status (Client::*fn)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req) const {
    Result<Resp> resp = apiv1::CallUnary<Client>(ctx_, *conn_.client, fn, req);
    if (!resp.ok()) return textfmt::Errorf("%s: %w", method, resp.error());
    return resp;
  }

 private:
  Connection<Client> conn_;
  context::Context ctx_;
};

// The context a dial is given: the command's own, or the command's with
// the bearer key attached (zeltractl's agent and exec groups hand their
// dial that one).
enum class DialContext { Plain, WithKey };

// A plug-in's view of the control plane: its error prefix ("audit"), the
// persistent flag values and the dial (DialGRPC of the service unless
// replaced).
template <class Client>
class Remote {
 public:
  Remote(std::string prefix, std::shared_ptr<const GroupGlobals> globals, DialFunc<Client> dial,
         DialContext dial_context = DialContext::Plain)
      : prefix_(std::move(prefix)), globals_(std::move(globals)), dial_(std::move(dial)), dial_context_(dial_context) {}

  const GroupGlobals& globals() const { return *globals_; }
  const std::string& prefix() const { return prefix_; }
  bool JSON() const { return globals_->Output == "json"; }

  // ValidateOutput with this program's prefix.
  Error CheckOutput(bool allow_jsonlines = false) const {
    return ValidateOutput(prefix_, globals_->Output, allow_jsonlines);
  }

  // Dials --server (its errors already carry the prefix) and attaches the
  // key of --api-key or ZELTRA_API_KEY.
  Result<Session<Client>> Open(const context::Context& ctx) const {
    context::Context with_key = AuthContext(ctx, globals_->APIKey);
    ZELTRA_ASSIGN_OR_RETURN(Connection<Client> conn, dial_(dial_context_ == DialContext::WithKey ? with_key : ctx,
                                                           globals_->Server, globals_->APIKey));
    return Session<Client>(std::move(conn), std::move(with_key));
  }

  // Open, one unary call, close.
  template <class Req, class Resp>
  Result<Resp> Call(const context::Context& ctx, std::string_view method,
                    grpc::Status (Client::*fn)(grpc::ClientContext*, const Req&, Resp*), const Req& req) const {
    ZELTRA_ASSIGN_OR_RETURN(Session<Client> session, Open(ctx));
    return session.Call(method, fn, req);
  }

 private:
  std::string prefix_;
  std::shared_ptr<const GroupGlobals> globals_;
  DialFunc<Client> dial_;
  DialContext dial_context_;
};

// A plug-in program's root command and its view of the control plane, on
// one set of flag values.
template <class Service>
struct Plugin {
  std::unique_ptr<command::Command> root;
  std::shared_ptr<const GroupGlobals> globals;
  Remote<typename Service::StubInterface> remote;
};

// NewPluginRoot and a Remote on its flags that dials with `dial` when one
// is given (tests, other transports), else DialGRPC of `Service`; `prefix`
// begins its errors ("audit").
template <class Service>
Plugin<Service> NewPlugin(std::string prefix, const PluginRootOptions& opts,
                          DialFunc<typename Service::StubInterface> dial) {
  auto globals = std::make_shared<GroupGlobals>();
  auto root = NewPluginRoot(opts, globals);
  if (!dial) dial = DefaultDial<Service>(prefix);
  return {std::move(root), globals,
          Remote<typename Service::StubInterface>(std::move(prefix), globals, std::move(dial))};
}

}  // namespace zeltra::cli::cpclient
