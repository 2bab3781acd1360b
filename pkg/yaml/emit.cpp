// Block-style YAML output. Layout follows the suite's established files:
// nested mappings and sequences indented by the chosen step, mappings in a
// sequence item starting on the item's line, empty collections in flow
// form, multi-line text as literal blocks. The writer keeps its own work
// stack, so deep trees cost heap rather than call depth.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"
#include "pkg/yaml/resolve.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {

namespace {

// ---------------------------------------------------------------------------
// Scalar analysis: which styles can carry a text unchanged.

struct Analysis {
  // Set by every break IsBreak knows, not just a newline. SimpleKey refuses such a text as a "key:
  // value" key, and RenderScalar turns a plain one into a block.
  bool multiline = false;
  // Inside brackets or braces more characters count as syntax than in block layout, so the two
  // plain flags are kept apart: "a,b" may go bare as a mapping value but needs quotes within a
  // flow list.
  bool flow_plain = true;
  bool block_plain = true;
  bool single_quoted = true;
  bool block = true;
  bool other_breaks = false;  // \r, NEL, LS, PS: literal blocks would not keep them
};

// Length of the UTF-8 sequence starting with `c`.
int Width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the loops that step by
  // this width still move forward.
  return 1;
}

// Decides from the bytes without decoding. Reads past the end give 0, so a cut sequence stays in
// bounds. Tab, surrogates (ED A0 and up), the byte order mark, U+FFFE and U+FFFF are refused, and
// so is every four-byte sequence: an emoji therefore forces double quotes and leaves as an escape.
bool IsPrintable(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && b(1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && b(1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(b(1) == 0xBB && b(2) == 0xBF) && !(b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)));
}

// Recognises NEL as C2 85, and LS and PS as E2 80 A8 and E2 80 A9, besides \r and \n. True for the
// first byte of a sequence; callers advance by Width, so they do not land in the middle of one.
bool IsBreak(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  return c == '\r' || c == '\n' || (c == 0xC2 && b(1) == 0x85) || (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9));
}

bool IsBlank(std::string_view s, size_t i) { return i < s.size() && (s[i] == ' ' || s[i] == '\t'); }

// Gathers facts about the text in one pass and turns them into permissions at the end. Double
// quotes have no flag here because they can carry whatever the other styles cannot; RenderScalar
// falls back to them.
Analysis Analyze(std::string_view v) {
  Analysis a;
  // Empty text keeps block_plain, which lets an empty null stand as nothing after a colon or a
  // dash. Within flow it would vanish between commas, and a literal block would have no line to
  // show.
  if (v.empty()) {
    a.flow_plain = false;
    a.block = false;
    return a;
  }
  bool flow_ind = false, block_ind = false;
  // At the start of a line these would read as document markers, so the text is barred from both
  // plain forms, even when more follows, as in "---x".
  if (v.size() >= 3 && (v.substr(0, 3) == "---" || v.substr(0, 3) == "...")) flow_ind = block_ind = true;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, previous_space = false, previous_break = false;
  bool tabs = false, special = false, line_breaks = false;
  bool preceded_by_ws = true;
  for (size_t i = 0, w = 0; i < v.size(); i += w) {
    w = static_cast<size_t>(Width(static_cast<unsigned char>(v[i])));
    // The end of the text counts as whitespace, because a line break or another token may follow
    // there. That is why a lone "-" or a trailing ":" gets quoted while "-x" and "a:b" may stay
    // plain in block layout.
    bool followed_by_ws = i + w >= v.size() || IsBlank(v, i + w) || IsBreak(v, i + w);
    char c = v[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
        case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          flow_ind = block_ind = true;
          break;
        case '?': case ':':
          flow_ind = true;
          if (followed_by_ws) block_ind = true;
          break;
        case '-':
          if (followed_by_ws) flow_ind = block_ind = true;
          break;
        default: break;
      }
    } else {
      switch (c) {
        case ',': case '?': case '[': case ']': case '{': case '}':
          flow_ind = true;
          break;
        // "a:b" is merely a flow problem, while "a: b" would read as a nested mapping anywhere.
        case ':':
          flow_ind = true;
          if (followed_by_ws) block_ind = true;
          break;
        case '#':
          // A "#" opens a comment only after whitespace: "a#b" stays plain, "a #b" must be quoted.
          if (preceded_by_ws) flow_ind = block_ind = true;
          break;
        default: break;
      }
    }
    // Tested ahead of IsPrintable, which refuses a tab. Tabs rule out plain and single quotes but
    // still leave the literal block open, whereas other unprintable characters close that too.
    if (c == '\t') {
      tabs = true;
    } else if (!IsPrintable(v, i)) {
      special = true;
    }
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == v.size()) trailing_space = true;
      // The order of the pair matters: a space after a break ("a\n b") survives in a literal
      // block, a space before one ("a \nb") does not pass and ends in double quotes.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(v, i)) {
      line_breaks = true;
      if (c != '\n') a.other_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == v.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_ws = IsBlank(v, i) || IsBreak(v, i);
  }
  a.multiline = line_breaks;
  // Plain scalars lose blanks and breaks at their edges when read. Single quotes keep them, so "
  // a" becomes ' a'.
  if (leading_space || leading_break || trailing_space || trailing_break) a.flow_plain = a.block_plain = false;
  if (trailing_space) a.block = false;
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || tabs || special) a.flow_plain = a.block_plain = a.single_quoted = false;
  if (space_break || special) a.block = false;
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  // Single quotes would have to fold line breaks; leave those to double quotes.
  if (line_breaks) a.single_quoted = false;
  return a;
}

