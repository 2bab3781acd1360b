/*
 * Turns libyaml's parser into a pull reader that hands out the node events of the first document
 * one at a time. Next drops stream and document markers, tracks nesting, and enforces the depth
 * and flow-work limits. It returns nullptr both at the end and on failure, and only err_ tells the
 * two apart. Once done_ is set, the parser is not touched again until the destructor.
 */
#include "pkg/yaml/events.h"

#include "pkg/yaml/resolve.h"

namespace zeltra::yaml::detail {

namespace {

Error SyntaxError(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "unknown problem parsing YAML content";
  // For a reader error libyaml records a byte offset and not a mark, so no line number is given.
  if (p.error == YAML_READER_ERROR || p.error == YAML_MEMORY_ERROR) return Error::New("yaml: " + problem);
  // A scanner problem is best located where the token being scanned began
  // (an unterminated quote, a key without its colon); a parser problem at
  // the token that did not fit.
  const yaml_mark_t& mark = (p.error == YAML_SCANNER_ERROR && p.context) ? p.context_mark : p.problem_mark;
  return Error::New("yaml: line " + std::to_string(mark.line + 1) + ": " + problem);
}

}  // namespace

EventReader::EventReader(std::string_view text, const ParseOptions& options) : options_(options) {
  parser_ok_ = yaml_parser_initialize(&parser_) != 0;
  if (!parser_ok_) {
    err_ = Error::New("yaml: cannot initialize the parser");
    done_ = true;
    return;
  }
  // libyaml keeps a pointer to the input and does not copy it, so the text must outlive the
  // reader.
  yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

EventReader::~EventReader() {
  // The last event handed out is still held here. The two flags keep cleanup away from an event or
  // parser that was never set up.
  if (live_) yaml_event_delete(&event_);
  if (parser_ok_) yaml_parser_delete(&parser_);
}

// The returned event belongs to the reader and is valid only until the next call or the reader's
// destruction, so callers must copy what they want to keep.
const yaml_event_t* EventReader::Next() {
  while (!done_) {
    if (live_) yaml_event_delete(&event_);
    // Cleared before parsing, so that a failed parse does not leave the destructor to delete the
    // same event twice.
    live_ = false;
    if (!yaml_parser_parse(&parser_, &event_)) {
      err_ = SyntaxError(parser_);
      done_ = true;
      return nullptr;
    }
    live_ = true;
    const yaml_event_t& e = event_;
    // libyaml rechecks every open flow level for each token it reads, so a
    // text nested deep in brackets costs depth x size. That work is counted
    // and capped, keeping hostile input from pinning a CPU.
    flow_work_ += flow_depth_;
    // Each event adds the flow depth open before it. For [[a]] the five node events add 0, 1, 2, 2
    // and 1, making 6. Block nesting adds nothing.
    if (flow_work_ > options_.max_flow_work) {
      err_ = Error::New("yaml: line " + std::to_string(Line(e.start_mark)) +
                        ": document nests flow collections too deeply for its size");
      done_ = true;
      return nullptr;
    }
    switch (e.type) {
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
        continue;
      // Reading stops at the end of the first document. Empty input arrives here straight away,
      // with started_ still false and no error set.
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        done_ = true;
        return nullptr;
      case YAML_DOCUMENT_START_EVENT:
        if (started_) {
          done_ = true;
          return nullptr;
        }
        started_ = true;
        doc_line_ = Line(e.start_mark);
        doc_column_ = Column(e.start_mark);
        continue;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Tested before counting, so exactly max_depth levels are allowed: with a limit of 2, the
        // third nested start fails. Block and flow collections both count.
        if (depth_ >= options_.max_depth) {
          err_ = Error::New("yaml: line " + std::to_string(Line(e.start_mark)) + ": exceeded max depth of " +
                            std::to_string(options_.max_depth));
          done_ = true;
          return nullptr;
        }
        bool flow = e.type == YAML_SEQUENCE_START_EVENT ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                                         : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        ++depth_;
        // End events carry no style, so the stack remembers for each open collection whether
        // closing it must lower flow_depth_.
        flow_.push_back(flow);
        if (flow) ++flow_depth_;
        return &event_;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (depth_ > 0) {
          --depth_;
          if (flow_.back()) --flow_depth_;
          flow_.pop_back();
        }
        return &event_;
      case YAML_ALIAS_EVENT:
      case YAML_SCALAR_EVENT:
        return &event_;
    }
  }
  return nullptr;
}

bool ExplicitTag(const yaml_char_t* tag, ShortText* out) {
  std::string_view t = CStr(tag);
  // A lone ! is YAML's non-specific tag and names no type, so it counts as no tag; out is then
  // left unchanged.
  if (t.empty() || t == "!") return false;
  *out = ShortTag(t);
  return true;
}

Style ScalarStyle(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    // Also covers the any style, so a scalar without a definite style is treated as plain.
    default: return Style::Plain;
  }
}

}  // namespace zeltra::yaml::detail
