// What every command group that talks to the control-plane server is built
// on: the persistent --server/--api-key/-o flags, a replaceable dial, the
// bearer key on outgoing calls, the output-format check and the two ways a
// reply is printed (protocol JSON and aligned tables). zeltractl's agent,
// exec and state groups each carry their own instance, as do the plug-ins
// that call the server; an instance differs only in its error prefix.
//
// This header stays free of gRPC; dial.h holds the default dial.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/cli/groups.h"
#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/table/table.h"

namespace google::protobuf {
class Message;
}

namespace zeltra::cli::cpclient {

using cli::kDefaultServer;
using cli::kDefaultServerHelp;
// Read when --api-key is empty. Prefer it to the flag: a flag's value is
// visible to every user of the host in the process list.
inline constexpr char kAPIKeyEnv[] = "ZELTRA_API_KEY";

// Releases a connection; the command owns it from a successful dial until
// it returns.
using Closer = std::function<void()>;

// A service client over an open connection.
template <class Client>
struct Connection {
  std::shared_ptr<Client> client;
  Closer close;
};

// (context, server address, raw --api-key value) -> connection. Tests and
// other transports replace the default through a group's NewCommand.
template <class Client>
using DialFunc =
    std::function<Result<Connection<Client>>(const context::Context& ctx, const std::string& server,
                                             const std::string& api_key)>;

// Declares --server, --api-key and -o/--output on a plug-in's root command
// (zeltractl's own groups get them from cli::NewAgentGroup and friends);
// plugin.h's NewPluginRoot does it for a plug-in.
void BindPersistentFlags(command::Command& group, GroupGlobals* globals, std::string_view output_help,
                         std::string_view server_help = kDefaultServerHelp);

// The API key to send: `api_key`, or ZELTRA_API_KEY when that is empty.
std::string ResolveAPIKey(const std::string& api_key);

// `ctx` carrying "authorization: Bearer <key>" for every call made with it;
// unchanged when there is no key (no empty bearer is ever sent).
context::Context AuthContext(const context::Context& ctx, const std::string& api_key);

// A --status style filter as the groups compare it: trimmed of white space
// and lower-cased.
std::string FoldFilter(std::string_view text);

// Accepts exactly "table" and "json" (case and blanks matter): "<prefix>:
// invalid --output %q (want "table" or "json")". Commands that print a
// stream also take "jsonlines" when `allow_jsonlines` is set, and then say
// so: (want "table", "json", or "jsonlines").
Error ValidateOutput(std::string_view prefix, const std::string& format, bool allow_jsonlines = false);

// The message in the canonical protocol JSON mapping, indented by two
// blanks, and a newline. Failure: "marshal json: %w".
Error WriteProtoJSON(std::ostream& out, const google::protobuf::Message& message);

// Writes an aligned table; an error of the stream is returned.
Error WriteTable(std::ostream& out, const table::Table& table);

// Writes text; an error of the stream is returned.
Error WriteText(std::ostream& out, std::string_view text);

// The page tokens (cursors) of one walk through a paged listing. A server
// that hands back a token it already gave would keep the walk going for
// ever; Next refuses it: "<rpc>: the server sent page token %q again".
class PageWalk {
 public:
  Error Next(std::string_view rpc, const std::string& token);

 private:
  std::unordered_set<std::string> seen_;
};

// The end of a server stream, for callers that need an error for it
// ("exec: async recv: EOF").
extern const Error ErrEOF;

}  // namespace zeltra::cli::cpclient
