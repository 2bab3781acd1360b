// Compiler: builds the rule tree, resolves names to slots, rule references
// and built-ins, orders each body so every variable is bound before it is
// read (rejecting unsafe ones), and rejects recursion.
#include <algorithm>
#include <functional>
#include <queue>
#include <set>

#include "pkg/rego/internal.h"
#include "pkg/strutil/strutil.h"

namespace zeltra::rego::internal {
namespace {

struct CompileError {
  std::string file;
  int line;
  std::string code;
  std::string msg;
};

// Thrown by Work once the whole compile has used up its step budget. Compile catches it and
// reports one error without a position.
struct TooComplex {};

// The tree is nested deeper than the stack budget allows walking it.
struct TooDeep {
  int line;
};

// Lookup goes from the innermost scope outwards, so an inner name hides an outer one of the same
// name. Slots count from 0, which leaves -1 free to mean not found.
struct Scope {
  std::map<std::string, int> names;
  Scope* parent = nullptr;
  int Find(const std::string& n) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->names.find(n);
      if (it != s->names.end()) return it->second;
    }
    return -1;
  }
};

TermP NewTerm(TK k, int line) {
  auto t = std::make_shared<Term>();
  t->kind = k;
  t->line = line;
  return t;
}
TermP StrTerm(const std::string& s, int line) {
  auto t = NewTerm(TK::Scalar, line);
  t->value = Value::String(s);
  t->ground = true;
  return t;
}

// The public steps must run in order: AddModules, CompileAll, CheckRecursion, CompileQuery. The
// rule tree has to be complete before any name is resolved, because a name is a rule reference or
// a variable depending on what the tree holds. CompileAll fills deps_, which CheckRecursion then
// walks. The object keeps references to the program and the error list, and pointers into the
// modules, so all of these must outlive it.
class Compiler {
 public:
  Compiler(Program& prog, std::vector<CompileError>& errs, const Options& opts)
      : prog_(prog), errs_(errs), stack_(opts.max_stack_bytes, kStackReserve) {}

  // The file the clause being compiled comes from.
  std::string CurrentFile() const { return mod_ ? mod_->file : std::string(); }

  // Packages with a common prefix share nodes, so several modules can add to one rule: package a.b
  // with rule p creates data, a, b and p once. clauses_ and defaults_ keep pointers to the
  // elements of mods, so that vector must not be resized or moved from until CompileAll is done.
  void AddModules(std::vector<ParsedModule>& mods) {
    for (auto& m : mods) {
      DataNode* node = &prog_.root;
      std::string path = "data";
      for (const auto& seg : m.package) {
        path += "." + seg;
        auto& child = node->children[seg];
        if (!child) {
          child = std::make_unique<DataNode>();
          child->path = path;
        }
        node = child.get();
      }
      for (auto& r : m.rules) {
        auto& child = node->children[r.name];
        if (!child) {
          child = std::make_unique<DataNode>();
          child->path = path + "." + r.name;
        }
        // The tests run in order of precedence. A clause with arguments is a function whatever
        // else it has, and a key only makes a partial object when `contains` was not used.
        RuleKind kind = r.has_args ? RuleKind::Function
                        : r.contains ? RuleKind::PartialSet
                        : r.clause.key ? RuleKind::PartialObject
                                       : RuleKind::Complete;
        if (!child->rules) {
          auto rs = std::make_unique<RuleSet>();
          rs->path = child->path;
          rs->name = r.name;
          rs->file = m.file;
          rs->line = r.clause.line;
          rs->kind = kind;
          rs->arity = static_cast<int>(r.clause.args.size());
          // The position in prog_.rules doubles as the rule's number, which CheckRecursion uses to
          // index its state table. Reordering that vector later would break the link.
          rs->index = static_cast<int>(prog_.rules.size());
          // The tree holds a plain pointer, while prog_.rules owns the rule set. The rule set is
          // on the heap, so the pointer stays good as the vector grows.
          child->rules = rs.get();
          prog_.rules.push_back(std::move(rs));
        }
        RuleSet* rs = child->rules;
        // All definitions of one path must agree in kind, and functions in argument count too:
        // f(x) next to f(x, y) is a conflict. The clause is dropped and the loop goes on, so later
        // conflicts are reported in the same run.
        if (rs->kind != kind || (kind == RuleKind::Function && rs->arity != static_cast<int>(r.clause.args.size()))) {
          Err(m.file, r.clause.line, "rego_type_error", "conflicting rules " + rs->path + " found");
          continue;
        }
        if (r.is_default) {
          if (rs->has_default) {
            Err(m.file, r.clause.line, "rego_type_error", "multiple default rules " + rs->path + " found");
            continue;
          }
          rs->has_default = true;
          // A default is kept apart from rs->defs because it has no body to order. It only has to
          // fold to a constant, which CompileAll checks after the ordinary clauses.
          defaults_.push_back({&m, rs, std::move(r.clause)});
          continue;
        }
        rs->defs.push_back(std::move(r.clause));
        // The clause is remembered by index, since later modules may push more definitions onto
        // the same rule and a pointer to the element could then dangle.
        clauses_.push_back({&m, rs, rs->defs.size() - 1});
      }
    }
  }

  void CompileAll(std::vector<ParsedModule>&) {
    // Each definition is compiled with its own module's imports, even when
    // several modules add definitions to one rule.
    for (auto& [m, rs, idx] : clauses_) {
      // AddModules queued the clauses module by module, so imports and the package node need
      // setting up only when the module changes. The path lookup finds existing nodes, as
      // AddModules created them all.
      if (mod_ != m) {
        mod_ = m;
        SetImports(*m);
        DataNode* pkg = &prog_.root;
        for (const auto& seg : m->package) pkg = pkg->children[seg].get();
        pkg_node_ = pkg;
      }
      cur_ = rs;
      CompileClause(rs->defs[idx], rs);
    }
    for (auto& d : defaults_) {
      mod_ = d.mod;
      SetImports(*d.mod);
      cur_ = d.rs;
      TermP v = d.clause.value;
      Scope top;
      nslots_ = 0;
      ResolveTerm(v, top, true);
      // Only scalars, and collections built wholly from ground parts, are marked ground. `default
      // p = [1, 2]` passes with its array already built in v->value, while a reference, a call or
      // a comprehension is turned down here.
      if (!v->ground) {
        Err(mod_->file, d.clause.line, "rego_type_error", "default rule " + d.rs->path + " value must be ground");
        continue;
      }
      d.rs->default_value = v->value;
    }
  }