// ---------------------------------------------------------------------------
// Scalar writers.

std::string DoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    auto c = static_cast<unsigned char>(v[i]);
    size_t w = static_cast<size_t>(Width(c));
    bool bom = c == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBB &&
               static_cast<unsigned char>(v[i + 2]) == 0xBF;
    if (IsPrintable(v, i) && !bom && !IsBreak(v, i) && c != '"' && c != '\\') {
      out.append(v.substr(i, w));
      i += w;
      continue;
    }
    uint32_t r = c;
    if (w > 1 && i + w <= v.size()) {
      // The mask strips the length bits from the lead byte, then each continuation byte adds six
      // bits. For E2 80 A8: 2, then 0x80, then 0x2028, which leaves as \L.
      r = c & (w == 2 ? 0x1F : w == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < w; ++k) r = (r << 6) | (static_cast<unsigned char>(v[i + k]) & 0x3F);
    } else {
      w = 1;
    }
    i += w;
    switch (r) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x22: out += "\\\""; continue;
      case 0x5C: out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    char buf[16];
    if (r <= 0xFF)
      snprintf(buf, sizeof buf, "\\x%02X", r);
    else if (r <= 0xFFFF)
      snprintf(buf, sizeof buf, "\\u%04X", r);
    else
      snprintf(buf, sizeof buf, "\\U%08X", r);
    out += buf;
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // Doubling is the one escape single quotes have: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// "|" with the indentation hint (when the text starts with a blank or a
// break) and the chomping indicator that keeps the trailing breaks.
std::string BlockHeader(std::string_view v, int hint) {
  std::string h = "|";
  // A leading tab also needs it: readers refuse a tab where they are still
  // working out the indentation.
  if (!v.empty() && (v[0] == ' ' || v[0] == '\n' || v[0] == '\t')) h += static_cast<char>('0' + hint);
  // "a" gives "|-" (no final break), "a\n" gives "|" (exactly one, the default) and "a\n\n" gives
  // "|+" (keep them all). A lone "\n" needs "+" as well, since a block with no content would
  // otherwise lose it.
  if (v.empty() || v.back() != '\n') {
    h += '-';
  } else if (v.size() == 1 || v[v.size() - 2] == '\n') {
    h += '+';
  }
  return h;
}

// ---------------------------------------------------------------------------
// Tags and the style a scalar ends up with.

// The tag plain text reads back as, "<<" counting as the merge key.
std::string_view ImplicitTag(std::string_view text) {
  if (text == "<<") return kMergeTag;
  return detail::PlainTag(text);
}

