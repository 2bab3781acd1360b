/*
 * Turns the requisite lists of a state file into an execution order, or into an error naming a
 * cycle. Declarations become graph nodes by ID, and each requisite that matches a known ID becomes
 * an edge from the declaration that goes first to the one that goes after. The graph is searched
 * for a cycle before sorting, so only an acyclic one reaches the queue-based topological sort.
 * Graph holds pointers into the file's declaration vector, which must therefore stay unchanged
 * while a call runs.
 */
#include "internal/statemgmt/resolve.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "internal/statemgmt/module.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt {

std::string CycleError::Text() const {
  std::string s = "statemgmt: resolve: cycle: ";
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) s += " → ";
    s += path[i];
  }
  return s;
}

RequisiteList ParseRequisiteList(const value::Value* v) {
  RequisiteList out;
  // An absent value and a null one both mean no requisites, so neither is recorded as a problem.
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_list()) {
    out.problems.push_back(textfmt::Sprintf("expected a list of single-key maps, got %s", textfmt::TypeName(*v)));
    return out;
  }
  const auto& list = v->as_list();
  // The number in a problem text is the zero-based position in the given list, with malformed
  // entries counted too.
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!entry.is_map()) {
      out.problems.push_back(
          textfmt::Sprintf("entry %d: expected a single-key map, got %s", i, textfmt::TypeName(entry)));
      continue;
    }
    const auto& m = entry.as_map();
    if (m.size() != 1) {
      out.problems.push_back(textfmt::Sprintf("entry %d: expected exactly one key, got %d", i, m.size()));
      continue;
    }
    const auto& [key, val] = *m.begin();
    if (!val.is_string()) {
      out.problems.push_back(textfmt::Sprintf("entry %d: value for key %q must be a string, got %s", i, key,
                                              textfmt::TypeName(val)));
      continue;
    }
    if (key.empty() || val.as_string().empty()) {
      out.problems.push_back(textfmt::Sprintf("entry %d: module and name must be non-empty", i));
      continue;
    }
    // The map {package: nginx} becomes "package:nginx", which must equal a declaration's id
    // exactly for Build to find it.
    out.references.push_back(key + ":" + val.as_string());
  }
  return out;
}

namespace {

// The graph over distinct IDs; node numbers follow the first appearance of
// each ID in the file, so sorting by node number is sorting by position.
struct Graph {
  std::vector<const DeclarationPtr*> first;  // node -> its first declaration
  std::vector<std::vector<int>> succ;
  std::vector<int> node_of;  // declaration position -> node (-1 for null)
};

Graph Build(const StateFile& file) {
  Graph g;
  std::unordered_map<std::string, int> index;
  const auto& decls = file.declarations;
  g.node_of.assign(decls.size(), -1);
  for (size_t i = 0; i < decls.size(); ++i) {
    if (!decls[i]) continue;
    // emplace leaves an existing entry alone, so a repeated ID keeps the node of its first
    // appearance: IDs a, b, a give node_of 0, 1, 0 and two entries in first.
    auto [it, added] = index.emplace(decls[i]->id, static_cast<int>(g.first.size()));
    if (added) g.first.push_back(&decls[i]);
    g.node_of[i] = it->second;
  }
  g.succ.resize(g.first.size());
  // Edges need a second pass because a requisite may name an ID that appears later in the file.
  for (size_t i = 0; i < decls.size(); ++i) {
    if (!decls[i]) continue;
    const int self = g.node_of[i];
    for (auto key : kRequisiteKeys) {
      auto p = decls[i]->params.find(key);
      if (p == decls[i]->params.end()) continue;
      // The suffix flips the edge: a with require b gives b → a, while a with require_in b gives a
      // → b.
      const bool reverse = key.size() > 3 && key.substr(key.size() - 3) == "_in";
      for (const auto& ref : ParseRequisiteList(&p->second).references) {
        auto t = index.find(ref);
        if (t == index.end()) continue;
        if (reverse) {
          g.succ[self].push_back(t->second);
        } else {
          g.succ[t->second].push_back(self);
        }
      }
    }
  }
  // Edges arrive in the order requisites are read, so a require_in naming nodes 2 and 1 leaves {2,
  // 1}, sorted here to {1, 2}. Repeated edges stay in the list.
  for (auto& s : g.succ) std::stable_sort(s.begin(), s.end());
  return g;
}

enum Mark : uint8_t { Unvisited, InProgress, Finished };

// The first cycle met by a depth-first search from the roots in file order.
std::vector<std::string> FindCycle(const Graph& g) {
  const size_t n = g.first.size();
  std::vector<Mark> mark(n, Unvisited);
  std::vector<int> stack_pos(n, -1);
  struct Frame {
    int node;
    size_t next;
  };
  std::vector<Frame> stack;
  for (size_t root = 0; root < n; ++root) {
    if (mark[root] != Unvisited) continue;
    mark[root] = InProgress;
    stack_pos[root] = 0;
    stack.push_back({static_cast<int>(root), 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& succ = g.succ[top.node];
      if (top.next < succ.size()) {
        // The successor index advances before the push below, which may reallocate the stack and
        // leave top dangling; top is not used after that push.
        int s = succ[top.next++];
        if (mark[s] == Unvisited) {
          mark[s] = InProgress;
          stack_pos[s] = static_cast<int>(stack.size());
          stack.push_back({s, 0});
        } else if (mark[s] == InProgress) {
          std::vector<std::string> path;
          // The stack from s upwards is the cycle, and anything below it is only the way in: with
          // t, x, y stacked and y leading back to x, stack_pos is 1 and the path is x, y, x.
          for (size_t i = static_cast<size_t>(stack_pos[s]); i < stack.size(); ++i) {
            path.push_back((*g.first[stack[i].node])->id);
          }
          path.push_back((*g.first[s])->id);
          return path;
        }
      } else {
        mark[top.node] = Finished;
        stack_pos[top.node] = -1;
        stack.pop_back();
      }
    }
  }
  return {};
}

}  // namespace

Result<std::vector<DeclarationPtr>> Resolver::Resolve(const StateFile* file) const {
  std::vector<DeclarationPtr> order;
  if (file == nullptr || file->declarations.empty()) return order;
  Graph g = Build(*file);
  if (auto path = FindCycle(g); !path.empty()) {
    CycleError ce{std::move(path)};
    // The text is taken first because ce is moved into the error on the next line.
    std::string text = ce.Text();
    return Error::WithPayload(std::move(text), std::move(ce));
  }
  std::vector<long> indegree(g.first.size(), 0);
  for (const auto& s : g.succ) {
    // A repeated edge counts twice here and is decremented twice below, so the two stay in
    // balance.
    for (int t : s) ++indegree[t];
  }
  std::deque<const DeclarationPtr*> queue;
  const auto& decls = file->declarations;
  for (size_t i = 0; i < decls.size(); ++i) {
    // The null test must come first, since a null declaration has node -1.
    if (decls[i] && indegree[g.node_of[i]] == 0) queue.push_back(&decls[i]);
  }
  // Node of a queued declaration: every queued pointer is either a
  // declaration at its own position or the first of its ID.
  auto node_of = [&](const DeclarationPtr* d) { return g.node_of[static_cast<size_t>(d - decls.data())]; };
  order.reserve(decls.size());
  while (!queue.empty()) {
    const DeclarationPtr* d = queue.front();
    queue.pop_front();
    order.push_back(*d);
    for (int s : g.succ[node_of(d)]) {
      if (--indegree[s] == 0) queue.push_back(g.first[s]);
    }
  }
  return order;
}

}  // namespace zeltra::statemgmt
