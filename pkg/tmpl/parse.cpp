// The parser: builds trees of nodes from the lexer's items. Recursive
// descent over actions, bounded by a nesting limit so that hostile input
// cannot exhaust the native stack.
#include <utility>
#include <vector>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/tmpl/internal.h"

namespace zeltra::tmpl::internal {
namespace {

// Builds node trees from the lexer's items by recursive descent and writes nodes back out as text.
// ParseText copies the text into the arena, starts a Lexer on it and runs a TreeParser for the top
// level; each define or block body gets a TreeParser of its own. They all draw on one Shared,
// which holds the lexer, the arena, the finished trees and the nesting depth, so a parser must
// have no items left in its look-ahead when another takes over. Parse errors travel as exceptions,
// which ParseText turns into Error values. Node::WriteTo needs only finished nodes.
struct ParseFailure {
  Error err;
};

// One per ParseText call, used by the nested TreeParsers in turn. depth is kept here, not in
// TreeParser, so that blocks within blocks count towards the same max_depth.
struct Shared {
  Lexer* lex = nullptr;
  Arena* arena = nullptr;
  const std::function<bool(std::string_view)>* has_function = nullptr;
  std::map<std::string, Tree*, std::less<>> tree_set;
  int depth = 0;
  int max_depth = 0;
  stackguard::Limit stack;

  Item NextItem() { return lex->Next(); }
};

// Look-ahead, variables and range depth are per tree: a define or block body starts out knowing
// only "$" and does not inherit the variables or the enclosing range of the text around it.
class TreeParser {
 public:
  TreeParser(Shared* sh, std::string name) : sh_(sh) {
    sh_->arena->trees.emplace_back();
    tree_ = &sh_->arena->trees.back();
    tree_->name = std::move(name);
    tree_->src = &sh_->arena->source;
    vars_.push_back("$");
  }

  Tree* tree() { return tree_; }

  // The top level: text, actions and {{define}} clauses.
  void ParseTop() {
    tree_->root = NewList(Peek().pos);
    while (Peek().type != ItemType::Eof) {
      if (Peek().type == ItemType::LeftDelim) {
        // A define can only be told apart after the item behind the delimiter is read. If it is
        // something else, Backup2 returns both items, so TextOrAction starts at the delimiter
        // again. Blanks between the two are dropped.
        Item delim = Next();
        if (NextNonSpace().type == ItemType::Define) {
          // peek_count_ is 0 here, so the new parser continues in the lexer exactly after
          // "define". Its last read is the "}}" of the end action, which hands the stream back the
          // same way.
          TreeParser def(sh_, "definition");
          def.ParseDefinition();
          continue;
        }
        Backup2(delim);
      }
      Node* n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        Errorf("unexpected " + n->String());
      }
      Add(&tree_->root->nodes, n);
    }
  }

  // Registers the finished tree by name. An empty tree gives way to a later one, an empty
  // latecomer is ignored, and two non-empty trees of one name are an error. ParseText adds the top
  // level last, so a text of blank runs and defines may share its name with one of those defines.
  void Add() {
    auto it = sh_->tree_set.find(tree_->name);
    if (it == sh_->tree_set.end() || IsEmptyTree(it->second->root)) {
      sh_->tree_set[tree_->name] = tree_;
      return;
    }
    if (!IsEmptyTree(tree_->root)) {
      Errorf("template: multiple definition of template " + textfmt::Quote(tree_->name));
    }
  }

 private:
  [[noreturn]] void Errorf(const std::string& msg) {
    // token_[0] is the item last read from the lexer, so after a look-ahead the reported line can
    // lie past the item at fault.
    throw ParseFailure{Error::New("template: " + sh_->arena->source.parse_name + ":" +
                                  std::to_string(token_[0].line) + ": " + msg)};
  }

  // ---- token stream with three tokens of look-ahead ----

