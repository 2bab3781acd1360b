// Static type checker: resolves identifiers against the declared variables,
// picks the overloads each call can reach (type parameters bound per
// overload, dyn matching anything) and annotates every node with its type.
#include <unordered_map>

#include "pkg/cel/internal.h"

namespace zeltra::cel::internal {

namespace {

// Type parameters in params and result are matched by name and hold for one attempt at one call:
// VisitCall starts with empty bindings for each overload, so A in one overload has no link to A in
// another.
struct Overload {
  std::vector<Type> params;  // the receiver first for receiver calls
  Type result;
};

// A function may be callable in one form alone, so either list can be empty. VisitCall takes one
// list by n.receiver and does not fall back to the other.
struct Decl {
  std::vector<Overload> global;
  std::vector<Overload> member;
};

using Decls = std::unordered_map<std::string, Decl>;

// Built on the first call and shared read-only by later checks; callers may keep pointers into it,
// as VisitCall does.
const Decls& StandardDecls() {
  static const Decls decls = [] {
    Decls d;
    Type A = Type::Param("A"), K = Type::Param("K"), V = Type::Param("V");
    Type b = Type::Bool(), i = Type::Int(), u = Type::Uint(), f = Type::Double(), s = Type::String(),
         y = Type::Bytes(), ts = Type::Timestamp(), du = Type::Duration();
    // g adds a global form and m a receiver form. Repeated calls under one name add overloads
    // rather than replace them.
    auto g = [&](const std::string& n, std::vector<Type> p, Type r) { d[n].global.push_back({std::move(p), r}); };
    auto m = [&](const std::string& n, std::vector<Type> p, Type r) { d[n].member.push_back({std::move(p), r}); };
    // One parameter for both sides makes equality stricter than ordering. For 1 == 1u, A binds to
    // int and uint then fails against it, while 1 < 1u is accepted through the mixed pairs listed
    // below.
    for (const char* op : {"_==_", "_!=_"}) g(op, {A, A}, b);
    for (const char* op : {"_<_", "_<=_", "_>_", "_>=_"}) {
      for (const Type& t : {b, i, u, f, s, y, ts, du}) g(op, {t, t}, b);
      g(op, {i, u}, b);
      g(op, {i, f}, b);
      g(op, {u, i}, b);
      g(op, {u, f}, b);
      g(op, {f, i}, b);
      g(op, {f, u}, b);
    }
    for (const Type& t : {i, u, f, s, y}) g("_+_", {t, t}, t);
    g("_+_", {Type::List(A), Type::List(A)}, Type::List(A));
    g("_+_", {ts, du}, ts);
    g("_+_", {du, ts}, ts);
    g("_+_", {du, du}, du);
    for (const Type& t : {i, u, f}) {
      g("_-_", {t, t}, t);
      g("_*_", {t, t}, t);
      g("_/_", {t, t}, t);
    }
    g("_-_", {ts, ts}, du);
    g("_-_", {ts, du}, ts);
    g("_-_", {du, du}, du);
    g("_%_", {i, i}, i);
    g("_%_", {u, u}, u);
    // Negation has no uint form, so -(1u) is rejected here.
    g("-_", {i}, i);
    g("-_", {f}, f);
    g("_[_]", {Type::List(A), i}, A);
    // K is bound by the map before the index is seen, so {'a': 1}['a'] gives int and {'a': 1}[1]
    // finds no overload.
    g("_[_]", {Type::Map(K, V), K}, V);
    g("@in", {A, Type::List(A)}, b);
    g("@in", {K, Type::Map(K, V)}, b);
    for (const Type& t : {s, y, Type::List(A), Type::Map(K, V)}) {
      g("size", {t}, i);
      m("size", {t}, i);
    }
    for (const char* fn : {"contains", "startsWith", "endsWith"}) m(fn, {s, s}, b);
    g("matches", {s, s}, b);
    m("matches", {s, s}, b);
    for (const Type& t : {i, u, f, s, ts}) g("int", {t}, i);
    for (const Type& t : {i, u, f, s}) g("uint", {t}, u);
    for (const Type& t : {i, u, f, s}) g("double", {t}, f);
    for (const Type& t : {s, i, u, f, b, y, ts, du}) g("string", {t}, s);
    g("bytes", {y}, y);
    g("bytes", {s}, y);
    g("bool", {b}, b);
    g("bool", {s}, b);
    g("timestamp", {s}, ts);
    g("timestamp", {ts}, ts);
    g("timestamp", {i}, ts);
    g("duration", {s}, du);
    g("duration", {du}, du);
    g("type", {A}, Type::TypeOf(A));
    // Accepts any argument and drops its type, which is how an expression opts out of checking:
    // dyn(1) == 'a' passes.
    g("dyn", {A}, Type::Dyn());
    for (const char* fn : {"getFullYear", "getMonth", "getDayOfYear", "getDayOfMonth", "getDate", "getDayOfWeek",
                           "getHours", "getMinutes", "getSeconds", "getMilliseconds"}) {
      m(fn, {ts}, i);
      m(fn, {ts, s}, i);
    }
    // Durations share these four names with timestamps but have no form with a string argument.
    for (const char* fn : {"getHours", "getMinutes", "getSeconds", "getMilliseconds"}) m(fn, {du}, i);
    return d;
  }();
  return decls;
}

// The element type of an empty list or map literal: a type not yet known,
// which takes the shape of whatever it is joined with and is dyn if nothing
// settles it.
const char* const kFree = "_free";
// Carried as a type parameter with a reserved name. Declarations must not use that name for a
// parameter of their own, since Unify would then accept any argument for it without binding it.
Type Free() { return Type::Param(kFree); }
bool IsFree(const Type& t) { return t.kind() == Type::Kind::Param && t.param_name() == kFree; }

using Bindings = std::vector<std::pair<std::string, Type>>;

// Returns null for an unbound name. The pointer goes into the vector, so it is good only until a
// binding is added.
const Type* Bound(const Bindings& b, const std::string& name) {
  for (const auto& [n, t] : b) {
    if (n == name) return &t;
  }
  return nullptr;
}

// Matches an argument type got against a declared type want, recording parameters in b. A failed
// match can leave bindings behind, so b must not be reused for another overload.
bool Unify(const Type& want, const Type& got, Bindings& b) {
  // A free type matches without binding, leaving the parameter open for a later argument. In [] +
  // [1] the first operand leaves A unbound, the second binds it to int, and the result is
  // list(int).
  if (IsFree(got) || IsFree(want)) return true;
  if (want.kind() == Type::Kind::Param) {
    const Type* t = Bound(b, want.param_name());
    if (!t) {
      b.emplace_back(want.param_name(), got);
      return true;
    }
    Type bound = *t;
    // A parameter first bound to dyn narrows when a concrete type follows. For dyn(1) in [2], A is
    // dyn after the left side and becomes int from the list.
    if (bound.kind() == Type::Kind::Dyn && got.kind() != Type::Kind::Dyn) {
      for (auto& [n, x] : b) {
        if (n == want.param_name()) x = got;
      }
      return true;
    }
    // The bound type came from an argument, not from the declaration, so it is compared with fresh
    // bindings to keep its parameters apart from the overload's own.
    Bindings none;
    return Unify(bound, got, none);
  }
  // An Error argument matches so that a problem already reported is not reported again by the node
  // above it. It is tested on the got side because declared types are not errors.
  if (want.kind() == Type::Kind::Dyn || got.kind() == Type::Kind::Dyn || got.kind() == Type::Kind::Error) {
    return true;
  }
  if (want.kind() != got.kind()) return false;
  // Type values are all of one kind at run time; type(int) == type(uint) is
  // a fair question with the answer false.
  if (want.kind() == Type::Kind::TypeOf) return true;
  const auto& wp = want.params();
  const auto& gp = got.params();
  if (wp.size() != gp.size()) return false;
  // Bindings carry over from one position to the next, so for a map a parameter bound by the key
  // type also constrains the value type. Types without parameters skip the loop and match on kind
  // alone.
  for (size_t i = 0; i < wp.size(); ++i) {
    if (!Unify(wp[i], gp[i], b)) return false;
  }
  return true;
}

// Builds an overload's result once its arguments have matched. A parameter that no argument
// settled becomes dyn, so [][0] has type dyn.
Type Substitute(const Type& t, const Bindings& b) {
  switch (t.kind()) {
    case Type::Kind::Param: {
      const Type* x = Bound(b, t.param_name());
      return x ? *x : Type::Dyn();
    }
    case Type::Kind::List:
      return Type::List(Substitute(t.params()[0], b));
    case Type::Kind::Map:
      return Type::Map(Substitute(t.params()[0], b), Substitute(t.params()[1], b));
    case Type::Kind::TypeOf:
      return Type::TypeOf(Substitute(t.params()[0], b));
    default:
      return t;
  }
}

// Finds one type for values that may differ, used for list elements, map entries, the branches of
// a conditional and the results of several matching overloads. It works inward: [[], [1]] joins
// list(_free) with list(int) into list(int), and [1] with ['a'] gives list(dyn). It does not fail;
// unrelated types give dyn.
Type Join(const Type& a, const Type& b) {
  if (a == b) return a;
  if (IsFree(a)) return b;
  if (IsFree(b)) return a;
  if (a.kind() == b.kind() && a.kind() == Type::Kind::List) return Type::List(Join(a.params()[0], b.params()[0]));
  if (a.kind() == b.kind() && a.kind() == Type::Kind::Map) {
    return Type::Map(Join(a.params()[0], b.params()[0]), Join(a.params()[1], b.params()[1]));
  }
  return Type::Dyn();
}

// Replaces the types nothing settled with dyn.
Type Settle(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::Param:
      return Type::Dyn();
    case Type::Kind::List:
      return Type::List(Settle(t.params()[0]));
    case Type::Kind::Map:
      return Type::Map(Settle(t.params()[0]), Settle(t.params()[1]));
    case Type::Kind::TypeOf:
      return Type::TypeOf(Settle(t.params()[0]));
    default:
      return t;
  }
}

// Walks the tree once, children before parents, collecting errors instead of stopping at the
// first. Use a new instance for each tree: errors, scope_ and too_deep_ are not reset between
// walks.
class Checker {
 public:
  Checker(const Source& src, const std::map<std::string, Type, std::less<>>& vars) : src_(src), vars_(vars) {}

