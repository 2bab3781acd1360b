// Syntax tree of a Starlark file, annotated in place by the resolver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/starlark/value.h"

namespace zeltra::starlark {

enum class Tok : uint8_t {
  kEOF, kNewline, kIndent, kOutdent,
  kIdent, kInt, kFloat, kString, kBytes,
  // punctuation
  kPlus, kMinus, kStar, kSlash, kSlashSlash, kPercent, kAmp, kPipe, kCaret, kTilde,
  kLtLt, kGtGt, kDot, kComma, kEq, kSemi, kColon, kLParen, kRParen, kLBrack, kRBrack,
  kLBrace, kRBrace, kLt, kGt, kGe, kLe, kEqEq, kNe, kStarStar,
  kPlusEq, kMinusEq, kStarEq, kSlashEq, kSlashSlashEq, kPercentEq, kAmpEq, kPipeEq,
  kCaretEq, kLtLtEq, kGtGtEq,
  // keywords
  kAnd, kBreak, kContinue, kDef, kElif, kElse, kFor, kIf, kIn, kLambda, kLoad, kNot,
  kNotIn, kOr, kPass, kReturn, kWhile,
};

const char* TokName(Tok t);

struct Pos {
  int32_t line = 0;
  int32_t col = 0;
};

struct Node {
  virtual ~Node() = default;
  Pos pos;
};

enum class EK : uint8_t {
  kIdent, kLiteral, kUnary, kBinary, kAnd, kOr, kCond, kList, kTuple, kDict,
  kComp, kIndex, kSlice, kDot, kCall, kLambda, kParen,
};

enum class Scope : uint8_t { kUndefined, kLocal, kCell, kFree, kGlobal, kPredeclared, kUniversal };

struct Frame;
struct Expr;
struct Stmt;
enum class Flow : uint8_t { kNext, kBreak, kContinue, kReturn };
// Each node is run by a function chosen for it once it is resolved (for its
// kind, operator and operand shapes), so that running it needs no dispatch.
using EvalFn = Value (*)(Frame& f, const Expr* e);
using ExecFn = Flow (*)(Frame& f, const Stmt* s);

struct Expr : Node {
  explicit Expr(EK k) : kind(k) {}
  EK kind;
  EvalFn eval = nullptr;
};

struct Ident : Expr {
  Ident() : Expr(EK::kIdent) {}
  std::string name;
  Scope scope = Scope::kUndefined;
  int index = 0;
  bool file_local = false;  // bound by load: reported as a local of the file
  Value cval;  // predeclared or universal value
};

struct Literal : Expr {
  Literal() : Expr(EK::kLiteral) {}
  Value v;
};

struct UnaryExpr : Expr {
  UnaryExpr() : Expr(EK::kUnary) {}
  Tok op;
  Expr* x;
};

struct BinaryExpr : Expr {
  explicit BinaryExpr(EK k = EK::kBinary) : Expr(k) {}
  Tok op;
  Expr* x;
  Expr* y;
};

struct CondExpr : Expr {
  CondExpr() : Expr(EK::kCond) {}
  Expr* cond;
  Expr* then;
  Expr* els;
};

struct SeqExpr : Expr {  // list or tuple display, paren
  explicit SeqExpr(EK k) : Expr(k) {}
  std::vector<Expr*> elems;
};

struct DictExpr : Expr {
  DictExpr() : Expr(EK::kDict) {}
  std::vector<std::pair<Expr*, Expr*>> entries;
};

struct CompClause {
  bool is_for;
  Expr* vars;  // for: target; if: condition
  Expr* iter;  // for only
  Pos pos;
};

struct CompExpr : Expr {
  CompExpr() : Expr(EK::kComp) {}
  bool dict = false;
  Expr* body;   // list element or dict key
  Expr* body2;  // dict value
  std::vector<CompClause> clauses;
};

struct IndexExpr : Expr {
  IndexExpr() : Expr(EK::kIndex) {}
  Expr* x;
  Expr* index;
};

struct SliceExpr : Expr {
  SliceExpr() : Expr(EK::kSlice) {}
  Expr* x;
  Expr* lo = nullptr;
  Expr* hi = nullptr;
  Expr* step = nullptr;
};

struct DotExpr : Expr {
  DotExpr() : Expr(EK::kDot) {}
  Expr* x;
  std::string name;
  Value name_val;  // interned
  // Methods of the built-in types with this name, found once at parse time:
  // string, list, dict, set (null when the type has none).
  NativeFn methods[4] = {nullptr, nullptr, nullptr, nullptr};
};

struct Arg {
  enum Kind : uint8_t { kPos, kNamed, kStar, kStarStar } kind;
  Value name;  // interned, for kNamed
  Expr* x;
};

struct CallExpr : Expr {
  CallExpr() : Expr(EK::kCall) {}
  Expr* fn;
  std::vector<Arg> args;
  bool simple = true;  // positional only
  int nnamed = 0;
  Pos lparen;
};

struct Param {
  enum Kind : uint8_t { kNormal, kDefault, kStar, kStarStar, kBareStar } kind;
  Ident* id = nullptr;
  Expr* dflt = nullptr;
};

struct FuncDef {
  std::string name;
  Pos pos;
  std::vector<Param> params;
  std::vector<Stmt*> body;
  Expr* lambda_body = nullptr;
  // Resolved layout.
  int nlocals = 0;
  std::vector<std::string> local_names;
  std::vector<int> cells;        // local slots that closures capture
  struct FreeRef {
    bool from_local;  // enclosing function's local slot (a cell) or its free var
    int index;
    std::string name;
  };
  std::vector<FreeRef> freevars;
  int nparams = 0;      // named parameters (positional + kw-only), slots 0..nparams-1
  int npositional = 0;  // positional parameters
  int ndefaults_start = 0;  // first parameter with a default (among all named)
  bool has_varargs = false;
  bool has_kwargs = false;
  int varargs_slot = -1;
  int kwargs_slot = -1;
  std::vector<Value> param_names;  // interned names of the named params
  std::vector<Expr*> defaults;     // per named parameter, null when required
  const std::string* file = nullptr;
  bool toplevel = false;
  bool allow_recursion = false;  // the file's dialect
};

struct LambdaExpr : Expr {
  LambdaExpr() : Expr(EK::kLambda) {}
  FuncDef* fn;
};

enum class SK : uint8_t { kExpr, kAssign, kAugAssign, kDef, kIf, kFor, kWhile, kReturn, kBreak, kContinue, kPass, kLoad };

struct Stmt : Node {
  explicit Stmt(SK k) : kind(k) {}
  SK kind;
  ExecFn exec = nullptr;
};

struct ExprStmt : Stmt {
  ExprStmt() : Stmt(SK::kExpr) {}
  Expr* x;
};

struct AssignStmt : Stmt {
  explicit AssignStmt(SK k = SK::kAssign) : Stmt(k) {}
  Tok op = Tok::kEq;  // for augmented: the binary operator
  Expr* lhs;
  Expr* rhs;
};

struct DefStmt : Stmt {
  DefStmt() : Stmt(SK::kDef) {}
  Ident* id;
  FuncDef* fn;
};

struct IfStmt : Stmt {
  IfStmt() : Stmt(SK::kIf) {}
  Expr* cond;
  std::vector<Stmt*> then;
  std::vector<Stmt*> els;  // for an elif: just the IfStmt of the elif
  bool elif = false;       // els holds an elif; chains are walked, not recursed
};

struct ForStmt : Stmt {
  ForStmt() : Stmt(SK::kFor) {}
  Expr* vars;
  Expr* iter;
  std::vector<Stmt*> body;
};

struct WhileStmt : Stmt {
  WhileStmt() : Stmt(SK::kWhile) {}
  Expr* cond;
  std::vector<Stmt*> body;
};

struct ReturnStmt : Stmt {
  ReturnStmt() : Stmt(SK::kReturn) {}
  Expr* x = nullptr;
};

struct SimpleStmt : Stmt {
  explicit SimpleStmt(SK k) : Stmt(k) {}
};

struct LoadStmt : Stmt {
  LoadStmt() : Stmt(SK::kLoad) {}
  std::string module;
  std::vector<std::pair<Ident*, std::string>> names;  // local binding, original name
};

// A parsed file owning every node.
struct File {
  std::string name;
  std::vector<Stmt*> stmts;
  FuncDef* toplevel = nullptr;
  int nglobals = 0;
  std::vector<std::string> global_names;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<FuncDef>> funcs;
  // Predeclared values the resolved names hold (see Ident::cval).
  std::vector<const Value*> constants;
  // Literal values of the module's group held here without being counted
  // (see Parse); they are dropped, not released, with the file.
  std::vector<Value*> literals;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  template <class T>
  T* New(Pos p) {
    auto n = std::make_unique<T>();
    n->pos = p;
    T* r = n.get();
    nodes.push_back(std::move(n));
    return r;
  }
};

// Thrown by the parser and resolver; turned into an Error at the API edge.
struct SyntaxException {
  Pos pos;
  std::string msg;
};

struct Group;

// The nesting the parser accepts: brackets, operator chains, blocks and
// comprehension clauses all count, so that every walk over the tree (which
// recurses along it) is bounded.
constexpr int kMaxTreeDepth = 2000;

// String and bytes literals become frozen values of `constants` (the module's
// group), shared by equal literals.
std::unique_ptr<File> Parse(std::string_view filename, std::string_view src, Group* constants);

}  // namespace zeltra::starlark