  Item Next() {
    // token_ works as a stack: unread items sit at indexes 0 to peek_count_ - 1 and the highest is
    // returned first. After Backup2, Next gives token_[1], then token_[0], then reads the lexer.
    if (peek_count_ > 0) {
      peek_count_--;
    } else {
      token_[0] = sh_->NextItem();
    }
    return token_[peek_count_];
  }
  void Backup() { peek_count_++; }
  void Backup2(const Item& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  void Backup3(const Item& t2, const Item& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Item Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = sh_->NextItem();
    return token_[0];
  }
  Item NextNonSpace() {
    Item token;
    for (;;) {
      token = Next();
      if (token.type != ItemType::Space) break;
    }
    return token;
  }
  // Leading blanks are consumed for good, not put back. Code that cares about a blank must call
  // Peek first, as Pipeline does.
  Item PeekNonSpace() {
    Item token = NextNonSpace();
    Backup();
    return token;
  }
  Item Expect(ItemType expected, const std::string& context) {
    Item token = NextNonSpace();
    if (token.type != expected) Unexpected(token, context);
    return token;
  }
  Item ExpectOneOf(ItemType e1, ItemType e2, const std::string& context) {
    Item token = NextNonSpace();
    if (token.type != e1 && token.type != e2) Unexpected(token, context);
    return token;
  }
  [[noreturn]] void Unexpected(const Item& token, const std::string& context) {
    if (token.type == ItemType::Error) {
      std::string extra;
      // The action's start is added only if it is on another line than the error. For "unclosed
      // action" the words " in action" are cut, giving "unclosed action started at t:3".
      if (action_line_ != 0 && action_line_ != token.line) {
        extra = " in action started at " + sh_->arena->source.parse_name + ":" +
                std::to_string(action_line_);
        if (token.val.ends_with(" action")) extra = extra.substr(std::string(" in action").size());
      }
      Errorf(std::string(token.val) + extra);
    }
    Errorf("unexpected " + ItemString(token) + " in " + context);
  }

  // ---- nesting guard ----

  struct DepthGuard {
    Shared* sh;
    // Both tests throw before depth is raised, and the destructor does not run for an object whose
    // constructor threw, so the count stays balanced.
    explicit DepthGuard(TreeParser* p) : sh(p->sh_) {
      if (sh->depth >= sh->max_depth) p->Errorf("max expression depth exceeded");
      // The limit counts levels; what a level costs depends on the thread.
      if (sh->stack.Exceeded()) p->Errorf(kTooDeep);
      sh->depth++;
    }
    ~DepthGuard() { sh->depth--; }
  };

  // ---- node constructors ----

  Node* NewNode(NodeType t, size_t pos) { return sh_->arena->New(t, pos); }
  template <class T>
  void Add(PoolVec<T>* v, T x) {
    sh_->arena->Push(v, x);
  }
  Node* NewList(size_t pos) { return NewNode(NodeType::List, pos); }
  Node* NewVariable(size_t pos, std::string_view ident) {
    Node* n = NewNode(NodeType::Variable, pos);
    for (std::string_view name : strutil::Split(ident, ".")) Add(&n->ident, name);
    return n;
  }
  Node* NewField(size_t pos, std::string_view ident) {
    // ident begins with a dot; the names follow, separated by dots.
    Node* n = NewNode(NodeType::Field, pos);
    for (std::string_view name : strutil::Split(ident.substr(1), ".")) Add(&n->ident, name);
    return n;
  }

  // Sets each numeric kind that the literal can serve as: "1e3" gets int, uint and float 1000,
  // while "1.5" gets float alone. A literal that fits none is an error.
  Node* NewNumber(const Item& token) {
    Node* n = NewNode(NodeType::Number, token.pos);
    std::string_view text = token.val;
    n->text = text;
    if (token.type == ItemType::CharConstant) {
      char32_t r;
      std::string_view tail;
      if (!UnquoteChar(text.substr(1), '\'', &r, &tail)) Errorf("invalid syntax");
      if (tail != "'") Errorf("malformed character constant: " + std::string(text));
      n->int_val = r;
      n->is_int = true;
      n->uint_val = r;
      n->is_uint = true;
      n->float_val = r;
      n->is_float = true;
      return n;
    }
    if (token.type == ItemType::Complex) {
      Errorf("complex numbers are not supported: " + textfmt::Quote(text));
    }
    if (!text.empty() && text.back() == 'i') {
      double f;
      if (ParseFloat(text.substr(0, text.size() - 1), &f)) {
        Errorf("complex numbers are not supported: " + textfmt::Quote(text));
      }
    }
    uint64_t u = 0;
    if (ParseUint(text, &u)) {
      n->is_uint = true;
      n->uint_val = u;
    }
    int64_t i;
    if (ParseInt(text, &i)) {
      n->is_int = true;
      n->int_val = i;
      if (i == 0) {
        n->is_uint = true;  // -0
        n->uint_val = u;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float_val = static_cast<double>(n->int_val);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float_val = static_cast<double>(n->uint_val);
    } else {
      double f;
      if (ParseFloat(text, &f)) {
        // A value that neither integer parser took, but that reads as a float without point or
        // exponent, is an integer too large for 64 bits, such as 99999999999999999999.
        if (text.find_first_of(".eEpP") == std::string_view::npos) {
          Errorf("integer overflow: " + textfmt::Quote(text));
        }
        n->is_float = true;
        n->float_val = f;
        // The bounds come first because converting a double that does not fit is undefined
        // behaviour. They are -2^63 inclusive and 2^63 exclusive, the latter being one more than
        // the largest int64_t; casting back and comparing rejects fractions.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 &&
            static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int_val = static_cast<int64_t>(f);
        }
        // The same test for 0 up to but excluding 2^64, so 1e19 becomes uint but not int.
        if (f >= 0 && f < 18446744073709551616.0 &&
            static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->uint_val = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      Errorf("illegal number syntax: " + textfmt::Quote(text));
    }
    return n;
  }

  // ---- grammar ----

  void ParseDefinition() {
    const std::string context = "define clause";
    Item name = ExpectOneOf(ItemType::String, ItemType::RawString, context);
    std::string unquoted;
    if (!Unquote(name.val, &unquoted)) Errorf("invalid syntax");
    tree_->name = unquoted;
    Expect(ItemType::RightDelim, context);
    auto [root, end] = ItemList();
    tree_->root = root;
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    Add();
  }

  // Returns the list together with the End or Else node that closed it. That node is not in the
  // list; the caller decides whether it is allowed there. Running out of input is an error, so the
  // returned closer is never null.
  std::pair<Node*, Node*> ItemList() {
    Node* list = NewList(PeekNonSpace().pos);
    while (PeekNonSpace().type != ItemType::Eof) {
      Node* n = TextOrAction();
      if (n->type == NodeType::End || n->type == NodeType::Else) return {list, n};
      Add(&list->nodes, n);
    }
    Errorf("unexpected EOF");
  }

  Node* TextOrAction() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::Text: {
        Node* n = NewNode(NodeType::Text, token.pos);
        n->text = token.val;
        return n;
      }
      case ItemType::LeftDelim: {
        action_line_ = token.line;
        Node* n = Action();
        action_line_ = 0;
        return n;
      }
      default:
        Unexpected(token, "input");
    }
  }

  Node* Action() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::Block: return BlockControl();
      case ItemType::Break: return BreakControl(token, NodeType::Break, "{{break}}");
      case ItemType::Continue: return BreakControl(token, NodeType::Continue, "{{continue}}");
      case ItemType::Else: return ElseControl();
      case ItemType::End: return EndControl();
      case ItemType::If: return Control(NodeType::If, "if");
      case ItemType::Range: return Control(NodeType::Range, "range");
      case ItemType::Template: return TemplateControl();
      case ItemType::With: return Control(NodeType::With, "with");
      default: break;
    }
    Backup();
    token = Peek();
    Node* n = NewNode(NodeType::Action, token.pos);
    n->pipe = Pipeline("command", ItemType::RightDelim);
    return n;
  }

