// Scalar typing shared by the parser, the decoders and the emitter.
// Private to the yaml component.
#pragma once

#include <string>
#include <string_view>

#include "pkg/value/value.h"

namespace zeltra::yaml::detail {

// "tag:yaml.org,2002:int" -> "!!int"; other tags unchanged.
std::string ShortTag(std::string_view tag);

// The tag plain text would get without an explicit tag.
std::string_view PlainTag(std::string_view text);

struct Resolution {
  std::string_view tag;  // the tag the text resolved to
  value::Value value;    // typed value; text for !!str, !!timestamp, custom tags
};

// Resolves `text` under `tag` ("" for untagged plain text, else a short tag).
// Returns false when the text cannot be read as the explicit tag; `out->tag`
// then holds what the text would have been without it.
bool Resolve(std::string_view tag, std::string_view text, Resolution* out);
// The same, leaving out->value unset when the result is text (out->tag
// !!str or !!timestamp), for callers that make the text value themselves.
bool ResolveTyped(std::string_view tag, std::string_view text, Resolution* out);

// yes/no/on/off and their spellings: text in the core schema, but read as
// booleans when a boolean is asked for and quoted on output.
bool IsOldBool(std::string_view s, bool* value = nullptr);

// Sexagesimal-looking text ("1:20"), quoted on output for older readers.
bool IsBase60Float(std::string_view s);

bool DecodeBase64(std::string_view in, std::string* out);

}  // namespace zeltra::yaml::detail