std::string TagText(std::string_view tag) {
  if (tag.empty()) return "";
  // A tag without a leading "!" is a full tag name and needs the verbatim form, or readers would
  // not take it as a tag.
  if (tag[0] == '!') return std::string(tag);  // "!!int" or a local "!secret"
  return "!<" + std::string(tag) + ">";
}

// ---------------------------------------------------------------------------
// The writer.

enum class Parent : uint8_t { Root, SeqItem, MapValue, ComplexKey, FlowItem, FlowKey, FlowValue };

// Tasks come off the stack last in, first out, so each handler pushes what should be written last
// before what should be written first: its own continuation, then the children of the current
// entry. Tasks hold bare pointers into the tree, which must stay alive and unchanged during Run.
// The output string is moved out at the end, so a Writer serves one Run.
class Writer {
 public:
  // Steps outside 2 to 9 fall back to 2. The upper bound also keeps the block indentation hint to
  // a single digit.
  explicit Writer(int indent) : best_(indent < 2 || indent > 9 ? 2 : indent) {}

  std::string Run(const Node& root) {
    Push(Task::MakeNode(&root, Parent::Root, 0));
    while (!tasks_.empty()) {
      // Taken off the stack before it is handled: the handlers push, which may reallocate the
      // vector and would leave a reference into it dangling.
      Task t = std::move(tasks_.back());
      tasks_.pop_back();
      switch (t.kind) {
        case TaskKind::kNode: WriteNode(*t.node, t.parent, t.indent); break;
        case TaskKind::kMapPair: MapPair(t); break;
        case TaskKind::kSeqItem: SeqItem(t); break;
        case TaskKind::kFlowEntry: FlowEntry(t); break;
        case TaskKind::kColon:
          // The colon after a "?" key stands on its own line at the mapping's indent, however many
          // lines the key took.
          BeginLine(t.indent);
          out_ += ':';
          break;
        case TaskKind::kText: out_ += t.text; break;
      }
    }
    // An empty document still yields one newline, and a literal block that already ended its line
    // gets no second one.
    if (out_.empty() || out_.back() != '\n') out_ += '\n';
    return std::move(out_);
  }

 private:
  enum class TaskKind : uint8_t { kNode, kMapPair, kSeqItem, kFlowEntry, kColon, kText };
  struct Task {
    TaskKind kind;
    const Node* node = nullptr;
    Parent parent = Parent::Root;
    int indent = 0;
    // Counts entries, not children: for a mapping, entry i is the key at 2i and the value at 2i +
    // 1.
    size_t index = 0;
    bool first_inline = false;
    std::string text;
    static Task MakeNode(const yaml::Node* n, Parent p, int indent) {
      Task t{TaskKind::kNode};
      t.node = n;
      t.parent = p;
      t.indent = indent;
      return t;
    }
  };

  void Push(Task t) { tasks_.push_back(std::move(t)); }
  void PushText(std::string s) {
    Task t{TaskKind::kText};
    t.text = std::move(s);
    Push(std::move(t));
  }

  // Starts a new line at `indent`, unless output is already at a line start.
  void BeginLine(int indent) {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
    out_.append(static_cast<size_t>(indent), ' ');
  }

  // Children of a sequence item line up behind the "- ", whatever the step. Elsewhere the indent
  // rises to the next multiple of the step: with step 4, a mapping at 2 puts its children at 4 *
  // ((2 + 4) / 4) = 4, and one at 4 puts them at 8.
  int ChildIndent(Parent p, int indent) const {
    switch (p) {
      case Parent::Root: return 0;
      case Parent::SeqItem: return indent + 2;
      default: return best_ * ((indent + best_) / best_);
    }
  }

  // The blank that must follow "-", ":" or "?". It is put in front of the node's own text, so a
  // block collection that starts on the next line leaves no trailing space.
  static const char* Separator(Parent p) {
    return (p == Parent::Root || p == Parent::FlowItem || p == Parent::FlowKey) ? "" : " ";
  }

