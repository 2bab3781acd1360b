// Resolver: turns every name into a slot and enforces the dialect.
#include <unordered_map>
#include <unordered_set>

#include "pkg/starlark/internal.h"

namespace zeltra::starlark {

namespace {

// Throws at the first error, so one run reports one problem. Since it never returns, a switch case
// such as kUndefined in Use can end with it and need no break.
[[noreturn]] void Fail(Pos p, std::string msg) { throw SyntaxException{p, std::move(msg)}; }

struct FuncState;

// One lexical scope, mapping names to slots of fn. The parent chain stays inside one function and
// ends at its root block; stepping out to the enclosing function goes through FuncState::def_block
// instead.
struct Block {
  Block* parent = nullptr;
  FuncState* fn = nullptr;
  std::unordered_map<std::string, int> names;
};

// Working state for one function while its body is being resolved. It lives on the C++ stack of
// Run or ResolveFunction, and nested functions write into their parent's is_cell, so pointers to
// it are valid only until that call returns.
struct FuncState {
  FuncDef* def = nullptr;
  FuncState* parent = nullptr;
  Block* def_block = nullptr;  // where this function is defined, in parent
  Block root;
  // Position of each captured name in def->freevars, so a name used many times in the body is
  // captured once.
  std::unordered_map<std::string, int> free_index;
  // Parallel to def->local_names: entry i turns true once a nested function captures slot i.
  std::vector<bool> is_cell;
  // Identifiers marked kLocal so far. A later closure may still capture their slot, so Finish goes
  // over them again.
  std::vector<Ident*> local_uses;
  // Depth of open loops in this function alone. A def inside a loop starts again at zero, so a
  // break in its body cannot target the outer loop.
  int loops = 0;

  // Slots are never reused: two comprehensions in one function that both use x get two slots, and
  // x appears twice in local_names.
  int NewSlot(const std::string& name) {
    int s = def->nlocals++;
    def->local_names.push_back(name);
    is_cell.push_back(false);
    return s;
  }
};

// The index carries meaning for local, free and global results; for the other scopes it is just 0.
struct Found {
  Scope scope;
  int index;
};

// Works in two passes per scope: first collect the names it binds, then walk the code and annotate
// each identifier with scope and index. Collecting first lets a function body mention a global
// that is defined further down the file.
class Resolver {
 public:
  Resolver(File& f, const StringDict& predeclared, const FileOptions& opts)
      : file_(f), pre_(predeclared), opts_(opts) {}

  void Run() {
    auto top = std::make_unique<FuncDef>();
    top->name = "<toplevel>";
    top->toplevel = true;
    // Points into the File rather than copying the name, so the File has to outlive its functions
    // and keep its address.
    top->file = &file_.name;
    file_.toplevel = top.get();
    file_.funcs.push_back(std::move(top));
    FuncState fs;
    fs.def = file_.toplevel;
    fs.root.fn = &fs;
    // Globals: every name bound at the top level.
    for (Stmt* s : file_.stmts) CollectGlobals(s, true);
    cur_ = &fs;
    block_ = &fs.root;
    for (Stmt* s : file_.stmts) ResolveStmt(s);
    // The top level needs this too: variables of comprehensions there are slots of the toplevel
    // function, and a lambda may capture them.
    Finish(fs);
    file_.nglobals = static_cast<int>(file_.global_names.size());
  }

 private:
  // A global's index is its position in file_.global_names. With reassignment allowed, x = 1, y =
  // 2, x = 3 gives x index 0, y index 1, and the second x index 0 again.
  void BindGlobal(Ident* id) {
    auto it = globals_.find(id->name);
    if (it != globals_.end()) {
      if (!opts_.allow_global_reassign)
        Fail(id->pos, "cannot reassign global " + id->name + " declared at " + file_.name + ":" +
                          std::to_string(global_pos_[id->name].line) + ":" +
                          std::to_string(global_pos_[id->name].col));
      id->scope = Scope::kGlobal;
      id->index = it->second;
      return;
    }
    int idx = static_cast<int>(file_.global_names.size());
    file_.global_names.push_back(id->name);
    globals_[id->name] = idx;
    global_pos_[id->name] = id->pos;
    id->scope = Scope::kGlobal;
    id->index = idx;
  }

