// Shared libraries opened on first use.
//
// A program linked against a library loads it, and every library that one
// needs, at each start, whether or not the run calls it: a few milliseconds
// for a library such as libcurl, which brings some thirty others. A
// component whose library most runs never call opens it here instead, when
// it is first needed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::dynlib {

class Library {
 public:
  // `names`: the file names to try in order (sonames such as
  // "libcurl.so.4", looked up the way the dynamic loader looks up a
  // program's libraries).
  explicit Library(std::vector<std::string> names);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Never closed: code and data of the library may be in use until the
  // process ends.
  ~Library() = default;

  // Opens the library on the first call; later calls give the first call's
  // outcome. Safe to call from several threads. Errors: "dynlib: cannot
  // load <name>: <loader's reason>" (for the last name tried).
  Error Open();

  // Sets `fn` to the library's function `symbol`. Call after Open
  // succeeded. Errors: "dynlib: <name>: no symbol <symbol>".
  template <class F>
  Error Bind(const char* symbol, F*& fn) const {
    void* p = nullptr;
    if (Error e = Find(symbol, p)) return e;
    fn = reinterpret_cast<F*>(p);
    return {};
  }

  // The name that was opened ("" before Open succeeded).
  const std::string& Name() const { return name_; }

 private:
  Error Find(const char* symbol, void*& out) const;

  std::vector<std::string> names_;
  std::once_flag once_;
  Error open_err_;
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace zeltra::dynlib
