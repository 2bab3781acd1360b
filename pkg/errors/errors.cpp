/*
 * Builds and walks trees of shared error nodes. A handle with no node means no error, and wrapping
 * makes a new node that points at its causes, so one cause can sit under several errors. The
 * searches and the destructor keep their own stack instead of recursing, so a very long chain does
 * not exhaust the call stack.
 */
#include "pkg/errors/errors.h"

namespace zeltra::errors {

namespace {
// Message and Causes return references, so an empty handle needs objects that outlive the call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error::Node::~Node() {
  std::vector<std::shared_ptr<const Node>> pending;
  for (auto& c : causes) pending.push_back(std::move(c.node_));
  causes.clear();
  while (!pending.empty()) {
    // Moved out, not copied: a second reference left in pending would keep the count below from
    // being 1.
    std::shared_ptr<const Node> n = std::move(pending.back());
    pending.pop_back();
    // Only the last owner may take the children; the node then dies with no
    // children left, so its own destructor does not recurse.
    if (n && n.use_count() == 1) {
      auto* mut = const_cast<Node*>(n.get());
      for (auto& c : mut->causes) pending.push_back(std::move(c.node_));
      mut->causes.clear();
    }
  }
}

Error Error::New(std::string message) {
  Error e;
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  e.node_ = std::move(n);
  return e;
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error e;
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Empty causes are dropped here, so the walks in Is and FindPayload can use a cause's node
  // without a null check.
  for (auto& c : causes) {
    if (c) n->causes.push_back(std::move(c));
  }
  e.node_ = std::move(n);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (!node_ || node_->causes.empty()) return {};
  return node_->causes.front();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  // Iterative walk: chains built from untrusted input can be long.
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n == target.node_.get()) return true;
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      stack.push_back(it->node_.get());
    }
  }
  return false;
}

const Error::Node* Error::FindPayload(std::type_index t) const {
  std::vector<const Node*> stack;
  if (node_) stack.push_back(node_.get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->payload && n->payload_type == t) return n;
    // Pushed in reverse so that the first cause is popped first, which gives the depth-first
    // order.
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) {
      stack.push_back(it->node_.get());
    }
  }
  return nullptr;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return {};
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error::WithCauses(std::move(msg), {cause});
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> set;
  for (auto& e : errs) {
    if (e) set.push_back(std::move(e));
  }
  if (set.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) msg.push_back('\n');
    msg.append(set[i].Message());
  }
  return Error::WithCauses(std::move(msg), std::move(set));
}

}  // namespace zeltra::errors