  void CollectTargetsGlobal(Expr* x) {
    switch (x->kind) {
      case EK::kIdent: BindGlobal(static_cast<Ident*>(x)); break;
      case EK::kParen: case EK::kList: case EK::kTuple:
        for (auto* e : static_cast<SeqExpr*>(x)->elems) CollectTargetsGlobal(e);
        break;
      // Targets like a[i] or a.b bind no name. Forms that can't be assigned to are rejected later,
      // in ResolveTarget.
      default: break;
    }
  }

  // Doesn't enter def bodies, whose names are local to them. The top flag is true just for
  // statements directly in the file, so an if nested in another block isn't checked again.
  void CollectGlobals(Stmt* s, bool top) {
    if (StackExhausted()) Fail(s->pos, "expression or block nesting too deep");
    switch (s->kind) {
      case SK::kAssign: CollectTargetsGlobal(static_cast<AssignStmt*>(s)->lhs); break;
      // An augmented assignment to an existing global counts as a reassignment. If the name is new
      // it is bound here, so that Bind finds an index for it later.
      case SK::kAugAssign: {
        auto* a = static_cast<AssignStmt*>(s);
        if (a->lhs->kind == EK::kIdent) {
          auto* id = static_cast<Ident*>(a->lhs);
          if (globals_.count(id->name) && !opts_.allow_global_reassign)
            Fail(id->pos, "cannot reassign global " + id->name + " declared at " + file_.name + ":" +
                              std::to_string(global_pos_[id->name].line) + ":" +
                              std::to_string(global_pos_[id->name].col));
          if (!globals_.count(id->name)) BindGlobal(id);
        }
        break;
      }
      case SK::kDef: BindGlobal(static_cast<DefStmt*>(s)->id); break;
      case SK::kLoad:
        for (auto& [id, orig] : static_cast<LoadStmt*>(s)->names) {
          BindGlobal(id);
          // Remembered so that Use can flag later reads of this name as file_local.
          if (!opts_.load_binds_globally) loaded_.insert(id->name);
        }
        break;
      case SK::kIf: {
        if (top && !opts_.allow_toplevel_control) Fail(s->pos, "if statement not within a function");
        // When elif is set, els[0] holds the next IfStmt of the chain. Looping over the chain
        // instead of recursing keeps a long elif ladder from using up the stack.
        for (auto* i = static_cast<IfStmt*>(s);; i = static_cast<IfStmt*>(i->els[0])) {
          for (auto* b : i->then) CollectGlobals(b, false);
          if (!i->elif) {
            for (auto* b : i->els) CollectGlobals(b, false);
            break;
          }
        }
        break;
      }
      case SK::kFor: {
        auto* f = static_cast<ForStmt*>(s);
        if (!opts_.allow_toplevel_control) Fail(s->pos, "for loop not within a function");
        CollectTargetsGlobal(f->vars);
        for (auto* b : f->body) CollectGlobals(b, false);
        break;
      }
      case SK::kWhile: {
        auto* w = static_cast<WhileStmt*>(s);
        if (!opts_.allow_while) Fail(s->pos, "while loop not allowed");
        if (!opts_.allow_toplevel_control) Fail(s->pos, "while loop not within a function");
        for (auto* b : w->body) CollectGlobals(b, false);
        break;
      }
      default: break;
    }
  }

  // Locals of a function body.
  void CollectLocalsTarget(FuncState& fs, Expr* x) {
    switch (x->kind) {
      case EK::kIdent: {
        auto* id = static_cast<Ident*>(x);
        // The first binding makes the slot and later ones share it. Parameters are declared before
        // this runs, so assigning to a parameter in the body reuses its slot.
        if (!fs.root.names.count(id->name)) fs.root.names[id->name] = fs.NewSlot(id->name);
        break;
      }
      case EK::kParen: case EK::kList: case EK::kTuple:
        for (auto* e : static_cast<SeqExpr*>(x)->elems) CollectLocalsTarget(fs, e);
        break;
      default: break;
    }
  }

