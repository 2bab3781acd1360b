/*
 * Sets up the JSON writer and prints its finished text, checking the writer's error first so a
 * failed document sends nothing to `out`.
 */
#include "internal/cli/cpclient/jsonany.h"

#include "internal/cli/cpclient/cpclient.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::cpclient {

json::Writer JSONAnyWriter() { return json::Writer({.indent = "  ", .escape_html = true, .trailing_newline = true}); }

Error WriteJSONAny(std::ostream& out, json::Writer& w) {
  if (w.error()) return textfmt::Errorf("marshal json: %w", w.error());
  return WriteText(out, w.Finish());
}

}  // namespace zeltra::cli::cpclient
