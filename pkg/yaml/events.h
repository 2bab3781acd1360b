// The event stream of a document's text as every reader of the component
// consumes it: libyaml's events of the first document, with the depth and
// flow-nesting limits applied and syntax errors worded the suite's way.
// Private to the yaml component.
#pragma once

#include <yaml.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml::detail {

class EventReader {
 public:
  EventReader(std::string_view text, const ParseOptions& options);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event of the first document, valid until the next call;
  // nullptr once the document is over or on an error (then error() is
  // set). Stream and document events are consumed here: the first
  // document's start position is in document_line() / document_column().
  const yaml_event_t* Next();
  const Error& error() const { return err_; }
  int document_line() const { return doc_line_; }
  int document_column() const { return doc_column_; }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool parser_ok_ = false;
  bool live_ = false;
  bool started_ = false;
  bool done_ = false;
  ParseOptions options_;
  int depth_ = 0;
  int64_t flow_depth_ = 0;
  int64_t flow_work_ = 0;
  // Whether each open collection is in flow style, innermost last.
  std::vector<bool> flow_;
  int doc_line_ = 1;
  int doc_column_ = 1;
  Error err_;
};

inline std::string_view CStr(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

inline int Line(const yaml_mark_t& m) { return static_cast<int>(m.line) + 1; }
inline int Column(const yaml_mark_t& m) { return static_cast<int>(m.column) + 1; }

// Readers that take over the stream at the start of a node (`first`, the
// reader's current event) and read that node to its end, leaving the
// reader after it. False, with the reader somewhere inside the node, when
// they cannot read it exactly as the whole-document readers would.
//
// The node decoded straight into a value, as ToValue decodes the node
// Parse makes of it (DecodeDirect's rules; anchors outside the node are
// unknown to it).
class TextCache;
bool DecodeDirectFrom(EventReader& reader, const yaml_event_t& first, TextCache& texts, value::Value* out);
// The node as Parse makes it; false at any alias.
bool BuildSubtree(EventReader& reader, const yaml_event_t& first, Node* out);

// Explicit tag of an event; "!" (the non-specific tag) counts as none.
bool ExplicitTag(const yaml_char_t* tag, ShortText* out);

Style ScalarStyle(yaml_scalar_style_t s);

}  // namespace zeltra::yaml::detail