  // Runs over the whole body before any of it is resolved, so a name assigned anywhere in the
  // function is local everywhere in it, even on lines above the assignment. For a nested def only
  // its name is taken.
  void CollectLocals(FuncState& fs, Stmt* s) {
    if (StackExhausted()) Fail(s->pos, "expression or block nesting too deep");
    switch (s->kind) {
      case SK::kAssign: case SK::kAugAssign: CollectLocalsTarget(fs, static_cast<AssignStmt*>(s)->lhs); break;
      case SK::kDef: CollectLocalsTarget(fs, static_cast<DefStmt*>(s)->id); break;
      case SK::kIf:
        for (auto* i = static_cast<IfStmt*>(s);; i = static_cast<IfStmt*>(i->els[0])) {
          for (auto* b : i->then) CollectLocals(fs, b);
          if (!i->elif) {
            for (auto* b : i->els) CollectLocals(fs, b);
            break;
          }
        }
        break;
      case SK::kFor: {
        auto* f = static_cast<ForStmt*>(s);
        CollectLocalsTarget(fs, f->vars);
        for (auto* b : f->body) CollectLocals(fs, b);
        break;
      }
      case SK::kWhile:
        for (auto* b : static_cast<WhileStmt*>(s)->body) CollectLocals(fs, b);
        break;
      default: break;
    }
  }

  // Searches the blocks of this function, then captures already made, then the enclosing function
  // from the block where this one was defined. It isn't a pure query: finding a name in an outer
  // function records the capture.
  Found Lookup(Block* b, const std::string& name) {
    FuncState* fs = b->fn;
    for (Block* k = b; k; k = k->parent) {
      auto it = k->names.find(name);
      if (it != k->names.end()) return {Scope::kLocal, it->second};
    }
    if (fs->parent) {
      auto fit = fs->free_index.find(name);
      if (fit != fs->free_index.end()) return {Scope::kFree, fit->second};
      Found outer = Lookup(fs->def_block, name);
      if (outer.scope == Scope::kLocal || outer.scope == Scope::kFree) {
        // Each function between definition and use gets its own entry. If f has x in slot 0 and h,
        // inside g inside f, reads x, then g records {from_local, 0} and f's slot 0 becomes a
        // cell, while h records {not from_local, 0}, meaning entry 0 of g's freevars.
        FuncDef::FreeRef ref;
        ref.from_local = outer.scope == Scope::kLocal;
        ref.index = outer.index;
        ref.name = name;
        if (ref.from_local) fs->parent->is_cell[outer.index] = true;
        int idx = static_cast<int>(fs->def->freevars.size());
        fs->def->freevars.push_back(ref);
        fs->free_index[name] = idx;
        return {Scope::kFree, idx};
      }
      // Globals, predeclared and universal names need no capture, so the result passes through
      // unrecorded.
      return outer;
    }
    // Reached only for the outermost function. The order sets the shadowing: a global hides a
    // predeclared name, which hides a universal one.
    auto g = globals_.find(name);
    if (g != globals_.end()) return {Scope::kGlobal, g->second};
    if (pre_.count(name)) return {Scope::kPredeclared, 0};
    if (Universe().count(name)) return {Scope::kUniversal, 0};
    return {Scope::kUndefined, 0};
  }

  void Use(Ident* id) {
    Found f = Lookup(block_, id->name);
    switch (f.scope) {
      case Scope::kUndefined: Fail(id->pos, "undefined: " + id->name);
      case Scope::kLocal:
        id->scope = Scope::kLocal;
        id->index = f.index;
        // The scope is provisional until Finish knows which slots are cells.
        cur_->local_uses.push_back(id);
        break;
      case Scope::kPredeclared:
        id->scope = Scope::kPredeclared;
        id->cval = pre_.at(id->name);
        // Stores the address of the value inside the Ident, so the node must not move or die while
        // the constants list is in use.
        if (id->cval.IsObj()) file_.constants.push_back(&id->cval);
        break;
      case Scope::kUniversal:
        id->scope = Scope::kUniversal;
        id->cval = Universe().at(id->name);
        break;
      default:
        id->scope = f.scope;
        id->index = f.index;
        id->file_local = f.scope == Scope::kGlobal && loaded_.count(id->name) > 0;
    }
  }

