/*
 * Treats paths as plain text; Abs alone asks the system for something, the working directory.
 * Join, Dir, Abs and Rel pass their text through Clean, so Rel can compare element by element
 * without meeting doubled slashes or an inner "..". JoinWithin joins first and has IsWithin judge
 * the result through Rel, so the path checked is the path returned.
 */
#include "pkg/pathutil/pathutil.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::pathutil {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of the output that ".." may not back up over.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The test above may read path[r + 1], since a '.' at the very end was taken by the branch
      // before it.
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // With "abc/def" w stops at the slash, 3, leaving "abc"; with "../a" it stops at dotdot,
        // 2, leaving "..".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Raising the floor keeps the next ".." from removing this one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  // Clean would turn an empty text into ".".
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  // The slash is kept so that "/a" leaves "/" and not an empty text, which Clean would make ".".
  // After a trailing slash the last element is empty: "/a/b/" gives "/a/b".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return Clean(dir);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(256, '\0');
  for (;;) {
    if (getcwd(cwd.data(), cwd.size()) != nullptr) break;
    if (errno != ERANGE) return Error::New(std::string("pathutil: getwd: ") + std::strerror(errno));
    // ERANGE means the buffer was too small for the directory's name.
    cwd.resize(cwd.size() * 2);
  }
  // Drops the zero padding, which would otherwise stand between the directory and `path`.
  cwd.resize(std::strlen(cwd.c_str()));
  return Join({cwd, path});
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  auto fail = [&] {
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return fail();
  // Find the first differing elements.
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Ends because equal paths have already returned: at the latest, one side runs out and its empty
  // element differs from the other's. "/ab/cd" and "/ab/cde" stop with b0 and t0 at 4, whole
  // elements being compared.
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // The text doesn't tell which directory ".." climbed out of, so there is no way back down. Clean
  // leaves ".." only at the front, so looking at the first leftover element is enough.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Elements of base are left: go up past each before going down.
    std::string out = "..";
    // The first element is counted already and each slash adds one: "a/b" to "c/d" gives
    // "../../c/d".
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsWithin(std::string_view root, std::string_view path) {
  auto rel = Rel(root, path);
  if (!rel.ok()) return false;
  const std::string& r = *rel;
  // Only a whole ".." element leads outside; a name such as "..x" does not.
  return r != ".." && r.rfind("../", 0) != 0 && !IsAbs(r);
}

Result<std::string> JoinWithin(std::string_view root, std::string_view untrusted) {
  std::string joined = Join({root, untrusted});
  if (joined.empty()) joined = ".";
  if (!IsWithin(root, joined)) {
    return Error::New(textfmt::Sprintf("pathutil: path %q escapes %q", untrusted, root));
  }
  return joined;
}

}  // namespace zeltra::pathutil