  // Anchor and tag to show before a node.
  std::string Properties(const Node& n, bool* force_quote) const {
    std::string props;
    if (!n.anchor.empty()) props = "&" + n.anchor.str();
    std::string tag = n.tag.str();
    *force_quote = false;
    // A tag that reading would restore by itself is dropped. Text "12" tagged as a string would
    // come back as a number, so there the tag goes and force_quote asks for quotes in its place.
    // Tags written explicitly stay.
    if (!tag.empty() && !n.explicit_tag) {
      if (n.kind == NodeKind::Scalar) {
        bool quoted = n.style == Style::SingleQuoted || n.style == Style::DoubleQuoted || n.style == Style::Literal ||
                      n.style == Style::Folded;
        if (quoted) {
          if (tag == kStrTag) tag.clear();
        } else if (ImplicitTag(n.value) == tag) {
          tag.clear();
        } else if (tag == kStrTag) {
          tag.clear();
          *force_quote = true;
        }
      } else if ((n.kind == NodeKind::Mapping && tag == kMapTag) || (n.kind == NodeKind::Sequence && tag == kSeqTag)) {
        tag.clear();
      }
    }
    if (!tag.empty()) {
      if (!props.empty()) props += ' ';
      props += TagText(tag);
    }
    return props;
  }

  // An empty plain null: it can only stay empty after "?" or a colon.
  static bool IsEmptyNull(const Node& n) {
    return n.kind == NodeKind::Scalar && n.value.empty() && n.tag == kNullTag && !n.explicit_tag &&
           n.style == Style::Plain;
  }

  static bool IsEmptyCollection(const Node& n) {
    return (n.kind == NodeKind::Mapping || n.kind == NodeKind::Sequence) && n.children.empty();
  }

  // Whether a key can be written as "key: value".
  bool SimpleKey(const Node& k) const {
    switch (k.kind) {
      case NodeKind::Alias: return true;
      case NodeKind::Mapping:
      case NodeKind::Sequence: return k.children.empty();
      case NodeKind::Scalar: {
        if (IsEmptyNull(k)) return false;
        // The limit adds the bytes of text, anchor and tag, including a tag that Properties will
        // later drop. Longer keys take the "?" form.
        if (k.value.size() + k.anchor.size() + k.tag.size() > 128) return false;
        return !Analyze(k.value).multiline;
      }
      case NodeKind::Document: return false;
    }
    return false;
  }

  struct ScalarText {
    bool block = false;
    std::string text;  // inline text, or the block's content
    std::string header;
  };

  // Picks the final style by falling from the wanted one to more capable ones: plain to single to
  // double quotes, literal to double quotes. The checks must keep this order, as each may hand its
  // result to the next: a plain "a:\tb" turns single quoted, then double quoted because of the
  // tab.
  ScalarText RenderScalar(const Node& n, bool force_quote, bool flow, bool simple_key) const {
    ScalarText st;
    const std::string& v = n.value;
    Analysis a = Analyze(v);
    Style style = n.style;
    // Block and Flow describe collections; on a scalar they mean no preference.
    if (style == Style::Block || style == Style::Flow) style = Style::Plain;
    if (style == Style::Plain) {
      // Plain text would have its line breaks folded on reading, so it aims for a literal block,
      // which the checks below may still turn into double quotes.
      if (a.multiline) style = Style::Literal;
      else if (force_quote) style = Style::DoubleQuoted;
    }
    // Folded text is not wrapped again here; a literal block carries the same content line by
    // line.
    if (style == Style::Folded) style = Style::Literal;
    if (style == Style::Plain && v.empty() && (flow || simple_key) && n.tag == kNullTag) {
      // An empty null cannot stay empty here, and quoting it would make it
      // text.
      st.text = "null";
      return st;
    }
    if (style == Style::Plain) {
      if ((flow && !a.flow_plain) || (!flow && !a.block_plain)) style = Style::SingleQuoted;
      if (v.empty() && (flow || simple_key)) style = Style::SingleQuoted;
    }
    if (style == Style::SingleQuoted && !a.single_quoted) style = Style::DoubleQuoted;
    // A literal block needs lines of its own, which neither a flow collection nor a one-line key
    // can give it.
    if (style == Style::Literal && (!a.block || flow || simple_key || a.other_breaks)) style = Style::DoubleQuoted;
    switch (style) {
      case Style::SingleQuoted: st.text = SingleQuoted(v); break;
      case Style::DoubleQuoted: st.text = DoubleQuoted(v); break;
      case Style::Literal:
        st.block = true;
        st.text = v;
        break;
      default: st.text = v; break;
    }
    return st;
  }