  // Takes the owning pointer by reference because name resolution can put a new node in its place.
  // Any reference to the old node is dead after that, so callers must go back through the pointer.
  Type Visit(NodePtr& np) {
    if (stack_.Exceeded()) {
      // One report: the walk is abandoned above this point.
      if (!too_deep_) Error(*np, kTooDeep);
      too_deep_ = true;
      return Type::Error();
    }
    Type t = VisitInner(np);
    // Reads np again after the visit, so the annotation lands on the replacement node if there was
    // one.
    np->type = t;
    return t;
  }

  std::vector<std::string> errors;

 private:
  // Records the message at the node's position and returns the Error type, so a caller can report
  // and give up on the node in one return statement.
  Type Error(const Node& n, std::string msg) {
    errors.push_back(src_.Issue(n.pos, msg));
    return Type::Error();
  }

  static Type ConstType(const Value& v) {
    switch (v.kind()) {
      case Kind::Null:
        return Type::Null();
      case Kind::Bool:
        return Type::Bool();
      case Kind::Int:
        return Type::Int();
      case Kind::Uint:
        return Type::Uint();
      case Kind::Double:
        return Type::Double();
      case Kind::String:
        return Type::String();
      case Kind::Bytes:
        return Type::Bytes();
      case Kind::Type: {
        Value ignored;
        Type t;
        // Only the type is wanted here, since the constant already holds its value. A type name
        // that TypeIdent does not recognise is still typed as a type, with dyn inside.
        if (TypeIdent(v.str(), ignored, t)) return t;
        return Type::TypeOf(Type::Dyn());
      }
      default:
        return Type::Dyn();
    }
  }

