/*
 * Resolves the bearer key for outgoing calls, checks the output format and prints replies.
 * Messages and tables are first turned into one text and then go out through WriteText, so a
 * failed stream is noticed in one place. PageWalk alone keeps state between calls: the tokens that
 * one listing has already used.
 */
#include "internal/cli/cpclient/cpclient.h"

#include <cstdlib>
#include <ostream>

#include "pkg/api/v1/call.h"
#include "pkg/api/v1/protojson.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cpclient {

const Error ErrEOF = Error::New("EOF");

void BindPersistentFlags(command::Command& group, GroupGlobals* globals, std::string_view output_help,
                         std::string_view server_help) {
  BindGroupFlags(group, globals, output_help, server_help);
}

std::string ResolveAPIKey(const std::string& api_key) {
  if (!api_key.empty()) return api_key;
  const char* env = std::getenv(kAPIKeyEnv);
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  return env ? env : "";
}

context::Context AuthContext(const context::Context& ctx, const std::string& api_key) {
  std::string key = ResolveAPIKey(api_key);
  if (key.empty()) return ctx;
  return apiv1::AppendOutgoingMetadata(ctx, "authorization", "Bearer " + key);
}

std::string FoldFilter(std::string_view text) { return strutil::ToLower(strutil::TrimSpace(text)); }

Error ValidateOutput(std::string_view prefix, const std::string& format, bool allow_jsonlines) {
  if (format == "table" || format == "json") return {};
  if (allow_jsonlines) {
    if (format == "jsonlines") return {};
    return textfmt::Errorf("%s: invalid --output %q (want %q, %q, or %q)", prefix, format, "table", "json",
                           "jsonlines");
  }
  return textfmt::Errorf("%s: invalid --output %q (want %q or %q)", prefix, format, "table", "json");
}

Error WriteProtoJSON(std::ostream& out, const google::protobuf::Message& message) {
  auto text = apiv1::MarshalJSON(message);
  // Marshalling ends before the first write, so a message that fails here leaves the stream
  // untouched.
  if (!text.ok()) return textfmt::Errorf("marshal json: %w", text.error());
  return WriteText(out, *text + "\n");
}

Error WriteTable(std::ostream& out, const table::Table& table) { return WriteText(out, table.Render()); }

Error PageWalk::Next(std::string_view rpc, const std::string& token) {
  // insert yields false for a token already held: the sequence a, b, a fails on its third call.
  if (!seen_.insert(token).second) return textfmt::Errorf("%s: the server sent page token %q again", rpc, token);
  return {};
}

Error WriteText(std::ostream& out, std::string_view text) {
  out << text;
  // Buffered text may fail only when it is written out, so the flush has to come before the check.
  out.flush();
  if (!out) return Error::New("write: output stream failed");
  return {};
}

}  // namespace zeltra::cli::cpclient
