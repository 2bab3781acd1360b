// Lexical path handling for slash-separated host paths.
//
// Everything here works on the text alone (no symlinks are followed, the
// file system is not consulted), with the familiar rules: Clean collapses
// repeated slashes, "." elements and "dir/.." pairs, removes trailing
// slashes, keeps leading ".." of a relative path, drops ".." at the root,
// and gives "." for an empty result.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::pathutil {

std::string Clean(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; "" when every
// part is empty. A later absolute part does not restart the path:
// Join("a", "/b") is "a/b".
std::string Join(const std::vector<std::string_view>& parts);
inline std::string Join(std::initializer_list<std::string_view> parts) {
  return Join(std::vector<std::string_view>(parts));
}

// Last element, trailing slashes removed: "" → ".", "/" → "/".
std::string Base(std::string_view path);
// Everything but the last element, cleaned: "a" → ".", "/a" → "/".
std::string Dir(std::string_view path);
// Extension of the last element from its final '.', or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);

// The cleaned absolute form, relative paths taken against the current
// working directory.
Result<std::string> Abs(std::string_view path);

// A relative path that Join(base, result) turns into target (both cleaned
// first). Fails with "Rel: can't make T relative to B" when one is absolute
// and the other not, or when base has ".." elements left over.
Result<std::string> Rel(std::string_view base, std::string_view target);

// root joined with a path that came from outside (an archive entry, a
// request, a manifest). ".." is resolved lexically; a result outside root
// fails with "pathutil: path %q escapes %q". An absolute `untrusted` is
// taken relative to root, as Join does.
Result<std::string> JoinWithin(std::string_view root, std::string_view untrusted);

// Whether `path` is root itself or lies below it, lexically (both cleaned;
// both must be absolute or both relative).
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace zeltra::pathutil