  // Replaces a node with a reference to a declared name or a type name.
  bool ResolveName(NodePtr& np, const std::string& name, Type& out) {
    // Declared variables are tried before type names, so a variable called int hides the type of
    // that name.
    auto it = vars_.find(name);
    if (it != vars_.end()) {
      auto id = std::make_unique<Node>();
      id->kind = NodeKind::Ident;
      id->pos = np->pos;
      id->name = name;
      // Destroys the old node, so everything needed from it, such as its position, is copied
      // before this line.
      np = std::move(id);
      out = it->second;
      return true;
    }
    Value v;
    Type t;
    if (TypeIdent(name, v, t)) {
      auto c = std::make_unique<Node>();
      c->kind = NodeKind::Const;
      c->pos = np->pos;
      c->value = v;
      np = std::move(c);
      out = t;
      return true;
    }
    return false;
  }

  Type VisitInner(NodePtr& np) {
    Node& n = *np;
    switch (n.kind) {
      case NodeKind::Const:
        return ConstType(n.value);
      case NodeKind::Ident: {
        Type t;
        // ResolveName can destroy n together with its strings, hence the copy. On failure the node
        // is untouched and n is still good for the error.
        std::string name = n.name;
        if (ResolveName(np, name, t)) return t;
        return Error(n, "undeclared reference to '" + name + "' (in container '')");
      }
      case NodeKind::Local:
        // Relies on the enclosing comprehension having filled this slot before its body is
        // visited.
        return scope_[static_cast<size_t>(n.slot)];
      case NodeKind::Select: {
        // A qualified name is looked up as a whole before the operand is visited, so a declaration
        // under that name wins over field selection. A presence test skips this because its result
        // is bool, not the type of the name.
        if (!n.qual.empty() && !n.test_only) {
          Type t;
          std::string q = n.qual;
          if (ResolveName(np, q, t)) return t;
        }
        Type op = Visit(n.kids[0]);
        Type r;
        switch (op.kind()) {
          case Type::Kind::Map:
            r = op.params()[1];
            break;
          case Type::Kind::Dyn:
          case Type::Kind::Error:
          case Type::Kind::Param:
            r = Type::Dyn();
            break;
          default:
            return Error(n, "type '" + op.Name() + "' does not support field selection");
        }
        // A presence test still goes through the operand check above, so testing a field on an int
        // is an error rather than a bool.
        return n.test_only ? Type::Bool() : r;
      }
      case NodeKind::Call:
        return VisitCall(n);
      case NodeKind::List: {
        if (n.kids.empty()) return Type::List(Free());
        Type elem = Visit(n.kids[0]);
        for (size_t i = 1; i < n.kids.size(); ++i) elem = Join(elem, Visit(n.kids[i]));
        return Type::List(elem);
      }
      case NodeKind::Map: {
        if (n.kids.empty()) return Type::Map(Free(), Free());
        Type k, v;
        // Keys and values alternate in kids, so entry 0 is kids[0] and kids[1]. A bad key type is
        // reported and the loop goes on, so later entries are checked too.
        for (size_t i = 0; i + 1 < n.kids.size(); i += 2) {
          Type kt = Visit(n.kids[i]);
          Type vt = Visit(n.kids[i + 1]);
          switch (kt.kind()) {
            case Type::Kind::Bool:
            case Type::Kind::Int:
            case Type::Kind::Uint:
            case Type::Kind::String:
            case Type::Kind::Dyn:
            case Type::Kind::Error:
            case Type::Kind::Param:
              break;
            default:
              Error(*n.kids[i], "unsupported map key type: " + kt.Name());
          }
          // The first entry sets the types outright; joining it with a default-constructed Type
          // would bring in a type no entry has. After that {1: 'a', 2u: 'b'} joins int and uint
          // into a dyn key.
          k = i == 0 ? kt : Join(k, kt);
          v = i == 0 ? vt : Join(v, vt);
        }
        return Type::Map(k, v);
      }
      case NodeKind::And:
      case NodeKind::Or: {
        // Both sides are visited before either is judged, so errors in both get reported. An Error
        // side then passes upwards without a second message.
        Type a = Visit(n.kids[0]);
        Type b = Visit(n.kids[1]);
        Bindings none;
        if (a.kind() == Type::Kind::Error || b.kind() == Type::Kind::Error) return Type::Error();
        if (!Unify(Type::Bool(), a, none) || !Unify(Type::Bool(), b, none)) {
          return Error(n, std::string("found no matching overload for '") +
                              (n.kind == NodeKind::And ? "_&&_" : "_||_") + "' applied to '(" + a.Name() + ", " +
                              b.Name() + ")'");
        }
        return Type::Bool();
      }
      case NodeKind::Not: {
        Type a = Visit(n.kids[0]);
        Bindings none;
        if (!Unify(Type::Bool(), a, none)) {
          return Error(n, "found no matching overload for '!_' applied to '(" + a.Name() + ")'");
        }
        return Type::Bool();
      }
      case NodeKind::Cond: {
        Type c = Visit(n.kids[0]);
        Type a = Visit(n.kids[1]);
        Type b = Visit(n.kids[2]);
        Bindings none;
        if (!Unify(Type::Bool(), c, none)) {
          return Error(n, "found no matching overload for '_?_:_' applied to '(" + c.Name() + ", " + a.Name() +
                              ", " + b.Name() + ")'");
        }
        // Differing branches are allowed: true ? 1 : 'a' has type dyn.
        return Join(a, b);
      }
      case NodeKind::Comprehension:
        return VisitComprehension(n);
    }
    return Type::Dyn();
  }