  // The query belongs to no module, so it has no imports and no package: rules must be named by
  // their full data path. With cur_ null it also adds no dependencies. Only names of the outermost
  // scope become query_vars, so wildcards and variables private to a comprehension or an `every`
  // body are not listed.
  void CompileQuery(Body& q) {
    mod_ = nullptr;
    imports_.clear();
    pkg_node_ = nullptr;
    cur_ = nullptr;
    nslots_ = 0;
    names_.clear();
    wild_.clear();
    Scope top;
    ResolveBody(q, top, false);
    std::vector<bool> bound(nslots_, false);
    OrderBody(q, bound);
    prog_.query_slots = nslots_;
    for (auto& [name, slot] : top.names) prog_.query_vars.push_back({name, slot});
  }

  // Depth-first search without recursion, so a long chain of rules cannot
  // exhaust the stack.
  void CheckRecursion() {
    // One shared empty set lets deps() return a reference for a rule without dependencies. Each
    // Step keeps iterators into that set, so it must outlive the loop.
    static const std::set<RuleSet*> kNone;
    // 0 means not visited, 1 on the current path, 2 finished with no cycle found through it.
    // Finished rules are not entered again, so each rule is expanded once.
    std::vector<int> state(prog_.rules.size(), 0);
    struct Step {
      RuleSet* rule;
      std::set<RuleSet*>::const_iterator next, end;
    };
    auto deps = [&](RuleSet* r) -> const std::set<RuleSet*>& {
      auto it = deps_.find(r);
      return it == deps_.end() ? kNone : it->second;
    };
    for (auto& root : prog_.rules) {
      if (state[root->index] != 0) continue;
      std::vector<Step> stack;
      state[root->index] = 1;
      stack.push_back({root.get(), deps(root.get()).begin(), deps(root.get()).end()});
      while (!stack.empty()) {
        Step& top = stack.back();
        if (top.next == top.end) {
          state[top.rule->index] = 2;
          stack.pop_back();
          continue;
        }
        // The iterator is advanced before anything is pushed, because push_back may reallocate the
        // stack and leave `top` dangling.
        RuleSet* d = *top.next++;
        // Meeting a rule that is still on the path closes a cycle. With p reading q, q reading r
        // and r reading q, the scan skips p and the message shows q -> r -> q. The search stops at
        // the first cycle.
        if (state[d->index] == 1) {
          std::string chain;
          size_t k = 0;
          while (stack[k].rule != d) ++k;
          for (; k < stack.size(); ++k) chain += stack[k].rule->path + " -> ";
          chain += d->path;
          Err(d->file, d->line, "rego_recursion_error", "rule " + d->path + " is recursive: " + chain);
          return;
        }
        if (state[d->index] == 0) {
          state[d->index] = 1;
          stack.push_back({d, deps(d).begin(), deps(d).end()});
        }
      }
    }
  }

 private:
  struct Pending {
    ParsedModule* mod;
    RuleSet* rs;
    Clause clause;
  };

  void Err(const std::string& file, int line, const std::string& code, const std::string& msg) {
    errs_.push_back({file, line, code, msg});
  }
  void Err(int line, const std::string& code, const std::string& msg) {
    Err(mod_ ? mod_->file : std::string(), line, code, msg);
  }

  // Called on each change of module, so an alias from one module does not leak into the next. The
  // future and rego.v1 imports are accepted but add no names.
  void SetImports(const ParsedModule& m) {
    imports_.clear();
    for (const auto& imp : m.imports) {
      const std::string& root = imp.path[0];
      if (root == "future" || root == "rego") {
        if (root == "rego" && !(imp.path.size() == 2 && imp.path[1] == "v1"))
          Err(m.file, imp.line, "rego_parse_error", "invalid import, must be `rego.v1`");
        continue;
      }
      if (root != "data" && root != "input") {
        Err(m.file, imp.line, "rego_parse_error",
            "unexpected import path, must begin with one of: {data, future, input, rego}, got: " + root);
        continue;
      }
      // `import data.a.b` is known as b, and `import data.a.b as c` as c. The stored path keeps
      // its root, because later lookups test whether it starts with data or input. If two imports
      // share an alias, the later one wins.
      std::string alias = imp.alias.empty() ? imp.path.back() : imp.alias;
      if (imp.alias.empty() && imp.path.size() == 1) continue;  // `import input` / `import data`
      imports_[alias] = imp.path;
    }
  }

  // The slot number is also the index into names_ and wild_, which grow in step with it.
  // CompileClause and CompileQuery reset all three together, so numbering restarts for each
  // clause.
  int NewSlot(const std::string& name, bool wild = false) {
    names_.push_back(name);
    wild_.push_back(wild);
    return nslots_++;
  }

  // Every term is resolved before any body is ordered, since the bound vectors are sized by the
  // final slot count. The body is resolved before the key and value so the head finds the body's
  // variables. The other way round, the head of `p = x` would claim x first and `x := 1` in the
  // body would be reported as assigned above.
  void CompileClause(Clause& c, RuleSet* rs) {
    nslots_ = 0;
    names_.clear();
    wild_.clear();
    Scope top;
    // Duplicates are allowed here, so f(x, x) gives both arguments one slot.
    for (auto& a : c.args) DeclarePattern(a, top, false);
    for (auto& a : c.args) ResolveTerm(a, top, true);
    ResolveBody(c.body, top, true);
    if (c.key) ResolveTerm(c.key, top, true);
    if (c.value) ResolveTerm(c.value, top, true);
    c.value_ground = !c.value || c.value->ground;
    for (auto& e : c.elses) {
      e.args = c.args;  // the else branches read the same arguments
      Scope etop;
      // Only names that occur in the arguments carry over to an else branch. In f(x) with a local
      // y, the branch starts with x alone, and a y of its own gets a new slot unrelated to the
      // first.
      for (auto& [n, s] : top.names) {
        bool is_arg = false;
        for (auto& a : c.args) is_arg = is_arg || Mentions(a, s);
        if (is_arg) etop.names[n] = s;
      }
      ResolveBody(e.body, etop, true);
      if (e.value) ResolveTerm(e.value, etop, true);
      e.value_ground = !e.value || e.value->ground;
    }
    std::vector<bool> bound(nslots_, false);
    // The caller supplies the arguments, so they count as bound on entry. The copy below is taken
    // before the main body is ordered, because an else branch must not rely on variables that only
    // the main body binds.
    for (auto& a : c.args) BindAll(*a, bound);
    std::vector<bool> arg_bound = bound;
    size_t errs = errs_.size();
    OrderBody(c.body, bound);
    // If the body could not be ordered, its unbound variables would show up again in the head.
    // Skipping the head keeps one mistake from being reported twice.
    if (errs_.size() == errs) {
      CheckHead(c.key, bound, c.line);
      CheckHead(c.value, bound, c.line);
    }
    for (auto& e : c.elses) {
      std::vector<bool> b2 = arg_bound;
      b2.resize(nslots_, false);
      OrderBody(e.body, b2);
      CheckHead(e.value, b2, e.line);
    }
    c.nslots = nslots_;
    for (auto& e : c.elses) e.nslots = nslots_;
    (void)rs;
  }