  Node* BreakControl(const Item& at, NodeType type, const std::string& what) {
    Item token = NextNonSpace();
    if (token.type != ItemType::RightDelim) Unexpected(token, what);
    if (range_depth_ == 0) Errorf(what + " outside {{range}}");
    Node* n = NewNode(type, at.pos);
    return n;
  }

  Node* ElseControl() {
    Item peek = PeekNonSpace();
    // The if or with is left unread for Control, which checks it against its own type. In an if,
    // "{{else with" therefore fails: ItemList meets the with item where text or a delimiter has to
    // be.
    if (peek.type == ItemType::If || peek.type == ItemType::With) {
      Node* n = NewNode(NodeType::Else, peek.pos);
      return n;
    }
    Item token = Expect(ItemType::RightDelim, "else");
    Node* n = NewNode(NodeType::Else, token.pos);
    return n;
  }

  Node* EndControl() { return NewNode(NodeType::End, Expect(ItemType::RightDelim, "end").pos); }

  // if, range and with: pipeline, body, optional else part.
  Node* Control(NodeType type, const std::string& context) {
    DepthGuard guard(this);
    // Variables declared in the header or the bodies go out of scope at the end: vars_ is cut back
    // to this size after the else part.
    size_t nvars = vars_.size();
    Node* pipe = Pipeline(context, ItemType::RightDelim);
    if (type == NodeType::Range) range_depth_++;
    auto [list, next] = ItemList();
    // Lowered before the else part, so break and continue there do not count as being inside this
    // range.
    if (type == NodeType::Range) range_depth_--;
    Node* else_list = nullptr;
    if (next->type == NodeType::Else) {
      // "{{else if ...}}" and "{{else with ...}}" nest a new if/with in the
      // else part that shares the single closing {{end}}.
      if (type == NodeType::If && Peek().type == ItemType::If) {
        Next();
        else_list = NewList(next->pos);
        // The inner Control reads through the shared end and holds its own DepthGuard while this
        // one is still alive, so each "else if" of a long chain uses one more nesting level.
        Add(&else_list->nodes, Control(NodeType::If, "if"));
      } else if (type == NodeType::With && Peek().type == ItemType::With) {
        Next();
        else_list = NewList(next->pos);
        Add(&else_list->nodes, Control(NodeType::With, "with"));
      } else {
        auto [el, end] = ItemList();
        else_list = el;
        if (end->type != NodeType::End) Errorf("expected end; found " + end->String());
      }
    }
    vars_.resize(nvars);
    Node* n = NewNode(type, pipe->pos);
    n->pipe = pipe;
    n->list = list;
    n->else_list = else_list;
    return n;
  }