  // A binding occurrence (assignment target).
  void Bind(Ident* id) {
    // Relies on CollectGlobals having bound every name that can be a target here; the iterator is
    // used without a check. A new kind of binding statement must be added to both passes.
    if (cur_->parent == nullptr && block_ == &cur_->root) {
      // Top level: already a global.
      auto g = globals_.find(id->name);
      id->scope = Scope::kGlobal;
      id->index = g->second;
      return;
    }
    // Inside functions and comprehensions the name was declared beforehand, so the ordinary lookup
    // finds its slot and also registers it for Finish.
    Use(id);
  }

  void ResolveTarget(Expr* x) {
    switch (x->kind) {
      case EK::kIdent: Bind(static_cast<Ident*>(x)); break;
      case EK::kParen: case EK::kList: case EK::kTuple:
        for (auto* e : static_cast<SeqExpr*>(x)->elems) ResolveTarget(e);
        break;
      // The container and the index are read, not bound, so both resolve as ordinary expressions.
      case EK::kIndex: {
        auto* i = static_cast<IndexExpr*>(x);
        ResolveExpr(i->x);
        ResolveExpr(i->index);
        break;
      }
      case EK::kDot: ResolveExpr(static_cast<DotExpr*>(x)->x); break;
      default: Fail(x->pos, "cannot assign to expression");
    }
  }

  void ResolveStmts(const std::vector<Stmt*>& ss) {
    for (auto* s : ss) ResolveStmt(s);
  }

  void ResolveStmt(Stmt* s) {
    if (StackExhausted()) Fail(s->pos, "expression or block nesting too deep");
    bool top = cur_->parent == nullptr;
    switch (s->kind) {
      case SK::kExpr: ResolveExpr(static_cast<ExprStmt*>(s)->x); break;
      case SK::kAssign: {
        auto* a = static_cast<AssignStmt*>(s);
        ResolveExpr(a->rhs);
        ResolveTarget(a->lhs);
        break;
      }
      case SK::kAugAssign: {
        auto* a = static_cast<AssignStmt*>(s);
        ResolveExpr(a->rhs);
        ResolveTarget(a->lhs);
        break;
      }
      case SK::kDef: {
        auto* d = static_cast<DefStmt*>(s);
        // The name already has its slot or global index, so the body can refer to the function
        // itself. In a nested def that reference captures the slot and makes it a cell.
        ResolveFunction(d->fn);
        Bind(d->id);
        break;
      }
      case SK::kIf:
        for (auto* i = static_cast<IfStmt*>(s);; i = static_cast<IfStmt*>(i->els[0])) {
          ResolveExpr(i->cond);
          ResolveStmts(i->then);
          if (!i->elif) {
            ResolveStmts(i->els);
            break;
          }
        }
        break;
      case SK::kFor: {
        auto* f = static_cast<ForStmt*>(s);
        ResolveExpr(f->iter);
        ResolveTarget(f->vars);
        // Raised around the body only, and lowered again before any statement after the loop is
        // seen.
        cur_->loops++;
        ResolveStmts(f->body);
        cur_->loops--;
        break;
      }
      case SK::kWhile: {
        auto* w = static_cast<WhileStmt*>(s);
        // Checked here as well because CollectGlobals doesn't look inside function bodies.
        if (!opts_.allow_while) Fail(s->pos, "while loop not allowed");
        ResolveExpr(w->cond);
        cur_->loops++;
        ResolveStmts(w->body);
        cur_->loops--;
        break;
      }
      case SK::kReturn: {
        if (top) Fail(s->pos, "return statement not within a function");
        auto* r = static_cast<ReturnStmt*>(s);
        if (r->x) ResolveExpr(r->x);
        break;
      }
      case SK::kBreak:
        if (cur_->loops == 0) Fail(s->pos, "break not in a loop");
        break;
      case SK::kContinue:
        if (cur_->loops == 0) Fail(s->pos, "continue not in a loop");
        break;
      case SK::kPass: break;
      case SK::kLoad: {
        // A load inside a top-level if or loop still passes, since those blocks don't start a new
        // FuncState.
        if (!top) Fail(s->pos, "load statement within a function");
        for (auto& [id, orig] : static_cast<LoadStmt*>(s)->names) Bind(id);
        break;
      }
    }
  }