  bool Mentions(const TermP& t, int slot) const {
    if (!t) return false;
    Deeper(t->line);
    if (t->kind == TK::Var && t->res == VarRes::Local && t->slot == slot) return true;
    for (auto& i : t->items)
      if (Mentions(i, slot)) return true;
    return false;
  }

  void BindAll(const Term& t, std::vector<bool>& b) const {
    Deeper(t.line);
    if (t.kind == TK::Var && t.res == VarRes::Local) b[t.slot] = true;
    for (auto& i : t.items) BindAll(*i, b);
  }

  // A head may not enumerate, so index variables must be bound just like plain reads. In a body
  // `data.a[i]` can supply i by itself, but as a head value with i bound nowhere it is unsafe.
  // Each name is reported once per head term, and comprehensions inside the term are ordered
  // afterwards.
  void CheckHead(const TermP& t, std::vector<bool>& bound, int line) {
    if (!t) return;
    Need n;
    Analyze(*t, n);
    std::set<std::string> seen;
    for (const auto* v : {&n.in, &n.out}) {
      for (int s : *v) {
        if (!bound[s] && seen.insert(names_[s]).second)
          Err(line, "rego_unsafe_var_error", "var " + names_[s] + " is unsafe");
      }
    }
    OrderNestedTerm(t, bound);
  }

  // Collects the slots of nested bodies as well, including private ones. Callers that want only
  // outer variables filter the result by scope_lo and scope_hi. Slots may appear more than once.
  void AllSlots(const Term& t, std::vector<int>& out) const {
    Deeper(t.line);
    if (t.kind == TK::Var && t.res == VarRes::Local) out.push_back(t.slot);
    for (auto& i : t.items) AllSlots(*i, out);
    if (t.body) {
      for (auto& e : *t.body) ExprSlots(e, out);
    }
  }
  void ExprSlots(const Expr& e, std::vector<int>& out) const {
    Deeper(e.line);
    for (const TermP* p : {&e.a, &e.b, &e.c})
      if (*p) AllSlots(**p, out);
    for (auto& d : e.decl) AllSlots(*d, out);
    if (e.body)
      for (auto& x : *e.body) ExprSlots(x, out);
    if (e.inner) ExprSlots(*e.inner, out);
  }

  // ---- name resolution ----

  bool IsGlobalName(const std::string& n) const {
    if (n == "input" || n == "data") return true;
    if (imports_.count(n)) return true;
    if (pkg_node_) {
      auto it = pkg_node_->children.find(n);
      // A child without rules is just a deeper package, so its name is still free for a variable.
      if (it != pkg_node_->children.end() && it->second->rules) return true;
    }
    return false;
  }

  // Gives slots to the names a pattern binds. With check_dup, used for `:=`, a name already in
  // this very scope is an error, so `x := 1` twice fails while hiding an outer x is allowed.
  // Without it, a repeated name shares the slot it has.
  void DeclarePattern(const TermP& t, Scope& s, bool check_dup) {
    Deeper(t->line);
    switch (t->kind) {
      case TK::Var:
        if (t->wildcard) return;
        if (check_dup && s.names.count(t->name)) {
          Err(t->line, "rego_compile_error", "var " + t->name + " assigned above");
          return;
        }
        if (!s.names.count(t->name)) s.names[t->name] = NewSlot(t->name);
        return;
      case TK::Array:
        for (auto& i : t->items) DeclarePattern(i, s, check_dup);
        return;
      case TK::Object:
        // Items alternate key, value, and only values bind. {"a": x, k: y} declares x and y, while
        // k is read and must get its value elsewhere.
        for (size_t k = 1; k < t->items.size(); k += 2) DeclarePattern(t->items[k], s, check_dup);
        return;
      default:
        return;
    }
  }

  // Names used in the body outside nested bodies that are neither declared
  // nor global become variables of this scope.
  void CollectImplicit(const TermP& t, Scope& s) {
    if (!t) return;
    Deeper(t->line);
    if (t->kind == TK::Var) {
      // Find also looks in the enclosing scopes, so a comprehension that uses an outer variable
      // shares its slot instead of getting a new one.
      if (!t->wildcard && s.Find(t->name) < 0 && !IsGlobalName(t->name)) s.names[t->name] = NewSlot(t->name);
      return;
    }
    if (t->kind == TK::ArrayCompr || t->kind == TK::SetCompr || t->kind == TK::ObjectCompr) return;
    for (auto& i : t->items) CollectImplicit(i, s);
  }
  void CollectImplicitExpr(Expr& e, Scope& s) {
    switch (e.kind) {
      case EK::Every:
        // Only the domain belongs to this scope. The key, value and body of `every` are handled in
        // their own scope by ResolveExpr.
        CollectImplicit(e.c, s);
        return;
      case EK::Not:
        CollectImplicitExpr(*e.inner, s);
        return;
      case EK::SomeDecl:
        return;
      default:
        CollectImplicit(e.a, s);
        CollectImplicit(e.b, s);
        CollectImplicit(e.c, s);
    }
  }
  void DeclareExpr(Expr& e, Scope& s) {
    switch (e.kind) {
      case EK::SomeDecl:
        for (auto& d : e.decl) DeclarePattern(d, s, false);
        return;
      case EK::Assign:
        if (e.a->kind != TK::Var && e.a->kind != TK::Array && e.a->kind != TK::Object) {
          Err(e.line, "rego_parse_error", "cannot assign to " + std::string(e.a->kind == TK::Ref ? "ref" : e.a->kind == TK::Call ? "call" : "term"));
          return;
        }
        DeclarePattern(e.a, s, true);
        return;
      case EK::SomeIn:
        if (e.a) DeclarePattern(e.a, s, false);
        DeclarePattern(e.b, s, false);
        return;
      case EK::Not:
        DeclareExpr(*e.inner, s);
        return;
      default:
        return;
    }
  }