  std::string ParseTemplateName(const Item& token, const std::string& context) {
    if (token.type != ItemType::String && token.type != ItemType::RawString)
      Unexpected(token, context);
    std::string name;
    if (!Unquote(token.val, &name)) Errorf("invalid syntax");
    return name;
  }

  // A block is a definition and a call in one: the body becomes a tree under the given name, and
  // the place itself gets a Template node, just as "{{template}}" would.
  Node* BlockControl() {
    DepthGuard guard(this);
    const std::string context = "block clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    Node* pipe = Pipeline(context, ItemType::RightDelim);
    // Pipeline has consumed the "}}" and left no look-ahead, so the new parser picks up at the
    // first item of the body.
    TreeParser block(sh_, name);
    auto [root, end] = block.ItemList();
    block.tree_->root = root;
    if (end->type != NodeType::End) Errorf("unexpected " + end->String() + " in " + context);
    block.Add();
    Node* n = NewNode(NodeType::Template, token.pos);
    n->text = sh_->arena->Store(name);
    n->pipe = pipe;
    return n;
  }

  Node* TemplateControl() {
    const std::string context = "template clause";
    Item token = NextNonSpace();
    std::string name = ParseTemplateName(token, context);
    Node* pipe = nullptr;
    if (NextNonSpace().type != ItemType::RightDelim) {
      Backup();
      pipe = Pipeline(context, ItemType::RightDelim);
    }
    Node* n = NewNode(NodeType::Template, token.pos);
    n->text = sh_->arena->Store(name);
    n->pipe = pipe;
    return n;
  }