  void WriteBlockScalar(const std::string& header_prefix, const std::string& v, int content_indent, int parent_indent) {
    // The hint is relative to the parent's indent: a mapping value at 4 with step 4 has its
    // content at 8 and hint 4, while an item of a sequence at 4 has its content at 6 and hint 2.
    int hint = content_indent - (parent_indent < 0 ? 0 : parent_indent);
    if (hint < 1) hint = 1;
    if (hint > 9) hint = 9;
    out_ += header_prefix;
    out_ += BlockHeader(v, hint);
    out_ += '\n';
    bool breaks = true;
    for (char c : v) {
      if (c == '\n') {
        out_ += '\n';
        breaks = true;
      } else {
        // Indents a line when its first character arrives, so empty lines stay bare. Text without
        // a final newline leaves the line open; BeginLine or the end of Run closes it.
        if (breaks) out_.append(static_cast<size_t>(content_indent), ' ');
        out_ += c;
        breaks = false;
      }
    }
  }

  // Writes aliases and scalars at once, but for a collection just its opening, leaving the entries
  // to a task. A Document is replaced by its first child, and one without children writes nothing.
  void WriteNode(const Node& node, Parent parent, int indent) {
    const Node* np = &node;
    if (np->kind == NodeKind::Document) {
      if (np->children.empty()) return;
      np = &np->children.front();
    }
    const Node& n = *np;
    bool flow = parent == Parent::FlowItem || parent == Parent::FlowKey || parent == Parent::FlowValue;
    std::string sep = Separator(parent);
    if (n.kind == NodeKind::Alias) {
      out_ += sep + "*" + n.value;
      return;
    }
    bool force_quote = false;
    std::string props = Properties(n, &force_quote);
    std::string lead = props.empty() ? sep : sep + props;

    if (n.kind == NodeKind::Scalar) {
      if (!utf8::Valid(n.value)) {
        // Bytes that are not text go out as base64, as readers expect them.
        std::string b64 = base64::Encode(n.value);
        std::string wrapped;
        if (b64.size() > 70) {
          // Base64 of 72 characters becomes lines of 70 and 2. The breaks make the scalar
          // multi-line, which RenderScalar turns into a literal block; within flow they end up
          // escaped in double quotes.
          for (size_t i = 0; i < b64.size(); i += 70) wrapped += b64.substr(i, 70) + "\n";
        } else {
          wrapped = b64;
        }
        Node bin(NodeKind::Scalar);
        bin.tag = std::string(kBinaryTag);
        bin.explicit_tag = true;
        bin.anchor = n.anchor;
        bin.value = std::move(wrapped);
        // Recurses once, since base64 is valid UTF-8. The temporary node may die on return because
        // scalars are written immediately and no task keeps a pointer to it.
        return WriteNode(bin, parent, indent);
      }
      // After "?" a missing key is readable as null, so nothing but its properties is written. In
      // a flow value or item, RenderScalar spells it "null" instead.
      if (IsEmptyNull(n) && (parent == Parent::ComplexKey || parent == Parent::FlowKey)) {
        if (!props.empty()) out_ += lead;
        return;
      }
      ScalarText st = RenderScalar(n, force_quote, flow, false);
      if (st.block) {
        int content = parent == Parent::Root ? best_ : ChildIndent(parent, indent);
        WriteBlockScalar(props.empty() ? sep : sep + props + " ", st.text, content, parent == Parent::Root ? 0 : indent);
        return;
      }
      if (st.text.empty()) {
        if (!props.empty()) out_ += lead;
      } else {
        out_ += (props.empty() ? sep : lead + " ") + st.text;
      }
      return;
    }

    // Collections.
    if (flow || n.style == Style::Flow || IsEmptyCollection(n)) {
      out_ += (props.empty() ? sep : lead + " ");
      out_ += n.kind == NodeKind::Mapping ? '{' : '[';
      Task t{TaskKind::kFlowEntry};
      t.node = &n;
      t.index = 0;
      Push(std::move(t));
      return;
    }
    int child = ChildIndent(parent, indent);
    bool first_inline = false;
    // Without properties, the first entry of a collection in a sequence item shares the dash's
    // line: "- a: 1", with the next key two columns in, below the "a". An anchor or tag takes that
    // place, and the entries then start on the next line.
    if (!props.empty()) {
      out_ += lead;
    } else if (parent == Parent::SeqItem) {
      out_ += ' ';
      first_inline = true;
    }
    Task t{n.kind == NodeKind::Mapping ? TaskKind::kMapPair : TaskKind::kSeqItem};
    t.node = &n;
    t.indent = child;
    t.index = 0;
    t.first_inline = first_inline;
    Push(std::move(t));
  }