  // The three passes cannot be merged or swapped. Declaring first lets a use written before its `x
  // := 1` find the same slot; if implicit names came first, that use would claim x and the
  // assignment would be reported as a duplicate. Resolving last means a nested body sees every
  // name of the enclosing one, even those written after it.
  void ResolveBody(Body& body, Scope& s, bool) {
    for (auto& e : body) DeclareExpr(e, s);
    for (auto& e : body) CollectImplicitExpr(e, s);
    for (auto& e : body) ResolveExpr(e, s);
  }

  void ResolveExpr(Expr& e, Scope& s) {
    Deeper(e.line);
    switch (e.kind) {
      case EK::SomeDecl:
        for (auto& d : e.decl) ResolveTerm(d, s, false);
        return;
      case EK::Not:
        ResolveExpr(*e.inner, s);
        return;
      case EK::Every: {
        ResolveTerm(e.c, s, false);
        Scope inner;
        inner.parent = &s;
        // The slots handed out from here to scope_hi belong to this `every`, deeper scopes
        // included. If 3 slots exist, key and value take 3 and 4, and one body variable takes 5,
        // the range is 3 up to but not including 6. The domain is resolved before this, so it
        // cannot see the key or value.
        e.scope_lo = nslots_;
        if (e.a) DeclarePattern(e.a, inner, false);
        DeclarePattern(e.b, inner, false);
        if (e.a) ResolveTerm(e.a, inner, false);
        ResolveTerm(e.b, inner, false);
        ResolveBody(*e.body, inner, true);
        e.scope_hi = nslots_;
        return;
      }
      default:
        ResolveTerm(e.a, s, false);
        ResolveTerm(e.b, s, false);
        ResolveTerm(e.c, s, false);
    }
    // A call given one argument more than it takes assigns its result to
    // the last argument.
    if (e.kind == EK::Term && e.a->kind == TK::Call && e.a->builtin == nullptr && e.a->func == nullptr) return;
    if (e.kind == EK::Term && e.a->kind == TK::Call) {
      int arity = e.a->builtin ? e.a->builtin->arity : e.a->func->arity;
      // If f takes 2 arguments, f(1, 2, x) has 3 items, so x is taken off and the expression
      // becomes a unification of x with f(1, 2). A negative arity means any number of arguments,
      // where no extra one can be told apart.
      if (arity >= 0 && static_cast<int>(e.a->items.size()) == arity + 1) {
        TermP out = e.a->items.back();
        e.a->items.pop_back();
        e.kind = EK::Unify;
        e.b = e.a;
        e.a = out;
      }
    }
  }

  TermP DataRef(const std::vector<std::string>& path, int line) {
    auto r = NewTerm(TK::Ref, line);
    auto head = NewTerm(TK::Var, line);
    head->name = "data";
    head->res = VarRes::Data;
    r->items.push_back(head);
    for (const auto& p : path) r->items.push_back(StrTerm(p, line));
    return r;
  }