  void ResolveFunction(FuncDef* fn) {
    fn->file = &file_.name;
    fn->allow_recursion = opts_.allow_recursion;
    // Defaults are evaluated in the enclosing scope.
    for (auto& p : fn->params)
      if (p.dflt) ResolveExpr(p.dflt);
    FuncState fs;
    fs.def = fn;
    fs.parent = cur_;
    fs.def_block = block_;
    fs.root.fn = &fs;
    // Parameters take the first slots: named ones, then *args, then **kwargs.
    std::vector<Param*> named;
    Param* star = nullptr;
    Param* starstar = nullptr;
    bool after_star = false;
    int npos = 0;
    // For def f(a, b=1, *args, c, **kw), named is a, b, c and npos is 2. Slots become a 0, b 1, c
    // 2, args 3, kw 4, so a named parameter's slot equals its index in param_names.
    for (auto& p : fn->params) {
      switch (p.kind) {
        case Param::kNormal:
        case Param::kDefault:
          named.push_back(&p);
          if (!after_star) ++npos;
          break;
        case Param::kStar: star = &p; after_star = true; break;
        case Param::kBareStar: after_star = true; break;
        case Param::kStarStar: starstar = &p; break;
      }
    }
    auto declare = [&](Param* p) {
      if (fs.root.names.count(p->id->name)) Fail(p->id->pos, "duplicate parameter: " + p->id->name);
      int slot = fs.NewSlot(p->id->name);
      fs.root.names[p->id->name] = slot;
      p->id->scope = Scope::kLocal;
      p->id->index = slot;
    };
    for (Param* p : named) {
      declare(p);
      fn->param_names.push_back(Intern(p->id->name));
      // Kept parallel to param_names, with a null entry for a parameter without a default.
      fn->defaults.push_back(p->dflt);
    }
    fn->nparams = static_cast<int>(named.size());
    fn->npositional = npos;
    if (star) {
      declare(star);
      fn->has_varargs = true;
      fn->varargs_slot = star->id->index;
    }
    if (starstar) {
      declare(starstar);
      fn->has_kwargs = true;
      fn->kwargs_slot = starstar->id->index;
    }
    // Must follow the parameter declarations, so that other locals get the slots after them.
    for (Stmt* s : fn->body) CollectLocals(fs, s);
    FuncState* save_cur = cur_;
    Block* save_block = block_;
    cur_ = &fs;
    block_ = &fs.root;
    if (fn->lambda_body) {
      ResolveExpr(fn->lambda_body);
    } else {
      ResolveStmts(fn->body);
    }
    cur_ = save_cur;
    block_ = save_block;
    // By now all nested functions are resolved, so no further capture can change is_cell.
    Finish(fs);
  }

  // In x = 1 followed by lambda: x inside a function, the first x is marked local before the
  // lambda captures it; this step turns it into kCell. Parameter declarations aren't in local_uses
  // and stay kLocal, so a captured parameter shows up through def->cells.
  void Finish(FuncState& fs) {
    for (Ident* id : fs.local_uses)
      if (fs.is_cell[id->index]) id->scope = Scope::kCell;
    for (size_t i = 0; i < fs.is_cell.size(); ++i)
      if (fs.is_cell[i]) fs.def->cells.push_back(static_cast<int>(i));
  }