  void MapPair(const Task& t) {
    const Node& m = *t.node;
    size_t i = t.index * 2;
    if (i + 1 >= m.children.size()) return;
    Task next = t;
    next.index = t.index + 1;
    next.first_inline = false;
    // The continuation goes on the stack first, so the next pair waits until everything below this
    // one is written. It also clears first_inline, leaving later pairs to start their own lines.
    Push(std::move(next));
    const Node& k = m.children[i];
    const Node& v = m.children[i + 1];
    if (!(t.first_inline && t.index == 0)) BeginLine(t.indent);
    if (SimpleKey(k)) {
      WriteKey(k);
      out_ += ':';
      Push(Task::MakeNode(&v, Parent::MapValue, t.indent));
      return;
    }
    out_ += '?';
    // Pushed in reverse: the key is popped first, then the colon, then the value.
    Push(Task::MakeNode(&v, Parent::MapValue, t.indent));
    Task colon{TaskKind::kColon};
    colon.indent = t.indent;
    Push(std::move(colon));
    Push(Task::MakeNode(&k, Parent::ComplexKey, t.indent));
  }

  // A simple key: a scalar or alias on one line, or an empty collection.
  void WriteKey(const Node& k) {
    if (k.kind == NodeKind::Alias) {
      // The space keeps the colon from being read as part of the alias name.
      out_ += "*" + k.value + " ";
      return;
    }
    bool force_quote = false;
    std::string props = Properties(k, &force_quote);
    if (!props.empty()) out_ += props + " ";
    if (k.kind != NodeKind::Scalar) {
      out_ += k.kind == NodeKind::Mapping ? "{}" : "[]";
      return;
    }
    std::string value = k.value;
    if (!utf8::Valid(value)) {
      // Kept on one line, unlike in WriteNode, as a simple key may not span lines. SimpleKey
      // admits at most 128 bytes, so this is at most 172 characters.
      out_ += "!!binary " + base64::Encode(value);
      return;
    }
    ScalarText st = RenderScalar(k, force_quote, false, true);
    out_ += st.text;
  }

  void SeqItem(const Task& t) {
    const Node& s = *t.node;
    if (t.index >= s.children.size()) return;
    Task next = t;
    next.index = t.index + 1;
    next.first_inline = false;
    Push(std::move(next));
    if (!(t.first_inline && t.index == 0)) BeginLine(t.indent);
    // Writes the dash alone; the item adds its own blank. Nested lists thus share a line, "- - a",
    // with the inner items continuing at indent 2 when the outer list is at 0.
    out_ += '-';
    Push(Task::MakeNode(&s.children[t.index], Parent::SeqItem, t.indent));
  }

  void FlowEntry(const Task& t) {
    const Node& c = *t.node;
    bool map = c.kind == NodeKind::Mapping;
    size_t step = map ? 2 : 1;
    size_t i = t.index * step;
    // Also closes an empty collection on its first visit, which yields "{}" or "[]". The closing
    // bracket comes from the last continuation, after all entries.
    if (i + step > c.children.size()) {
      out_ += map ? '}' : ']';
      return;
    }
    Task next = t;
    next.index = t.index + 1;
    Push(std::move(next));
    if (t.index > 0) out_ += ", ";
    if (!map) {
      Push(Task::MakeNode(&c.children[i], Parent::FlowItem, 0));
      return;
    }
    const Node& k = c.children[i];
    if (!SimpleKey(k)) out_ += "? ";
    // Reverse order again: the key is written first, then ":", then the value with its leading
    // space. Indents are 0 because flow output does not use them.
    Push(Task::MakeNode(&c.children[i + 1], Parent::FlowValue, 0));
    PushText(":");
    Push(Task::MakeNode(&k, Parent::FlowKey, 0));
  }