  Type VisitComprehension(Node& n) {
    // The range is visited before the variables are put in scope_, so a comprehension nested in
    // the range cannot overwrite them, whichever slots it uses.
    Type range = Visit(n.kids[0]);
    Type var, var2;
    switch (range.kind()) {
      case Type::Kind::List:
        // Over a list, the first of two variables is the index and the second the element. With
        // one variable it is the element itself. Over a map the first is the key in both forms.
        var = TwoVar(n.macro) ? Type::Int() : range.params()[0];
        var2 = range.params()[0];
        break;
      case Type::Kind::Map:
        var = range.params()[0];
        var2 = range.params()[1];
        break;
      case Type::Kind::Dyn:
      case Type::Kind::Error:
      case Type::Kind::Param:
        var = Type::Dyn();
        var2 = Type::Dyn();
        break;
      default:
        return Error(*n.kids[0], "expression of type '" + range.Name() +
                                     "' cannot be range of a comprehension (must be list, map, or dynamic)");
    }
    auto slot = static_cast<size_t>(n.slot);
    // Two slots are reserved and filled even for a single variable. scope_ grows but does not
    // shrink, and a later comprehension may overwrite a slot.
    if (scope_.size() < slot + 2) scope_.resize(slot + 2);
    scope_[slot] = var;
    scope_[slot + 1] = var2;
    // Stays empty across uses, since the wanted type is plain bool and there is no parameter to
    // bind.
    Bindings none;
    // Reports a predicate that cannot be bool but lets the comprehension keep its result type, so
    // the nodes above are still checked. A dyn predicate is accepted.
    auto need_bool = [&](NodePtr& k) {
      Type t = Visit(k);
      if (!Unify(Type::Bool(), t, none)) Error(*k, "expected type 'bool' but found '" + t.Name() + "'");
    };
    switch (n.macro) {
      case Macro::All:
      case Macro::Exists:
      case Macro::ExistsOne:
      case Macro::All2:
      case Macro::Exists2:
      case Macro::ExistsOne2:
        need_bool(n.kids[1]);
        return Type::Bool();
      case Macro::Map:
      case Macro::TransformList:
        return Type::List(Visit(n.kids[1]));
      case Macro::MapFilter:
      case Macro::TransformListFilter:
        need_bool(n.kids[1]);
        return Type::List(Visit(n.kids[2]));
      case Macro::Filter:
        need_bool(n.kids[1]);
        // Filter keeps the items it iterates over, so filtering a map with string keys gives
        // list(string), not a map.
        return Type::List(var);
      case Macro::TransformMap:
        // The key type is that of the first variable, so transforming a list gives a map with int
        // keys.
        return Type::Map(var, Visit(n.kids[1]));
      case Macro::TransformMapFilter:
        need_bool(n.kids[1]);
        return Type::Map(var, Visit(n.kids[2]));
      case Macro::None:
        break;
    }
    return Type::Dyn();
  }

