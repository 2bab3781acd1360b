/*
 * Resolves a root manifest by repeating passes until nothing changes. Record turns a manifest's
 * dependencies into constraints and edges, Select picks a version for each constrained name, and
 * each new choice has its own manifest recorded in turn. The working State belongs to one call and
 * is moved into the Resolution at the end. Only then does FindCycle walk the edges, and only
 * LockFile checks that the hashes are well formed.
 */
#include "pkg/module/resolver/resolver.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "pkg/module/cas/hash.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::module::resolver {

namespace {

// What one resolution has learnt so far; discarded at its end.
struct State {
  std::map<std::string, std::vector<std::shared_ptr<const semver::Constraint>>> constraints;
  // Runs parallel to `constraints`, entry for entry, and keeps the original texts for the error
  // message.
  std::map<std::string, std::vector<std::string>> texts;
  std::map<std::string, Selected> selected;
  std::map<std::string, std::vector<std::string>> edges;
};

// Records the dependencies of `parent`. Constraints are only ever added:
// those of a version that was later replaced stay in force.
Error Record(State& st, const std::string& parent, const std::map<std::string, std::string>& deps) {
  for (const auto& [name, text] : deps) {
    auto c = semver::NewConstraint(text);
    if (!c.ok()) return Errorf("%w: %q on %q: %v", ErrInvalidConstraint, text, name, c.error());
    st.constraints[name].push_back(*c);
    st.texts[name].push_back(text);
    // An entry appears only once a parent has a dependency. The sorted insert drops repeats, which
    // arise when a replaced module's new version is recorded under the same name, so its edges are
    // the union over the versions chosen.
    auto& e = st.edges[parent];
    auto at = std::lower_bound(e.begin(), e.end(), name);
    if (at == e.end() || *at != name) e.insert(at, name);
  }
  return {};
}

// The lowest listed version satisfying every recorded constraint.
Result<Selected> Select(const context::Context& ctx, Source& source, const State& st, const std::string& name,
                        bool allow_prerelease) {
  auto listed = source.ListVersions(ctx, name);
  if (!listed.ok()) return Errorf("%w: %s: %v", ErrUnknownModule, name, listed.error());
  // A version listed twice counts with the hash listed last.
  std::map<std::string, std::string> hash_of;
  std::vector<semver::Version> versions;
  versions.reserve(listed->size());
  for (const ModuleVersion& mv : *listed) {
    hash_of[mv.Version.String()] = mv.Hash;
    versions.push_back(mv.Version);
  }
  semver::Sort(versions);
  // Both at() calls rely on `name` coming from the keys of `constraints`; Record fills the two
  // maps together.
  const auto& constraints = st.constraints.at(name);
  for (const semver::Version& v : versions) {
    // Skipped before any constraint is asked, so even a constraint that names a prerelease cannot
    // bring one in.
    if (!allow_prerelease && !v.Prerelease().empty()) continue;
    bool all = std::all_of(constraints.begin(), constraints.end(), [&](const auto& c) { return c->Check(v); });
    if (all) return Selected{v, hash_of[v.String()]};
  }
  return Errorf("%w: %s (constraints: %v)", ErrNoSatisfyingVersion, name, st.texts.at(name));
}

// The first cycle of a depth-first walk from the root, then from every
// module with dependencies in name order; empty when there is none.
std::vector<std::string> FindCycle(const std::string& root,
                                   const std::map<std::string, std::vector<std::string>>& edges) {
  enum Mark { kUnvisited, kInProgress, kDone };
  std::map<std::string, Mark> mark;
  std::vector<std::string> path;
  std::vector<std::string> cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& n) {
    mark[n] = kInProgress;
    path.push_back(n);
    auto it = edges.find(n);
    if (it != edges.end()) {
      for (const std::string& d : it->second) {
        Mark m = mark.count(d) ? mark[d] : kUnvisited;
        if (m == kUnvisited) {
          if (visit(d)) return true;
        } else if (m == kInProgress) {
          // A module in progress is on the path, so the search finds it. With path [app a b] and b
          // needing a, the cycle is [a b a]: the lead-in is cut and the start repeated.
          auto from = std::find(path.begin(), path.end(), d);
          cycle.assign(from, path.end());
          cycle.push_back(d);
          return true;
        }
      }
    }
    path.pop_back();
    mark[n] = kDone;
    return false;
  };
  if (visit(root)) return cycle;
  for (const auto& [name, deps] : edges) {
    if (mark.count(name)) continue;
    if (visit(name)) return cycle;
  }
  return {};
}

}  // namespace

Result<manifest::LockFile> Resolution::LockFile() const {
  manifest::LockFile l;
  l.SchemaVersion = manifest::kLockSchemaVersion;
  for (const auto& [name, sel] : selected_) {
    // %w keeps the hash error reachable through Is, unlike the %v used for source errors.
    if (auto h = cas::ParseHash(sel.Hash); !h.ok()) return Errorf("resolver: %s hash: %w", name, h.error());
    l.Modules[name] = manifest::LockedModule{sel.Version.String(), sel.Hash};
  }
  return l;
}

Result<Resolution> Resolver::Resolve(const context::Context& ctx, const manifest::Manifest* root) const {
  if (!root) return Error::New("resolver: nil root manifest");
  State st;
  ZELTRA_TRY(Record(st, root->Name, root->Dependencies));

  // Constraints only accumulate, so while the listings stay the same a choice can only move up,
  // never back. The loop ends after a full pass that replaces no choice.
  for (bool changed = true; changed;) {
    changed = false;
    // A snapshot, since Record adds names during the pass; those wait for the next one. A
    // constraint added to a name later in this snapshot already counts in this pass.
    std::vector<std::string> names;
    for (const auto& [name, cs] : st.constraints) names.push_back(name);
    for (const std::string& name : names) {
      ZELTRA_ASSIGN_OR_RETURN(Selected chosen, Select(ctx, *source_, st, name, allow_prerelease));
      auto cur = st.selected.find(name);
      // An unchanged version is not recorded again, which also keeps modules that need each other
      // from looping forever.
      if (cur != st.selected.end() && cur->second.Version.Equal(chosen.Version)) continue;
      st.selected[name] = chosen;
      auto m = source_->GetManifest(ctx, name, chosen.Version);
      if (!m.ok()) {
        return Errorf("%w: %s@%s: %v", ErrUnknownModule, name, chosen.Version.String(), m.error());
      }
      ZELTRA_TRY(Record(st, name, m->Dependencies));
      changed = true;
    }
  }

  Resolution res;
  res.root_ = root->Name;
  res.selected_ = std::move(st.selected);
  res.edges_ = std::move(st.edges);
  // Reads the maps from `res`, as those in `st` have been moved away. An unsatisfiable constraint
  // is therefore reported before a cycle.
  if (auto cycle = FindCycle(res.root_, res.edges_); !cycle.empty()) {
    return Errorf("%w: %v", ErrDependencyCycle, cycle);
  }
  return res;
}

}  // namespace zeltra::module::resolver