  std::vector<std::string> PackagePath() const {
    std::vector<std::string> out;
    if (!pkg_node_) return out;
    // "data.a.b" -> {a, b}
    std::string p = pkg_node_->path;
    // 5 is the length of "data.". A module at the root has a shorter path, so the loop does not
    // run and the result is empty.
    size_t i = 5;
    while (i <= p.size()) {
      size_t j = p.find('.', i);
      if (j == std::string::npos) j = p.size();
      out.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // Takes the pointer by reference because a name may be replaced by a whole new reference term.
  // Lookup order is local variable, input, data, import, then rule of this package, so a local
  // hides all the others.
  void ResolveTerm(TermP& t, Scope& s, bool implicit) {
    if (!t) return;
    Deeper(t->line);
    switch (t->kind) {
      case TK::Scalar:
        t->ground = true;
        return;
      case TK::Var: {
        if (t->wildcard) {
          t->res = VarRes::Local;
          // Each `_` gets a slot of its own, so two wildcards in one expression can match
          // different values.
          t->slot = NewSlot("_", true);
          return;
        }
        int slot = s.Find(t->name);
        if (slot >= 0) {
          t->res = VarRes::Local;
          t->slot = slot;
          return;
        }
        if (t->name == "input") {
          t->res = VarRes::Input;
          return;
        }
        if (t->name == "data") {
          t->res = VarRes::Data;
          // A bare `data` is wrapped in a one-item reference so ResolveDataRef can attach a node
          // to it. Reading the whole tree this way makes every rule in it a dependency.
          auto r = NewTerm(TK::Ref, t->line);
          r->items.push_back(t);
          t = r;
          ResolveDataRef(*t);
          return;
        }
        if (auto it = imports_.find(t->name); it != imports_.end()) {
          const auto& path = it->second;
          if (path[0] == "data") {
            t = DataRef(std::vector<std::string>(path.begin() + 1, path.end()), t->line);
            ResolveDataRef(*t);
          } else {
            auto r = NewTerm(TK::Ref, t->line);
            auto head = NewTerm(TK::Var, t->line);
            head->name = "input";
            head->res = VarRes::Input;
            r->items.push_back(head);
            for (size_t k = 1; k < path.size(); ++k) r->items.push_back(StrTerm(path[k], t->line));
            t = r;
          }
          return;
        }
        if (pkg_node_) {
          auto it = pkg_node_->children.find(t->name);
          if (it != pkg_node_->children.end() && it->second->rules) {
            // A bare rule name is rewritten to its full path: p in package a.b becomes data.a.b.p.
            // From here on, short and full spellings are treated alike.
            auto path = PackagePath();
            path.push_back(t->name);
            t = DataRef(path, t->line);
            ResolveDataRef(*t);
            return;
          }
        }
        // Only reached for head terms: an unknown name there is unsafe.
        (void)implicit;
        s.names[t->name] = NewSlot(t->name);
        t->res = VarRes::Local;
        t->slot = s.names[t->name];
        return;
      }
      case TK::Ref: {
        TermP& h = t->items[0];
        if (h->kind == TK::Var && h->name == "data" && s.Find("data") < 0) {
          // Resolved with the whole path below, so only the rules the path
          // reaches count as dependencies.
          h->res = VarRes::Data;
        } else {
          ResolveTerm(h, s, implicit);
        }
        for (size_t k = 1; k < t->items.size(); ++k) ResolveTerm(t->items[k], s, implicit);
        // Flatten a head that became a reference itself (an alias or a rule).
        if (t->items[0]->kind == TK::Ref) {
          auto head = t->items[0];
          // The items are copied out before they are replaced. With u imported as data.a.users,
          // u[0].name holds a reference, 0 and "name", and flattens to data, "a", "users", 0,
          // "name". The match against the rule tree is then redone below for the full path.
          std::vector<TermP> items = head->items;
          items.insert(items.end(), t->items.begin() + 1, t->items.end());
          t->items = std::move(items);
        }
        if (t->items[0]->kind == TK::Var && t->items[0]->res == VarRes::Data) ResolveDataRef(*t);
        return;
      }
      case TK::Array:
      case TK::Set:
      case TK::Object: {
        bool ground = true;
        for (auto& i : t->items) {
          ResolveTerm(i, s, implicit);
          ground = ground && i->ground;
        }
        // A collection made only of ground parts is built once here, innermost first because the
        // parts were resolved above. An empty one counts as ground. Equal set members collapse,
        // and for a repeated object key the last value wins.
        if (ground) {
          t->ground = true;
          if (t->kind == TK::Array) {
            Array a;
            for (auto& i : t->items) a.push_back(i->value);
            t->value = Value::MakeArray(std::move(a));
          } else if (t->kind == TK::Set) {
            Set st;
            for (auto& i : t->items) st.insert(i->value);
            t->value = Value::MakeSet(std::move(st));
          } else {
            Object o;
            for (size_t k = 0; k + 1 < t->items.size(); k += 2) o.insert_or_assign(t->items[k]->value, t->items[k + 1]->value);
            t->value = Value::MakeObject(std::move(o));
          }
        }
        return;
      }
      case TK::ArrayCompr:
      case TK::SetCompr:
      case TK::ObjectCompr: {
        Scope inner;
        inner.parent = &s;
        // As with `every`, this range marks the slots the comprehension owns. The body comes
        // before the head terms, so these find the variables the body introduced.
        t->scope_lo = nslots_;
        ResolveBody(*t->body, inner, true);
        for (auto& i : t->items) ResolveTerm(i, inner, true);
        t->scope_hi = nslots_;
        return;
      }
      case TK::Call:
        for (auto& i : t->items) ResolveTerm(i, s, implicit);
        ResolveCall(*t);
        return;
    }
  }

  // Follows constant string segments until it reaches a rule, a computed index or a name not in
  // the tree. For data.a.p[i] with a rule at data.a.p it stops at that rule with consumed at 3,
  // counting the `data` head, and the index i is left over.
  void ResolveDataRef(Term& t) {
    const DataNode* node = &prog_.root;
    size_t i = 1;
    while (i < t.items.size() && !node->rules) {
      const TermP& p = t.items[i];
      if (!(p->kind == TK::Scalar && p->value.is_string())) break;
      auto it = node->children.find(p->value.str());
      if (it == node->children.end()) break;
      node = it->second.get();
      ++i;
    }
    t.node = node;
    t.consumed = i;
    if (cur_) AddDeps(node);
  }

  // A reference that stops above the rules may read anything below it, so all those rules count. A
  // rule that reads its own whole package therefore depends on itself, which CheckRecursion
  // reports.
  void AddDeps(const DataNode* node) {
    if (node->rules) {
      deps_[cur_].insert(node->rules);
      return;
    }
    for (auto& [_, c] : node->children) AddDeps(c.get());
  }

  // A rule of this package is tried first, then a data path or import alias, and built-ins last,
  // so a package function hides a built-in of the same name. On an error both func and builtin are
  // left unset, and ResolveExpr checks for that before it reads an arity.
  void ResolveCall(Term& t) {
    const std::string& name = t.name;
    int nargs = static_cast<int>(t.items.size());
    RuleSet* fn = nullptr;
    std::string dotted = name;
    // A function of this package by bare name, through an import alias, or
    // by its full data path.
    if (pkg_node_ && name.find('.') == std::string::npos) {
      auto it = pkg_node_->children.find(name);
      if (it != pkg_node_->children.end() && it->second->rules) fn = it->second->rules;
    }
    if (!fn) {
      std::string first = name.substr(0, name.find('.'));
      std::vector<std::string> path;
      if (first == "data") {
        for (std::string_view seg : strutil::Split(std::string_view(name).substr(5), ".")) path.emplace_back(seg);
      } else if (auto it = imports_.find(first); it != imports_.end() && it->second[0] == "data") {
        // The alias stands for its whole path. With lib imported as data.x.lib, the call lib.f
        // looks up x, lib, f. An alias that names the function itself is called bare and adds no
        // segments.
        path.assign(it->second.begin() + 1, it->second.end());
        if (name.size() > first.size()) {
          for (std::string_view seg : strutil::Split(std::string_view(name).substr(first.size() + 1), ".")) {
            path.emplace_back(seg);
          }
        }
      }
      if (!path.empty()) {
        const DataNode* node = &prog_.root;
        for (const auto& seg : path) {
          auto it = node->children.find(seg);
          if (it == node->children.end()) {
            node = nullptr;
            break;
          }
          node = it->second.get();
        }
        if (node && node->rules) fn = node->rules;
      }
    }
    if (fn) {
      if (fn->kind != RuleKind::Function) {
        Err(t.line, "rego_type_error", "undefined function " + name);
        return;
      }
      // One argument too many is accepted because it may be the output form that ResolveExpr
      // rewrites.
      if (nargs != fn->arity && nargs != fn->arity + 1) {
        Err(t.line, "rego_type_error", name + ": arity mismatch: have " + std::to_string(nargs) +
                                           " arguments, want " + std::to_string(fn->arity));
        return;
      }
      t.func = fn;
      if (cur_) deps_[cur_].insert(fn);
      return;
    }
    const Builtin* b = FindBuiltin(name);
    if (!b) {
      Err(t.line, "rego_type_error", "undefined function " + name);
      return;
    }
    if (b->arity >= 0 && nargs != b->arity && nargs != b->arity + 1) {
      Err(t.line, "rego_type_error", name + ": arity mismatch: have " + std::to_string(nargs) +
                                         " arguments, want " + std::to_string(b->arity));
      return;
    }
    t.builtin = b;
  }

  // ---- safety and ordering ----

  struct Need {
    // `in` must be bound before the expression runs. `out` holds reference indexes, which are
    // looked up if bound and enumerated if not. `pat` holds variables a pattern can bind by
    // matching.
    std::vector<int> in, out, pat;
  };

  void Analyze(const Term& t, Need& n) const {
    Work();
    Deeper(t.line);
    switch (t.kind) {
      case TK::Scalar:
        return;
      case TK::Var:
        if (t.res == VarRes::Local) n.in.push_back(t.slot);
        return;
      case TK::Ref:
        Analyze(*t.items[0], n);
        for (size_t k = 1; k < t.items.size(); ++k) {
          const Term& p = *t.items[k];
          // Only a bare variable as an index can be enumerated. An index such as i + 1 has to be
          // computed, so its i counts as a read.
          if (p.kind == TK::Var && p.res == VarRes::Local) n.out.push_back(p.slot);
          else Analyze(p, n);
        }
        return;
      case TK::ArrayCompr:
      case TK::SetCompr:
      case TK::ObjectCompr: {
        std::vector<int> all;
        AllSlots(t, all);
        // Seen from outside, a comprehension cannot bind anything. Whatever it uses beyond its own
        // slot range has to be bound before it runs.
        for (int s : all)
          if (s < t.scope_lo || s >= t.scope_hi) n.in.push_back(s);
        return;
      }
      default:
        for (auto& i : t.items) Analyze(*i, n);
    }
  }

  // Sorts variables into those a match can bind and those it must know. In [x, {k: y}], x and y
  // can be bound, while the key k must be known to find the entry. Sets, calls and references are
  // not taken apart, so their variables follow Analyze.
  void Pattern(const Term& t, Need& n) const {
    Work();
    Deeper(t.line);
    if (t.kind == TK::Var && t.res == VarRes::Local) {
      n.pat.push_back(t.slot);
    } else if (t.kind == TK::Array) {
      for (auto& i : t.items) Pattern(*i, n);
    } else if (t.kind == TK::Object) {
      for (size_t k = 0; k + 1 < t.items.size(); k += 2) {
        Analyze(*t.items[k], n);
        Pattern(*t.items[k + 1], n);
      }
    } else {
      Analyze(t, n);
    }
  }

  static bool AllBound(const std::vector<int>& v, const std::vector<bool>& b) {
    for (int s : v)
      if (!b[s]) return false;
    return true;
  }

  bool UnifyReady(const Term& a, const Term& b, const std::vector<bool>& bound) const {
    Deeper(a.line);
    Need na, nb;
    Pattern(a, na);
    Pattern(b, nb);
    if (!AllBound(na.in, bound) || !AllBound(nb.in, bound)) return false;
    if (AllBound(na.pat, bound) || AllBound(nb.pat, bound)) return true;
    // Neither side is fully known, but arrays of equal length can be matched item by item. [x, 1]
    // = [2, y] is ready because each pair has one known side. All pairs are judged against the
    // same bound set, so what one pair would bind does not help the next.
    if (a.kind == TK::Array && b.kind == TK::Array && a.items.size() == b.items.size()) {
      for (size_t k = 0; k < a.items.size(); ++k)
        if (!UnifyReady(*a.items[k], *b.items[k], bound)) return false;
      return true;
    }
    return false;
  }

  // Whether the expression can run with `bound`; if so, marks its outputs.
  bool Ready(Expr& e, std::vector<bool>& bound, bool commit, std::vector<int>* newly = nullptr) {
    Deeper(e.line);
    Need n;
    switch (e.kind) {
      case EK::SomeDecl:
        return true;
      case EK::Term:
        Analyze(*e.a, n);
        if (!AllBound(n.in, bound)) return false;
        break;
      case EK::Assign: {
        Pattern(*e.a, n);
        Need r;
        Analyze(*e.b, r);
        if (!AllBound(r.in, bound) || !AllBound(n.in, bound)) return false;
        // Indexes enumerated on the right are bound by this expression too. They are merged into n
        // so that committing marks them along with the pattern variables.
        n.out.insert(n.out.end(), r.out.begin(), r.out.end());
        break;
      }
      case EK::Unify:
        if (!UnifyReady(*e.a, *e.b, bound)) return false;
        Pattern(*e.a, n);
        Pattern(*e.b, n);
        break;
      case EK::SomeIn: {
        if (e.a) Pattern(*e.a, n);
        Pattern(*e.b, n);
        Need d;
        Analyze(*e.c, d);
        if (!AllBound(d.in, bound) || !AllBound(n.in, bound)) return false;
        n.out.insert(n.out.end(), d.out.begin(), d.out.end());
        break;
      }
      case EK::Every: {
        Need d;
        Analyze(*e.c, d);
        if (!AllBound(d.in, bound)) return false;
        std::vector<int> all;
        // Outer variables used in the body must already be bound, since `every` only tests and
        // cannot find values for them. Afterwards only what the domain enumerates becomes visible
        // outside, not the key, the value or the body's variables.
        for (auto& x : *e.body) ExprSlots(x, all);
        for (int s : all)
          if ((s < e.scope_lo || s >= e.scope_hi) && !bound[s]) return false;
        n.out = d.out;
        break;
      }
      case EK::Not: {
        std::vector<int> all;
        FreeExprSlots(*e.inner, all);
        // A negation cannot supply values, so even an index that would enumerate in a plain
        // expression must be bound first. Wildcards are exempt: `not a[_]` asks whether any
        // element matches.
        for (int s : all)
          if (!wild_[s] && !bound[s]) return false;
        if (!Ready(*e.inner, bound, false)) return false;
        if (commit) {
          // Orders what is nested inside; whatever the negated expression
          // binds stays inside it.
          std::vector<int> inner;
          Ready(*e.inner, bound, true, &inner);
          for (int s : inner) bound[s] = false;
        }
        return true;
      }
    }
    if (commit) {
      // Nested bodies are ordered with what is bound before this expression.
      OrderNested(e, bound);
      // Newly bound slots are also passed to the caller, because OrderBody uses them to wake the
      // expressions waiting on them.
      for (const auto* v : {&n.in, &n.out, &n.pat}) {
        for (int s : *v) {
          if (!bound[s]) {
            bound[s] = true;
            if (newly) newly->push_back(s);
          }
        }
      }
    }
    return true;
  }

  // Slots an expression uses, leaving out those its nested comprehensions
  // and `every` bodies own.
  void FreeTermSlots(const Term& t, std::vector<int>& out) const {
    Deeper(t.line);
    if (t.body) {
      std::vector<int> all;
      AllSlots(t, all);
      for (int s : all)
        if (s < t.scope_lo || s >= t.scope_hi) out.push_back(s);
      return;
    }
    if (t.kind == TK::Var && t.res == VarRes::Local) out.push_back(t.slot);
    for (auto& i : t.items) FreeTermSlots(*i, out);
  }
  void FreeExprSlots(const Expr& e, std::vector<int>& out) const {
    Deeper(e.line);
    if (e.kind == EK::Every) {
      FreeTermSlots(*e.c, out);
      std::vector<int> all;
      for (auto& x : *e.body) ExprSlots(x, all);
      for (int s : all)
        if (s < e.scope_lo || s >= e.scope_hi) out.push_back(s);
      return;
    }
    for (const TermP* p : {&e.a, &e.b, &e.c})
      if (*p) FreeTermSlots(**p, out);
    for (auto& d : e.decl) FreeTermSlots(*d, out);
    if (e.inner) FreeExprSlots(*e.inner, out);
  }

  std::vector<int> Outputs(const Expr& e) const {
    Need n;
    switch (e.kind) {
      case EK::Assign:
      case EK::Unify:
        Pattern(*e.a, n);
        Pattern(*e.b, n);
        break;
      case EK::SomeIn:
        if (e.a) Pattern(*e.a, n);
        Pattern(*e.b, n);
        Analyze(*e.c, n);
        break;
      case EK::Term:
        Analyze(*e.a, n);
        break;
      default:
        break;
    }
    std::vector<int> out = n.out;
    out.insert(out.end(), n.pat.begin(), n.pat.end());
    return out;
  }

  // The unbound variables that keep an expression from running.
  std::vector<int> Blockers(const Expr& e, const std::vector<bool>& bound) const {
    Deeper(e.line);
    Need n;
    std::vector<int> out;
    auto add = [&](const std::vector<int>& v) {
      for (int s : v)
        if (!bound[s]) out.push_back(s);
    };
    switch (e.kind) {
      case EK::Term:
        Analyze(*e.a, n);
        add(n.in);
        break;
      case EK::Assign:
        Pattern(*e.a, n);
        Analyze(*e.b, n);
        add(n.in);
        break;
      case EK::Unify:
        Pattern(*e.a, n);
        Pattern(*e.b, n);
        add(n.in);
        // Pattern variables matter only when no plain input is missing. Until the inputs are
        // bound, binding either side would not make the unification ready.
        if (out.empty()) add(n.pat);
        break;
      case EK::SomeIn:
        if (e.a) Pattern(*e.a, n);
        Pattern(*e.b, n);
        Analyze(*e.c, n);
        add(n.in);
        break;
      case EK::Every: {
        Analyze(*e.c, n);
        add(n.in);
        std::vector<int> all;
        for (auto& x : *e.body) ExprSlots(x, all);
        for (int s : all)
          if ((s < e.scope_lo || s >= e.scope_hi) && !bound[s]) out.push_back(s);
        break;
      }
      case EK::Not: {
        out = Blockers(*e.inner, bound);
        std::vector<int> all;
        FreeExprSlots(*e.inner, all);
        for (int s : all)
          if (!wild_[s] && !bound[s]) out.push_back(s);
        break;
      }
      case EK::SomeDecl:
        break;
    }
    return out;
  }

  void OrderNestedTerm(const TermP& t, std::vector<bool>& bound) {
    if (!t) return;
    Deeper(t->line);
    if (t->body) {
      // The body is ordered on a copy, so what it binds stays inside and cannot make a later outer
      // expression look ready.
      std::vector<bool> b = bound;
      size_t errs = errs_.size();
      OrderBody(*t->body, b);
      // Head terms of the comprehension must be bound by its body (when the
      // body itself was sound: one cause, one report).
      if (errs_.size() == errs)
        for (auto& i : t->items) CheckHead(i, b, t->line);
      return;
    }
    for (auto& i : t->items) OrderNestedTerm(i, bound);
  }

  void OrderNested(Expr& e, std::vector<bool>& bound) {
    Deeper(e.line);
    OrderNestedTerm(e.a, bound);
    OrderNestedTerm(e.b, bound);
    OrderNestedTerm(e.c, bound);
    if (e.kind == EK::Every) {
      std::vector<bool> b = bound;
      // Each round supplies the key and value, so they are bound before the body is ordered, again
      // on a copy.
      if (e.a) BindAll(*e.a, b);
      BindAll(*e.b, b);
      OrderBody(*e.body, b);
    }
  }

  // Places each expression once every variable it reads is bound, keeping
  // the written order among those that are ready. An expression that is not
  // ready waits on the variables that block it and is looked at again only
  // when one of them becomes bound, so ordering stays near linear.
  void OrderBody(Body& body, std::vector<bool>& bound) {
    if (bound.size() < static_cast<size_t>(nslots_)) bound.resize(nslots_, false);
    const size_t n = body.size();
    Body out;
    std::vector<bool> done(n, false), queued(n, false);
    // Smallest index first, which keeps the written order. For `x > 0; x := 1; z := 2` the first
    // waits on x while the other two are queued. Placing the second binds x and queues the first
    // ahead of the third, giving second, first, third.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready;
    std::map<int, std::vector<size_t>> waiting;
    auto check = [&](size_t k) {
      // A unification can wait on several variables and be woken by each of them. This keeps it
      // from being queued twice.
      if (done[k] || queued[k]) return;
      if (Ready(body[k], bound, false)) {
        ready.push(k);
        queued[k] = true;
        return;
      }
      // Every blocker must be bound before the expression can run, so
      // waiting on one at a time is enough, except for unification, which
      // can run once either side is bound.
      std::vector<int> bl = Blockers(body[k], bound);
      if (body[k].kind != EK::Unify && bl.size() > 1) bl.resize(1);
      for (int s : bl) waiting[s].push_back(k);
    };
    for (size_t k = 0; k < n; ++k) check(k);
    while (!ready.empty()) {
      size_t k = ready.top();
      ready.pop();
      std::vector<int> newly;
      Ready(body[k], bound, true, &newly);
      done[k] = true;
      out.push_back(std::move(body[k]));
      for (int s : newly) {
        auto it = waiting.find(s);
        if (it == waiting.end()) continue;
        // The list is taken off before its entries are checked again. An entry that is still
        // blocked is put back under another variable, as this one is now bound.
        std::vector<size_t> again = std::move(it->second);
        waiting.erase(it);
        for (size_t w : again) check(w);
      }
    }
    {
      bool progress = out.size() == n;
      if (!progress) {
        // A variable that a stuck expression would bind is a consequence,
        // not a cause: report the others.
        std::vector<bool> would_bind(nslots_, false);
        // In `y := x + 1; z := y` both are stuck, the second only because the first never bound y.
        // y and z are marked here, so x alone is reported. Finished entries were moved out of body
        // and must be skipped.
        for (size_t k = 0; k < body.size(); ++k) {
          if (done[k]) continue;
          for (int s : Outputs(body[k])) would_bind[s] = true;
        }
        // Stays false when the stuck expressions wait only on each other, as in `x := y; y := x`.
        // There is no root cause to single out then, so all blockers are reported.
        bool any_cause = false;
        for (size_t k = 0; k < body.size() && !any_cause; ++k) {
          if (done[k]) continue;
          for (int s : Blockers(body[k], bound)) any_cause = any_cause || !would_bind[s];
        }
        std::set<std::pair<int, std::string>> seen;
        for (size_t k = 0; k < body.size(); ++k) {
          if (done[k]) continue;
          std::vector<int> all;
          for (int s : Blockers(body[k], bound))
            if (!any_cause || !would_bind[s]) all.push_back(s);
          if (all.empty() && !any_cause) ExprSlots(body[k], all);
          size_t before = seen.size();
          for (int s : all) {
            if (bound[s]) continue;
            if (seen.insert({body[k].line, names_[s]}).second)
              Err(body[k].line, "rego_unsafe_var_error", "var " + names_[s] + " is unsafe");
          }
          // In the circular case, an expression that added no new name still gets a general
          // message, so it does not go unmentioned.
          if (!any_cause && seen.size() == before) Err(body[k].line, "rego_unsafe_var_error", "expression is unsafe");
        }
        for (size_t k = 0; k < body.size(); ++k)
          if (!done[k]) out.push_back(std::move(body[k]));
      }
    }
    body = std::move(out);
  }

  // Ordering looks at expressions again as variables become bound; a
  // budget keeps a hostile module from making that take forever.
  void Work() const {
    // The count runs over the whole compile and is not reset between clauses, so many modest
    // modules share the same budget as one large one.
    if (++work_ > kMaxWork) throw TooComplex{};
  }

  // Every walk of the tree recurses once per level: a long operator chain
  // is as deep as it is long. Checked against the stack actually used.
  void Deeper(int line) const {
    if (stack_.Exceeded()) throw TooDeep{line};
  }
  static constexpr uint64_t kMaxWork = 50000000;
  // Mutable because the analysis methods are const but still have to count their steps.
  mutable uint64_t work_ = 0;

  Program& prog_;
  std::vector<CompileError>& errs_;
  stackguard::Limit stack_;
  // Null while the query is compiled, which leaves the file name empty in its errors.
  ParsedModule* mod_ = nullptr;
  const DataNode* pkg_node_ = nullptr;
  // The rule that newly found dependencies are recorded for. Null during the query, where nothing
  // is recorded.
  RuleSet* cur_ = nullptr;
  std::map<std::string, std::vector<std::string>> imports_;
  int nslots_ = 0;
  std::vector<std::string> names_;
  std::vector<bool> wild_;
  std::vector<Pending> defaults_;
  struct ClauseRef {
    ParsedModule* mod;
    RuleSet* rs;
    size_t index;
  };
  std::vector<ClauseRef> clauses_;
  // Maps each rule to the rules it reads or calls. The sets keep repeated references from being
  // walked more than once.
  std::map<RuleSet*, std::set<RuleSet*>> deps_;
};

std::string FormatErrors(std::vector<CompileError> errs) {
  // The sort is stable, so errors on the same line stay in the order they were found. Query errors
  // have an empty file name and therefore come first.
  std::stable_sort(errs.begin(), errs.end(), [](const CompileError& a, const CompileError& b) {
    return std::tie(a.file, a.line) < std::tie(b.file, b.line);
  });
  auto one = [](const CompileError& e) {
    if (e.file.empty() && e.line == 0) return e.code + ": " + e.msg;
    std::string loc = e.file.empty() ? std::to_string(e.line) : e.file + ":" + std::to_string(e.line);
    return loc + ": " + e.code + ": " + e.msg;
  };
  if (errs.size() == 1) return "1 error occurred: " + one(errs[0]);
  std::string out = std::to_string(errs.size()) + " errors occurred:";
  for (const auto& e : errs) out += "\n" + one(e);
  return out;
}

}  // namespace

// Each phase runs only if the ones before it found no errors, since later phases rely on a
// consistent tree and resolved names. The modules and query are taken by value because compiling
// moves clauses out and rewrites terms in place. A program is returned only when the error list is
// empty.
Result<std::shared_ptr<const Program>> Compile(std::vector<ParsedModule> modules, Body query,
                                               std::vector<std::string> texts, const Options& opts) {
  auto prog = std::make_shared<Program>();
  prog->options = opts;
  std::vector<CompileError> errs;
  Compiler c(*prog, errs, opts);
  try {
    c.AddModules(modules);
    if (errs.empty()) c.CompileAll(modules);
    if (errs.empty()) c.CheckRecursion();
    if (errs.empty()) {
      // Ordering may move expressions, so each one records its written position first.
      for (size_t k = 0; k < query.size(); ++k) query[k].index = static_cast<int>(k);
      c.CompileQuery(query);
    }
  } catch (const TooComplex&) {
    errs.push_back({"", 0, "rego_compile_error", "policy too complex to compile"});
  } catch (const TooDeep& d) {
    // The compiler still points at the module it was working on when the exception was thrown, so
    // the file name is available here. For the query it is empty.
    errs.push_back({c.CurrentFile(), d.line, "rego_compile_error", "expression nested too deeply to compile"});
  }
  if (!errs.empty()) return Error::New(FormatErrors(std::move(errs)));
  prog->query = std::move(query);
  prog->query_texts = std::move(texts);
  return std::shared_ptr<const Program>(prog);
}

}  // namespace zeltra::rego::internal