  // Tries the overloads with matching argument count and joins the results of those that fit,
  // since dyn arguments can fit several. For a timestamp minus a dyn, one overload gives duration
  // and another timestamp, so the call is dyn. size of a dyn fits four overloads that agree on
  // int.
  Type VisitCall(Node& n) {
    std::vector<Type> args;
    args.reserve(n.kids.size());
    bool cascade = false;
    for (auto& k : n.kids) {
      args.push_back(Visit(k));
      if (args.back().kind() == Type::Kind::Error) cascade = true;
    }
    // Stops after all arguments are visited, so each one's errors are kept while the call adds
    // none of its own.
    if (cascade) return Type::Error();
    const Decls& decls = StandardDecls();
    auto it = decls.find(n.name);
    const std::vector<Overload>* ovs = nullptr;
    if (it != decls.end()) ovs = n.receiver ? &it->second.member : &it->second.global;
    if (!ovs || ovs->empty()) {
      // An unknown name is reported as undeclared. A known name used in the wrong form, such as
      // contains called as a global function, falls through to the overload message below.
      if (it == decls.end()) return Error(n, "undeclared reference to '" + n.name + "' (in container '')");
    }
    bool found = false;
    Type result;
    if (ovs) {
      for (const auto& ov : *ovs) {
        if (ov.params.size() != args.size()) continue;
        Bindings b;
        bool ok = true;
        for (size_t i = 0; i < args.size() && ok; ++i) ok = Unify(ov.params[i], args[i], b);
        if (!ok) continue;
        Type r = Substitute(ov.result, b);
        result = found ? Join(result, r) : r;
        found = true;
      }
    }
    if (!found) {
      std::string sig;
      size_t start = 0;
      // The receiver is printed before the parentheses: 'a'.contains(1) is shown as string.(int).
      if (n.receiver && !args.empty()) {
        sig = args[0].Name() + ".";
        start = 1;
      }
      sig += "(";
      for (size_t i = start; i < args.size(); ++i) {
        if (i > start) sig += ", ";
        sig += args[i].Name();
      }
      sig += ")";
      return Error(n, "found no matching overload for '" + n.name + "' applied to '" + sig + "'");
    }
    return result;
  }

  // Held by reference, like vars_, so both must outlive the checker.
  const Source& src_;
  const std::map<std::string, Type, std::less<>>& vars_;
  std::vector<Type> scope_;
  stackguard::Limit stack_;
  bool too_deep_ = false;
};

}  // namespace

// Annotates the tree in place and may replace root itself. Errors come back in the order the walk
// met them, and an empty vector means the expression checked.
std::vector<std::string> Check(const Source& src, NodePtr& root,
                               const std::map<std::string, Type, std::less<>>& vars) {
  Checker c(src, vars);
  c.Visit(root);
  // Settles the root's annotation alone, so an expression that is just [] reports list(dyn). Nodes
  // below the root can still carry the free type.
  root->type = Settle(root->type);
  // errors is a member of a local, which a plain return would copy, so the move is written out.
  return std::move(c.errors);
}

}  // namespace zeltra::cel::internal
