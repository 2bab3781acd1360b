/*
 * Turns an entry's name into path elements, judges a symbolic link by counting directory depth,
 * and finds duplicates by the rejoined elements. Admit runs these checks in that order and stops
 * at the first refusal. Name and Link change nothing; Admit alone updates the remembered paths and
 * the count, so its answers can depend on earlier calls.
 */
#include "pkg/extractpolicy/extractpolicy.h"

#include <algorithm>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::extractpolicy {

namespace {

Error Refuse(Refusal r, std::string message) { return Error::WithPayload(std::move(message), std::move(r)); }

Error Refuse(Reason reason, std::string_view name, std::string_view why) {
  return Refuse(Refusal{reason, std::string(name), "", 0}, textfmt::Sprintf("%q: %s", name, why));
}

// The text with "\" made "/" when the options say so.
std::string Separated(std::string_view text, const Options& o) {
  std::string s(text);
  if (o.backslash_separates) std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Error LinkLeaves(std::string_view name, std::string_view target) {
  return Refuse(Refusal{Reason::LinkLeaves, std::string(name), std::string(target), 0},
                textfmt::Sprintf("%q: link to %q leaves the destination", name, target));
}

}  // namespace

Result<std::vector<std::string>> Policy::Name(std::string_view name) const {
  // Trimming and separators come before the test for "/", so a name such as "\x" is absolute when
  // "\" separates.
  std::string n = Separated(options_.trim_space ? strutil::TrimSpace(name) : name, options_);
  if (n.starts_with('/') && options_.absolute == Options::Absolute::Refuse) {
    return Refuse(Reason::Absolute, name, "absolute name");
  }
  std::vector<std::string> elements;
  for (std::string_view part : strutil::Split(n, "/")) {
    // Whole elements are compared: "..x" passes, but "a/../b" is refused though it would stay
    // inside.
    if (part == "..") return Refuse(Reason::DotDot, name, "name has a \"..\" element");
    if (part.empty() || part == ".") continue;
    elements.emplace_back(part);
  }
  return elements;
}

Result<bool> Policy::Link(std::string_view name, Kind kind, std::string_view target) const {
  switch (options_.links) {
    case Options::Links::Refuse:
      return Refuse(Reason::Link, name, kind == Kind::HardLink ? "hard link" : "symbolic link");
    case Options::Links::Skip: return false;
    case Options::Links::Inside: break;
  }
  if (kind == Kind::HardLink) {
    if (!Name(target).ok()) return LinkLeaves(name, target);
    return true;
  }
  ZELTRA_ASSIGN_OR_RETURN(std::vector<std::string> elements, Name(name));
  std::string t = Separated(target, options_);
  // Refused even when absolute names are taken below the destination, because following the link
  // would start at the root.
  if (t.starts_with('/')) return LinkLeaves(name, target);
  // How deep below the destination the path is as the target is followed
  // from the link's own directory.
  size_t depth = elements.empty() ? 0 : elements.size() - 1;
  // For a link "a/far" the depth starts at 1: a first ".." brings it to 0 and a second one leaves.
  for (std::string_view part : strutil::Split(t, "/")) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return LinkLeaves(name, target);
    }
  }
  return true;
}

Result<Admitted> Policy::Admit(std::string_view name, Kind kind, std::string_view target) {
  Admitted a;
  ZELTRA_ASSIGN_OR_RETURN(a.elements, Name(name));
  if (kind == Kind::SymbolicLink || kind == Kind::HardLink) {
    ZELTRA_ASSIGN_OR_RETURN(bool make, Link(name, kind, target));
    a.skip = !make;
  }
  if (kind == Kind::Special) a.skip = true;
  if (options_.duplicates == Options::Duplicates::Refuse) {
    // The key for "./a//b/" is "a/b". try_emplace keeps the first entry, and skipped entries are
    // recorded too.
    auto [it, fresh] = seen_.try_emplace(strutil::Join(a.elements, "/"), std::string(name), admitted_);
    if (!fresh) {
      const auto& [first, index] = it->second;
      return Refuse(Refusal{Reason::Duplicate, std::string(name), first, index},
                    textfmt::Sprintf("%q: same path as %q", name, first));
    }
  }
  // Refused entries are not counted, so positions run over admitted ones only.
  ++admitted_;
  return a;
}

}  // namespace zeltra::extractpolicy
