/*
 * Loads a shared library at run time by trying candidate names in order and keeping the first that
 * opens. Open has to succeed before Find can look up symbols through handle_.
 */
#include "pkg/dynlib/dynlib.h"

#include <dlfcn.h>

namespace zeltra::dynlib {

Library::Library(std::vector<std::string> names) : names_(std::move(names)) {}

Error Library::Open() {
  // One attempt per object: a failure is kept in open_err_ and returned by later calls without
  // trying again.
  std::call_once(once_, [this] {
    if (names_.empty()) {
      open_err_ = Error::New("dynlib: no library name given");
      return;
    }
    std::string reason, tried;
    for (const std::string& n : names_) {
      // Local: the library's symbols are reached through Bind only, and
      // never stand in for another library's.
      void* h = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h) {
        handle_ = h;
        name_ = n;
        return;
      }
      const char* why = ::dlerror();
      reason = why ? why : "unknown reason";
      // Overwritten on each failure, so the message names only the last candidate.
      tried = n;
    }
    open_err_ = Error::New("dynlib: cannot load " + tried + ": " + reason);
  });
  return open_err_;
}

Error Library::Find(const char* symbol, void*& out) const {
  if (!handle_) return Error::New("dynlib: " + std::string(symbol) + ": the library is not open");
  ::dlerror();
  out = ::dlsym(handle_, symbol);
  if (!out) return Error::New("dynlib: " + name_ + ": no symbol " + symbol);
  return {};
}

}  // namespace zeltra::dynlib