  void ResolveExpr(Expr* e) {
    if (StackExhausted()) Fail(e->pos, "expression or block nesting too deep");
    switch (e->kind) {
      case EK::kIdent: Use(static_cast<Ident*>(e)); break;
      case EK::kLiteral: break;
      case EK::kUnary: ResolveExpr(static_cast<UnaryExpr*>(e)->x); break;
      case EK::kBinary: case EK::kAnd: case EK::kOr: {
        auto* b = static_cast<BinaryExpr*>(e);
        ResolveExpr(b->x);
        ResolveExpr(b->y);
        break;
      }
      case EK::kCond: {
        auto* c = static_cast<CondExpr*>(e);
        ResolveExpr(c->cond);
        ResolveExpr(c->then);
        ResolveExpr(c->els);
        break;
      }
      case EK::kList: case EK::kTuple: case EK::kParen:
        for (auto* x : static_cast<SeqExpr*>(e)->elems) ResolveExpr(x);
        break;
      case EK::kDict:
        for (auto& [k, v] : static_cast<DictExpr*>(e)->entries) {
          ResolveExpr(k);
          ResolveExpr(v);
        }
        break;
      case EK::kComp: {
        auto* c = static_cast<CompExpr*>(e);
        // The first iterable is evaluated outside the comprehension's block.
        ResolveExpr(c->clauses[0].iter);
        // Hides the variables from code after the comprehension, though their slots belong to the
        // current function. At the top level they therefore become locals of the toplevel
        // function, not globals.
        Block blk;
        blk.parent = block_;
        blk.fn = cur_;
        Block* save = block_;
        block_ = &blk;
        // One block for the whole comprehension, not one per clause.
        for (auto& cl : c->clauses)
          if (cl.is_for) DeclareCompVars(blk, cl.vars);
        for (size_t i = 0; i < c->clauses.size(); ++i) {
          auto& cl = c->clauses[i];
          if (cl.is_for) {
            // Later iterables see all the comprehension's variables, even ones bound further on:
            // in [y for x in a for y in y], the last y is the comprehension's own variable.
            if (i > 0) ResolveExpr(cl.iter);
            ResolveTarget(cl.vars);
          } else {
            // For an if clause, vars holds the condition.
            ResolveExpr(cl.vars);
          }
        }
        ResolveExpr(c->body);
        if (c->body2) ResolveExpr(c->body2);
        block_ = save;
        break;
      }
      case EK::kIndex: {
        auto* i = static_cast<IndexExpr*>(e);
        ResolveExpr(i->x);
        ResolveExpr(i->index);
        break;
      }
      case EK::kSlice: {
        auto* s = static_cast<SliceExpr*>(e);
        ResolveExpr(s->x);
        if (s->lo) ResolveExpr(s->lo);
        if (s->hi) ResolveExpr(s->hi);
        if (s->step) ResolveExpr(s->step);
        break;
      }
      case EK::kDot: ResolveExpr(static_cast<DotExpr*>(e)->x); break;
      case EK::kCall: {
        auto* c = static_cast<CallExpr*>(e);
        ResolveExpr(c->fn);
        // Only values are looked up. In f(x=x) the left x is a plain name and the right one is
        // resolved.
        for (auto& a : c->args) ResolveExpr(a.x);
        // Duplicate keyword names are a static error.
        for (size_t i = 0; i < c->args.size(); ++i)
          for (size_t j = i + 1; j < c->args.size(); ++j)
            if (c->args[i].kind == Arg::kNamed && c->args[j].kind == Arg::kNamed &&
                c->args[i].name.StringView() == c->args[j].name.StringView())
              Fail(c->args[j].x->pos, "keyword argument " + std::string(c->args[j].name.StringView()) + " repeated");
        break;
      }
      case EK::kLambda: ResolveFunction(static_cast<LambdaExpr*>(e)->fn); break;
    }
  }

  void DeclareCompVars(Block& blk, Expr* x) {
    switch (x->kind) {
      case EK::kIdent: {
        auto* id = static_cast<Ident*>(x);
        // A name repeated across clauses, as in [x for x in a for x in b], shares one slot.
        if (!blk.names.count(id->name)) blk.names[id->name] = cur_->NewSlot(id->name);
        break;
      }
      case EK::kParen: case EK::kList: case EK::kTuple:
        for (auto* e : static_cast<SeqExpr*>(x)->elems) DeclareCompVars(blk, e);
        break;
      default: break;
    }
  }

  File& file_;
  const StringDict& pre_;
  const FileOptions& opts_;
  std::unordered_map<std::string, int> globals_;
  std::unordered_map<std::string, Pos> global_pos_;
  std::unordered_set<std::string> loaded_;
  // cur_ and block_ change together: block_->fn is the same as cur_ whenever code is being
  // resolved.
  FuncState* cur_ = nullptr;
  Block* block_ = nullptr;
};

}  // namespace

// Call once per File: results are appended to f and its functions, so a second run would add them
// again. On a SyntaxException, f is left partly annotated.
void Resolve(File& f, const StringDict& predeclared, const FileOptions& opts) {
  Resolver r(f, predeclared, opts);
  r.Run();
}

}  // namespace zeltra::starlark