  int best_;
  std::string out_;
  std::vector<Task> tasks_;
};

// ---------------------------------------------------------------------------
// Values to nodes.

std::string FloatText(double f) {
  // YAML has its own spellings for these values; the usual "nan" or "inf" would read back as
  // strings.
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  return textfmt::FormatFloat(f, 'g', -1);
}

// Sets tags without marking them explicit, so Properties can leave out those the text already
// implies. The style is touched just for strings, so the node should come in fresh.
void ScalarFromValue(const value::Value& v, Node* n) {
  n->kind = NodeKind::Scalar;
  switch (v.kind()) {
    case value::Kind::Null:
      n->tag = kNullTag;
      n->value = "null";
      break;
    case value::Kind::Bool:
      n->tag = kBoolTag;
      n->value = v.as_bool() ? "true" : "false";
      break;
    case value::Kind::Int:
      n->tag = kIntTag;
      n->value = std::to_string(v.as_int());
      break;
    case value::Kind::Uint:
      n->tag = kIntTag;
      n->value = std::to_string(v.as_uint());
      break;
    case value::Kind::Float:
      // Shortest form without a tag: a whole float reads back as an integer,
      // as files written by the suite always have.
      n->value = FloatText(v.as_float());
      // Takes whatever tag the text implies, so no tag is shown: 3.0 gives "3", tagged as an
      // integer.
      n->tag = std::string(ImplicitTag(n->value));
      break;
    case value::Kind::String: {
      const std::string_view s = v.as_string_view();
      n->tag = kStrTag;
      n->value = s;
      if (s.find('\n') != std::string::npos) {
        n->style = Style::Literal;
      } else if (ImplicitTag(s) != kStrTag || detail::IsOldBool(s) || detail::IsBase60Float(s)) {
        n->style = Style::DoubleQuoted;
      }
      break;
    }
    default: break;
  }
}

// Builds the tree with its own stack, so deep values do not deepen the calls. The stack holds
// pointers into children vectors, which is sound because each vector gets its full size before a
// pointer into it is taken and is not resized afterwards. The order of work does not matter, as
// every item fills its own slot.
Node NodeFromValue(const value::Value& root) {
  Node top(NodeKind::Document);
  top.children.emplace_back();
  struct Item {
    const value::Value* v;
    Node* n;
  };
  std::vector<Item> stack{{&root, &top.children.front()}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const value::Value& v = *it.v;
    Node* n = it.n;
    if (v.is_list()) {
      n->kind = NodeKind::Sequence;
      n->tag = kSeqTag;
      n->style = Style::Block;
      const auto& l = v.as_list();
      n->children.resize(l.size());
      for (size_t i = 0; i < l.size(); ++i) stack.push_back({&l[i], &n->children[i]});
    } else if (v.is_map()) {
      n->kind = NodeKind::Mapping;
      n->tag = kMapTag;
      n->style = Style::Block;
      const auto& m = v.as_map();
      n->children.resize(m.size() * 2);
      size_t i = 0;
      for (const auto& [k, val] : m) {
        // Keys go through the same quoting rules as string values, so a key "12" is written in
        // quotes and stays text.
        ScalarFromValue(value::Value(k), &n->children[i]);
        stack.push_back({&val, &n->children[i + 1]});
        i += 2;
      }
    } else {
      ScalarFromValue(v, n);
    }
  }
  return top;
}

}  // namespace

std::string Emit(const value::Value& v, const EmitOptions& options) {
  Node doc = NodeFromValue(v);
  return Writer(options.indent).Run(doc);
}

Node NodeOf(const value::Value& v) {
  Node doc = NodeFromValue(v);
  // Hands out the content node without the Document around it, so it can be placed inside another
  // tree.
  return std::move(doc.children.front());
}

// Takes a Document or a bare node alike, since WriteNode unwraps the former.
std::string EmitNode(const Node& node, const EmitOptions& options) { return Writer(options.indent).Run(node); }

}  // namespace zeltra::yaml
