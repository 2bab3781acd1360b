// The local module cache: every package kept once, under its content hash,
// as <root>/<64 hex digits>/content. A blob comes into being only through
// a rename, so readers never see a partial one, and several writers (threads
// or processes) may put into one root at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/byteio/byteio.h"
#include "pkg/errors/errors.h"

namespace zeltra::module::cas {

// "cas: content hash mismatch".
inline const Error ErrHashMismatch = Error::New("cas: content hash mismatch");

// $HOME/.zeltra/modules, or the relative .zeltra/modules when the home
// directory is unknown.
std::string DefaultRoot();

// Fails with "cas: content hash mismatch: got <hash> want <hash>" when the
// content hash of `data` is not `expected`.
Error CheckHash(std::string_view data, std::string_view expected);

class Store {
 public:
  const std::string& Root() const { return root_; }

  // <root>/<digits>/content (which need not exist), or ParseHash's error.
  Result<std::string> Path(std::string_view hash) const;
  // Whether the hash parses and a regular file is at its path.
  bool Has(std::string_view hash) const;

  // Stores the rest of `src` when its content hash is `expected` and
  // returns that hash. An `expected` that ParseHash refuses fails before
  // anything is read. Errors: "cas: temp: ...", "cas: write: ...",
  // "cas: sync: ...", "cas: close: ...", ErrHashMismatch ("...: got %s want
  // %s"), "cas: mkdir: ...", "cas: commit: ...". Nothing is stored and no
  // temporary file is left on any failure; content already present is kept
  // as it is.
  Result<std::string> PutExpected(byteio::Reader& src, std::string_view expected) const;
  Result<std::string> PutExpected(std::string_view data, std::string_view expected) const;

  // Over an existing directory; New makes one that exists.
  explicit Store(std::string root) : root_(std::move(root)) {}

 private:
  std::string root_;
};

// A store at `root` (DefaultRoot when empty), created with its parents
// (mode 0750). Error: "cas: create root: ...".
Result<Store> New(std::string root = "");

}  // namespace zeltra::module::cas