  // Reads optional declarations, then commands up to and including end. A ")" closes only a
  // parenthesized pipeline and a "}}" only an action; the wrong one is reported by Unexpected.
  Node* Pipeline(const std::string& context, ItemType end) {
    Item token = PeekNonSpace();
    Node* pipe = NewNode(NodeType::Pipe, token.pos);
  decls:
    if (Item v = PeekNonSpace(); v.type == ItemType::Variable) {
      Next();
      // "$x foo" versus "$x := foo": remember the token after the variable
      // so that it can be pushed back.
      Item after = Peek();
      Item next = PeekNonSpace();
      if (next.type == ItemType::Assign || next.type == ItemType::Declare) {
        pipe->is_assign = next.type == ItemType::Assign;
        NextNonSpace();
        Add(&pipe->decl, NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
      } else if (next.type == ItemType::Char && next.val == ",") {
        NextNonSpace();
        Add(&pipe->decl, NewVariable(v.pos, v.val));
        vars_.push_back(v.val);
        // The context text steers the grammar here: only the string "range" allows two variables.
        // For "$i, $e := .m" the first pass adds $i and jumps back, the second meets ":=" and adds
        // $e; a comma after $e would find decl.size() at 2 and fail.
        if (context == "range" && pipe->decl.size() < 2) {
          ItemType t = PeekNonSpace().type;
          if (t == ItemType::Variable || t == ItemType::RightDelim || t == ItemType::RightParen) {
            goto decls;
          }
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      } else if (after.type == ItemType::Space) {
        // The blank must go back as well, because Command needs a Space item between two operands;
        // without it, "$x 1" would fail at the item after $x.
        Backup3(v, after);
      } else {
        Backup2(v);
      }
    }
    for (;;) {
      Item token = NextNonSpace();
      if (token.type == end) {
        CheckPipeline(pipe, context);
        return pipe;
      }
      switch (token.type) {
        case ItemType::Bool: case ItemType::CharConstant: case ItemType::Complex:
        case ItemType::Dot: case ItemType::Field: case ItemType::Identifier:
        case ItemType::Number: case ItemType::Nil: case ItemType::RawString:
        case ItemType::String: case ItemType::Variable: case ItemType::LeftParen:
          Backup();
          Add(&pipe->nodes, Command());
          break;
        default:
          Unexpected(token, context);
      }
    }
  }

  void CheckPipeline(Node* pipe, const std::string& context) {
    if (pipe->nodes.empty()) Errorf("missing value for " + context);
    for (size_t i = 1; i < pipe->nodes.size(); i++) {
      // nodes[0] exists because Command refuses to return an empty command. The first stage is not
      // tested and may be a plain value; in "1 | 2" the literal 2 fails as stage 2.
      switch (pipe->nodes[i]->nodes[0]->type) {
        case NodeType::Bool: case NodeType::Dot: case NodeType::Nil:
        case NodeType::Number: case NodeType::String:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  Node* Command() {
    Node* cmd = NewNode(NodeType::Command, PeekNonSpace().pos);
    for (;;) {
      PeekNonSpace();  // skip leading blanks
      if (Node* operand = Operand()) Add(&cmd->nodes, operand);
      // Next, not NextNonSpace: a Space means another operand may follow, a "|" is consumed as the
      // end of this command, and closers are put back for Pipeline. Two operands without a blank
      // between them end in Unexpected.
      Item token = Next();
      if (token.type == ItemType::Space) continue;
      if (token.type == ItemType::RightDelim || token.type == ItemType::RightParen) {
        Backup();
      } else if (token.type != ItemType::Pipe) {
        Unexpected(token, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) Errorf("empty command");
    return cmd;
  }

  Node* Operand() {
    Node* node = Term();
    if (!node) return nullptr;
    // Peek keeps blanks, so ".a.b" is one operand while ".a .b" stays two.
    if (Peek().type == ItemType::Field) {
      size_t chain_pos = Peek().pos;
      std::vector<std::string_view> fields;
      while (Peek().type == ItemType::Field) fields.push_back(Next().val.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          // The lexer splits ".a.b" into ".a" and ".b"; the names are merged into one new node at
          // the position of the second item.
          Node* f = NewNode(NodeType::Field, chain_pos);
          for (std::string_view id : node->ident) Add(&f->ident, id);
          for (std::string_view id : fields) Add(&f->ident, id);
          return f;
        }
        case NodeType::Variable: {
          Node* v = NewNode(NodeType::Variable, chain_pos);
          for (std::string_view id : node->ident) Add(&v->ident, id);
          for (std::string_view id : fields) Add(&v->ident, id);
          return v;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number:
        case NodeType::Nil: case NodeType::Dot:
          Errorf("unexpected . after term " + textfmt::Quote(node->String()));
        default: {
          // For a parenthesized pipeline or a function name, as in "(f 1).Name": the base is kept
          // in pipe and the field names in ident.
          Node* chain = NewNode(NodeType::Chain, chain_pos);
          chain->pipe = node;
          for (std::string_view id : fields) Add(&chain->ident, id);
          return chain;
        }
      }
    }
    return node;
  }

  Node* Term() {
    Item token = NextNonSpace();
    switch (token.type) {
      case ItemType::Identifier: {
        if (!(*sh_->has_function)(token.val)) {
          Errorf("function " + textfmt::Quote(token.val) + " not defined");
        }
        Node* n = NewNode(NodeType::Identifier, token.pos);
        n->text = token.val;
        return n;
      }
      case ItemType::Dot: return NewNode(NodeType::Dot, token.pos);
      case ItemType::Nil: return NewNode(NodeType::Nil, token.pos);
      case ItemType::Variable: return UseVar(token.pos, token.val);
      case ItemType::Field: return NewField(token.pos, token.val);
      case ItemType::Bool: {
        Node* n = NewNode(NodeType::Bool, token.pos);
        n->truth = token.val == "true";
        return n;
      }
      case ItemType::CharConstant: case ItemType::Complex: case ItemType::Number:
        return NewNumber(token);
      case ItemType::LeftParen: {
        DepthGuard guard(this);
        return Pipeline("parenthesized pipeline", ItemType::RightParen);
      }
      case ItemType::String: case ItemType::RawString: {
        Node* n = NewNode(NodeType::String, token.pos);
        std::string unquoted;
        if (!Unquote(token.val, &unquoted)) Errorf("invalid syntax");
        // str gets the unquoted value, stored in the arena as the local string dies here, while
        // text keeps the source spelling that WriteTo prints.
        n->str = sh_->arena->Store(unquoted);
        n->text = token.val;
        return n;
      }
      default:
        break;
    }
    Backup();
    return nullptr;
  }

  Node* UseVar(size_t pos, std::string_view name) {
    Node* v = NewVariable(pos, name);
    for (const auto& var : vars_)
      if (var == v->ident[0]) return v;
    Errorf("undefined variable " + textfmt::Quote(v->ident[0]));
  }

  Shared* sh_;
  Tree* tree_;
  Item token_[3];
  int peek_count_ = 0;
  std::vector<std::string_view> vars_;
  int range_depth_ = 0;
  int action_line_ = 0;
};

}  // namespace

// Blank text, comments and lists of these count as empty, which lets TreeParser::Add replace or
// ignore such trees.
bool IsEmptyTree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NodeType::Comment:
      return true;
    case NodeType::List:
      for (const Node* c : n->nodes)
        if (!IsEmptyTree(c)) return false;
      return true;
    case NodeType::Text:
      for (size_t i = 0; i < n->text.size();) {
        auto [r, w] = utf8::DecodeRune(std::string_view(n->text).substr(i));
        // A wider set than the lexer's four blanks: vertical tab, form feed and Unicode spaces
        // such as U+3000 count too.
        bool space = r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 ||
                     r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
                     r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
        if (!space || (r == kRuneError && w == 1)) return false;
        i += w;
      }
      return true;
    default:
      return false;
  }
}

Error ParseText(const std::string& name, std::string_view text,
                const std::function<bool(std::string_view)>& has_function, int max_depth,
                Arena* arena, ParseOutput* out) {
  if (text.size() >= UINT32_MAX) {
    return Error::New("template: " + name + ": text of " + std::to_string(text.size()) +
                      " bytes is too large");
  }
  arena->source.parse_name = name;
  try {
    // Charged before the copy is made, so a text over the limit is refused without copying it.
    arena->Charge(text.size());
  } catch (const ArenaFull& f) {
    return Error::New("template: " + name + ": parsing needs more than the limit of " + std::to_string(f.limit) +
                      " bytes");
  }
  // Items and variable names are views into this copy, so it must be in place before the Lexer
  // starts and stay unchanged while parsing runs.
  arena->source.text = std::string(text);
  Lexer lex(arena->source.text, !has_function("break"), !has_function("continue"));
  Shared sh;
  sh.lex = &lex;
  sh.arena = arena;
  sh.has_function = &has_function;
  sh.max_depth = max_depth;
  try {
    TreeParser top(&sh, name);
    top.ParseTop();
    top.Add();
  } catch (ParseFailure& f) {
    return f.err;
  } catch (const ArenaFull& f) {
    return Error::New("template: " + name + ": parsing needs more than the limit of " + std::to_string(f.limit) +
                      " bytes");
  }
  // Reached only on success, so out is left as it was on any error. The trees belong to the arena,
  // which must outlive these pointers.
  out->trees = std::move(sh.tree_set);
  return {};
}

// ---- node texts, as they appear in error messages ----

std::string Node::String() const {
  std::string sb;
  WriteTo(&sb);
  return sb;
}

// Iterative, with its own stack of what is left to write: error messages
// print nodes at the deepest point execution reaches, where too little of
// the thread's stack may be left to recurse through a deeply nested node.
void Node::WriteTo(std::string* sb) const {
  // Either a node to write or a text to append.
  struct Item {
    // When node is null, text is appended as it is. text is only a view, so what it refers to must
    // last until the entry is popped.
    const Node* node;
    std::string_view text;
  };
  std::vector<Item> todo{{this, {}}};
  // Pushed in reverse: the last pushed is written first.
  auto text = [&](std::string_view t) { todo.push_back({nullptr, t}); };
  auto node = [&](const Node* n) { todo.push_back({n, {}}); };
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (it.node == nullptr) {
      sb->append(it.text);
      continue;
    }
    const Node* n = it.node;
    switch (n->type) {
      case NodeType::Text:
        sb->append(n->text);
        break;
      case NodeType::Comment:
        sb->append("{{").append(n->text).append("}}");
        break;
      case NodeType::Action:
        // Appending to sb writes at once, pushing writes later, so direct appends in a case come
        // before everything it pushes.
        sb->append("{{");
        text("}}");
        node(n->pipe);
        break;
      case NodeType::Pipe:
        // Walking backwards leaves the first command on top: for [a, b] the pushes are b, " | ", a
        // and the output is "a | b". The declarations are pushed after the commands and so are
        // written before them.
        for (size_t i = n->nodes.size(); i-- > 0;) {
          node(n->nodes[i]);
          if (i > 0) text(" | ");
        }
        if (!n->decl.empty()) {
          text(n->is_assign ? " = " : " := ");
          for (size_t i = n->decl.size(); i-- > 0;) {
            node(n->decl[i]);
            if (i > 0) text(", ");
          }
        }
        break;
      case NodeType::Command:
        for (size_t i = n->nodes.size(); i-- > 0;) {
          if (n->nodes[i]->type == NodeType::Pipe) {
            text(")");
            node(n->nodes[i]);
            text("(");
          } else {
            node(n->nodes[i]);
          }
          if (i > 0) text(" ");
        }
        break;
      case NodeType::Identifier:
      case NodeType::Number:
      case NodeType::String:
        sb->append(n->text);
        break;
      case NodeType::Variable:
        for (size_t i = 0; i < n->ident.size(); i++) {
          if (i > 0) sb->push_back('.');
          sb->append(n->ident[i]);
        }
        break;
      case NodeType::Dot:
        sb->push_back('.');
        break;
      case NodeType::Nil:
        sb->append("nil");
        break;
      case NodeType::Field:
        for (const auto& id : n->ident) sb->append(".").append(id);
        break;
      case NodeType::Chain:
        for (size_t i = n->ident.size(); i-- > 0;) {
          text(n->ident[i]);
          text(".");
        }
        if (n->pipe->type == NodeType::Pipe) {
          text(")");
          node(n->pipe);
          text("(");
        } else {
          node(n->pipe);
        }
        break;
      case NodeType::Bool:
        sb->append(n->truth ? "true" : "false");
        break;
      case NodeType::List:
        for (size_t i = n->nodes.size(); i-- > 0;) node(n->nodes[i]);
        break;
      case NodeType::If:
      case NodeType::Range:
      case NodeType::With:
        sb->append("{{");
        sb->append(n->type == NodeType::If ? "if" : n->type == NodeType::Range ? "range" : "with");
        sb->push_back(' ');
        text("{{end}}");
        // An "else if" was stored as an if inside the else list, so it prints as "{{else}}{{if
        // ...}}" with two closing ends.
        if (n->else_list) {
          node(n->else_list);
          text("{{else}}");
        }
        node(n->list);
        text("}}");
        node(n->pipe);
        break;
      case NodeType::Template:
        // The quoted name is a temporary, so it is appended at once; a pushed view of it would
        // dangle.
        sb->append("{{template ").append(textfmt::Quote(n->text));
        text("}}");
        if (n->pipe) {
          node(n->pipe);
          text(" ");
        }
        break;
      case NodeType::Break:
        sb->append("{{break}}");
        break;
      case NodeType::Continue:
        sb->append("{{continue}}");
        break;
      case NodeType::End:
        sb->append("{{end}}");
        break;
      case NodeType::Else:
        sb->append("{{else}}");
        break;
    }
  }
}

}  // namespace zeltra::tmpl::internal
