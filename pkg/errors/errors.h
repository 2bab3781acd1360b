// Error values shared by every component.
//
// An Error is a cheap, immutable handle: empty means "no error". Each error
// carries its full message text and the errors it wraps, so callers can test
// for a sentinel anywhere in the chain (Is) or find a typed payload (As)
// while the printed text stays "component: context: cause".
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace zeltra::errors {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity: use it for sentinels
  // (`inline const Error ErrNotFound = Error::New("state: not found");`).
  static Error New(std::string message);

  // An error whose text is `message` and which wraps `causes` (in order).
  static Error WithCauses(std::string message, std::vector<Error> causes);

  // An error that carries a typed payload findable through As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    Error e = cause ? WithCauses(std::move(message), {std::move(cause)}) : New(std::move(message));
    auto node = std::const_pointer_cast<Node>(e.node_);
    node->payload = std::make_shared<T>(std::move(payload));
    node->payload_type = std::type_index(typeid(T));
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text ("" for no error).
  const std::string& Message() const;
  const std::string& what() const { return Message(); }

  // Directly wrapped errors (empty for a leaf).
  const std::vector<Error>& Causes() const;
  // The first wrapped error, or no error.
  Error Unwrap() const;

  // True when `target` (by identity) is this error or any error it wraps.
  bool Is(const Error& target) const;

  // The first payload of type T found in a depth-first walk of the chain.
  template <class T>
  const T* As() const {
    const Node* n = FindPayload(std::type_index(typeid(T)));
    return n ? static_cast<const T*>(n->payload.get()) : nullptr;
  }

  // Identity comparison, as for sentinels.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases long chains without recursing once per link.
    ~Node();
  };
  const Node* FindPayload(std::type_index t) const;
  std::shared_ptr<const Node> node_;
};

// "context: cause". Returns no error when cause is empty.
Error Wrap(const Error& cause, std::string_view context);

// Joins the non-empty errors; the text is one error per line. Returns no
// error when all are empty. Is/As see every joined error.
Error Join(std::vector<Error> errs);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {   // NOLINT
    assert(std::get<1>(v_) && "Result constructed from an empty Error");
  }
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& u) : v_(T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // The error (empty when ok).
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zeltra::errors

namespace zeltra {
using errors::Error;
using errors::Result;
}  // namespace zeltra

// Propagates an error from an expression returning Error or Result<T>.
#define ZELTRA_TRY(expr)                                          \
  do {                                                            \
    auto&& zeltra_try_r_ = (expr);                                \
    if (::zeltra::errors::detail::Failed(zeltra_try_r_))          \
      return ::zeltra::errors::detail::ErrorOf(zeltra_try_r_);    \
  } while (0)

#define ZELTRA_CONCAT_INNER_(a, b) a##b
#define ZELTRA_CONCAT_(a, b) ZELTRA_CONCAT_INNER_(a, b)
// `ZELTRA_ASSIGN_OR_RETURN(auto x, Compute());` or with an existing lvalue.
#define ZELTRA_ASSIGN_OR_RETURN(lhs, expr) \
  ZELTRA_ASSIGN_OR_RETURN_IMPL_(ZELTRA_CONCAT_(zeltra_aor_, __LINE__), lhs, expr)
#define ZELTRA_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()

namespace zeltra::errors::detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const Result<T>& r) {
  return !r.ok();
}
inline Error ErrorOf(const Error& e) { return e; }
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.error();
}
}  // namespace zeltra::errors::detail
