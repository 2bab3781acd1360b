/*
 * Turns version text into shared, read-only data and decides which versions a constraint accepts.
 * One splitter cuts text into numbers, prerelease and metadata without judging the numbers, so
 * constraint patterns can carry wildcards through the same cut that plain versions use. A
 * constraint becomes a list of groups, each a list of comparisons with an operator and a bound,
 * and the bound is built by the version parser, so both follow the same rules. A version passes
 * when every comparison of at least one group holds; prerelease versions also need a group that
 * names a prerelease.
 */
#include "pkg/semver/semver.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::semver {

const Error ErrInvalidSemVer = Error::New("invalid semantic version");
const Error ErrInvalidPrerelease = Error::New("invalid prerelease string");
const Error ErrSegmentStartsZero = Error::New("version segment starts with 0");
const Error ErrInvalidMetadata = Error::New("invalid metadata string");

namespace {

// Accessors return references, so an empty Version needs a string that outlives the call to refer
// to.
const std::string kEmpty;

bool IsDigits(std::string_view s) {
  // all_of is true for an empty range, so without this check an empty component would count as a
  // number.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes, hence
// the cast.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool ValidIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view part : strutil::Split(s, ".")) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
  }
  return true;
}

// Expects digits only; callers check with IsDigits first, since any other character would give a
// meaningless d.
Result<uint64_t> ParseSegment(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6; the limit is
    // 1844674407370955160, so it is refused. With a final 5 the limit equals v and the value fits.
    if (v > (UINT64_MAX - d) / 10) {
      return textfmt::Errorf("error parsing version segment: %w",
                             Error::New(textfmt::Sprintf("strconv.ParseUint: parsing %q: value out of range", digits)));
    }
    v = v * 10 + d;
  }
  return v;
}

Error CheckPrerelease(std::string_view pre) {
  if (!ValidIdentifiers(pre)) return ErrInvalidPrerelease;
  for (std::string_view part : strutil::Split(pre, ".")) {
    // Only purely numeric identifiers are held to this: "01" is refused, while "0" and "01a" pass.
    if (IsDigits(part) && part.size() > 1 && part[0] == '0') return ErrSegmentStartsZero;
  }
  return {};
}

// The numeric part and the two suffixes of a version text, before any
// checks of their content.
struct Shape {
  bool v_prefix = false;
  std::vector<std::string_view> nums;
  // Unset means the separator was absent; set but empty means it had nothing after it, as in
  // "1.2.3-", which SplitShape refuses.
  std::optional<std::string_view> pre;
  std::optional<std::string_view> meta;
};

// Splits "v1.2.3-pre+meta". Components are returned as written; false when
// the text does not have that shape (too many components, empty parts).
bool SplitShape(std::string_view s, Shape* out) {
  if (!s.empty() && s[0] == 'v') {
    out->v_prefix = true;
    s.remove_prefix(1);
  }
  // Metadata is cut off first because it may contain hyphens: in "1.2.3+x-y" a search for '-' over
  // the whole text would find a false prerelease.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    out->meta = s.substr(plus + 1);
    s = s.substr(0, plus);
  }
  // The first hyphen separates; later ones belong to the prerelease, so "2.0.0-0.a-b" yields
  // "0.a-b".
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    out->pre = s.substr(dash + 1);
    s = s.substr(0, dash);
  }
  for (std::string_view part : strutil::Split(s, ".")) {
    if (part.empty()) return false;
    out->nums.push_back(part);
  }
  if (out->nums.size() > 3) return false;
  if ((out->pre && out->pre->empty()) || (out->meta && out->meta->empty())) return false;
  return true;
}

int CompareIdent(std::string_view a, std::string_view b) {
  bool an = IsDigits(a), bn = IsDigits(b);
  if (an && bn) {
    // Numbers are compared as text, so their length is not bound by an integer type. With leading
    // zeros gone, the longer one is larger: "10" beats "2". For all zeros find_first_not_of gives
    // npos, which min turns into an empty view.
    std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    int c = ta.compare(tb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // A numeric identifier ranks below one with letters or hyphens, so "1" sorts before "beta".
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // No prerelease means a finished release, which ranks above its own prereleases: 1.0.0 is
  // greater than 1.0.0-alpha.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = strutil::Split(a, "."), pb = strutil::Split(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    int c = CompareIdent(pa[i], pb[i]);
    if (c != 0) return c;
  }
  // All shared identifiers matched, so the one with more of them is higher: "alpha" is below
  // "alpha.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

Version Version::Make(uint64_t major, uint64_t minor, uint64_t patch, std::string pre, std::string meta,
                      bool v_prefix) {
  auto d = std::make_shared<Data>();
  d->major = major;
  d->minor = minor;
  d->patch = patch;
  d->pre = std::move(pre);
  d->meta = std::move(meta);
  // tmp shares the data that d can still write, so String can format the numbers and suffixes
  // before original is filled in. After the return only const access remains. The suffixes are not
  // validated here.
  Version tmp{std::shared_ptr<const Data>(d)};
  d->original = (v_prefix ? "v" : "") + tmp.String();
  return tmp;
}

Result<Version> Parse(std::string_view text) {
  if (text.size() > kMaxVersionLength) {
    return textfmt::Errorf("version string is too long (max %d bytes)", static_cast<int>(kMaxVersionLength));
  }
  Shape sh;
  if (!SplitShape(text, &sh)) return ErrInvalidSemVer;
  // All components are checked before any is converted, so "99999999999999999999.x" reports a
  // malformed version, not an overflow.
  for (auto n : sh.nums) {
    if (!IsDigits(n)) return ErrInvalidSemVer;
  }
  auto d = std::make_shared<Version::Data>();
  uint64_t* parts[3] = {&d->major, &d->minor, &d->patch};
  // Components that were not written keep the 0 from Data, which makes "1.2" read as 1.2.0.
  for (size_t i = 0; i < sh.nums.size(); ++i) {
    ZELTRA_ASSIGN_OR_RETURN(*parts[i], ParseSegment(sh.nums[i]));
  }
  if (sh.pre) {
    ZELTRA_TRY(CheckPrerelease(*sh.pre));
    d->pre = std::string(*sh.pre);
  }
  if (sh.meta) {
    if (!ValidIdentifiers(*sh.meta)) return ErrInvalidMetadata;
    d->meta = std::string(*sh.meta);
  }
  d->original = std::string(text);
  return Version(std::shared_ptr<const Version::Data>(std::move(d)));
}

std::string Version::String() const {
  if (!d_) return "";
  std::string s = std::to_string(d_->major) + "." + std::to_string(d_->minor) + "." + std::to_string(d_->patch);
  if (!d_->pre.empty()) s += "-" + d_->pre;
  if (!d_->meta.empty()) s += "+" + d_->meta;
  return s;
}

// Both branches are const strings, so the reference binds to the stored text and not to a
// temporary. It stays valid while some Version still shares the data.
const std::string& Version::Original() const { return d_ ? d_->original : kEmpty; }
uint64_t Version::Major() const { return d_ ? d_->major : 0; }
uint64_t Version::Minor() const { return d_ ? d_->minor : 0; }
uint64_t Version::Patch() const { return d_ ? d_->patch : 0; }
const std::string& Version::Prerelease() const { return d_ ? d_->pre : kEmpty; }
const std::string& Version::Metadata() const { return d_ ? d_->meta : kEmpty; }

int Version::Compare(const Version& o) const {
  // Compares instead of subtracting, since a difference of unsigned 64-bit values would wrap.
  auto cmp = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(Major(), o.Major())) return c;
  if (int c = cmp(Minor(), o.Minor())) return c;
  if (int c = cmp(Patch(), o.Patch())) return c;
  return ComparePrerelease(Prerelease(), o.Prerelease());
}

bool Version::Equal(const Version& o) const {
  if (d_ == o.d_) return true;
  // Accessors report an empty Version as 0.0.0, so Compare alone would call it equal to a real
  // 0.0.0.
  if (!d_ || !o.d_) return false;
  return Compare(o) == 0;
}

namespace {
bool StartsWithV(const Version& v) { return !v.Original().empty() && v.Original()[0] == 'v'; }
}  // namespace

Version Version::NextMajor() const { return Make(Major() + 1, 0, 0, "", "", StartsWithV(*this)); }
Version Version::NextMinor() const { return Make(Major(), Minor() + 1, 0, "", "", StartsWithV(*this)); }
Version Version::NextPatch() const {
  // The release itself is the next step up from its prerelease: 1.2.3-rc.1 goes to 1.2.3, not
  // 1.2.4.
  if (!Prerelease().empty()) return Make(Major(), Minor(), Patch(), "", "", StartsWithV(*this));
  return Make(Major(), Minor(), Patch() + 1, "", "", StartsWithV(*this));
}

void Sort(std::vector<Version>& versions) {
  std::sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) { return a.LessThan(b); });
}

// ---------------------------------------------------------------------------
// Constraints

namespace {

enum class Op { Eq, Ne, Gt, Lt, Ge, Le, Tilde, Caret };

struct Comparison {
  std::string op_text;
  std::string pattern;  // as written
  Op op = Op::Eq;
  Version bound;        // wildcards and missing components as 0
  // Index of the first wildcard or missing component (0 major, 1 minor,
  // 2 patch); 3 when the pattern is complete.
  int loose_at = 3;
  bool has_pre = false;

  // Lowest version above everything the pattern spans (only when loose and
  // loose_at > 0).
  Version SpanEnd() const {
    // For "1.x" the span ends at 2.0.0, for "1.2" at 1.3.0; the end itself is outside.
    if (loose_at == 1) return Version::Make(bound.Major() + 1, 0, 0, "", "", false);
    return Version::Make(bound.Major(), bound.Minor() + 1, 0, "", "", false);
  }
  Version SpanStart() const { return Version::Make(bound.Major(), bound.Minor(), bound.Patch(), "", "", false); }

  bool InSpan(const Version& v) const {
    if (loose_at == 0) return true;
    return v.Compare(SpanStart()) >= 0 && v.LessThan(SpanEnd());
  }

  // At or above the bound with the same major, and the same minor too if one was written: "~1.2.3"
  // takes 1.2.99 but not 1.3.0, while "~1" takes 1.9.0.
  bool Tilde(const Version& v) const {
    if (loose_at == 0) return true;
    if (v.LessThan(bound)) return false;
    if (v.Major() != bound.Major()) return false;
    if (loose_at == 1) return true;
    return v.Minor() == bound.Minor();
  }

  bool Check(const Version& v) const {
    bool loose = loose_at < 3;
    switch (op) {
      case Op::Eq: return loose ? Tilde(v) : v.Compare(bound) == 0;
      case Op::Ne: return loose ? !InSpan(v) : v.Compare(bound) != 0;
      case Op::Gt:
        if (!loose) return v.GreaterThan(bound);
        // A bare wildcard spans every version, so nothing can lie above it.
        if (loose_at == 0) return false;
        // ">1.2" means above all of 1.2: it starts at 1.3.0 and refuses 1.2.9.
        return v.Compare(SpanEnd()) >= 0;
      case Op::Lt: return v.LessThan(bound);
      case Op::Ge: return v.Compare(bound) >= 0;
      case Op::Le:
        if (!loose) return v.Compare(bound) <= 0;
        if (loose_at == 0) return true;
        return v.LessThan(SpanEnd());
      case Op::Tilde: return Tilde(v);
      case Op::Caret:
        if (loose_at == 0) return true;
        if (v.LessThan(bound)) return false;
        // The leftmost nonzero component must stay fixed, or the last written one if all are zero.
        // "^1.2.3" fixes major 1, "^0.2.3" fixes 0.2, "^0.0.3" fixes the full number, and "^0"
        // takes 0.9.9.
        if (bound.Major() > 0 || loose_at <= 1) return v.Major() == bound.Major();
        if (bound.Minor() > 0 || loose_at <= 2) return v.Major() == 0 && v.Minor() == bound.Minor();
        return v.Major() == 0 && v.Minor() == 0 && v.Patch() == bound.Patch();
    }
    return false;
  }
};

struct Group {
  std::vector<Comparison> cmps;
  bool has_pre = false;
};

class ConstraintImpl final : public Constraint {
 public:
  std::vector<Group> groups;

  bool Check(const Version& v) const override {
    if (v.empty()) return false;
    for (const Group& g : groups) {
      // Prereleases are opt-in per group: ">=1.2 <2" skips 1.5.0-beta although it lies in range.
      // One comparison naming a prerelease opens the whole group.
      if (!v.Prerelease().empty() && !g.has_pre) continue;
      bool all = true;
      for (const Comparison& c : g.cmps) {
        if (!c.Check(v)) {
          all = false;
          break;
        }
      }
      // A group without comparisons would match everything; ParseGroup refuses such groups.
      if (all) return true;
    }
    return false;
  }

  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < groups.size(); ++i) {
      if (i) out += " || ";
      for (size_t j = 0; j < groups[i].cmps.size(); ++j) {
        if (j) out += " ";
        out += groups[i].cmps[j].op_text + groups[i].cmps[j].pattern;
      }
    }
    return out;
  }
};

Error Improper(std::string_view text) { return textfmt::Errorf("improper constraint: %q", text); }

bool IsWild(std::string_view s) { return s == "x" || s == "X" || s == "*"; }

bool IsOpChar(char c) { return c == '=' || c == '<' || c == '>' || c == '!' || c == '~' || c == '^'; }
Result<Comparison> ParseComparison(std::string_view op, std::string_view pattern, std::string_view whole) {
  Comparison c;
  c.op_text = std::string(op);
  c.pattern = std::string(pattern);
  if (op.empty() || op == "=") c.op = Op::Eq;
  else if (op == "!=") c.op = Op::Ne;
  else if (op == ">") c.op = Op::Gt;
  else if (op == "<") c.op = Op::Lt;
  else if (op == ">=" || op == "=>") c.op = Op::Ge;
  else if (op == "<=" || op == "=<") c.op = Op::Le;
  else if (op == "~" || op == "~>") c.op = Op::Tilde;
  else if (op == "^") c.op = Op::Caret;
  else return Improper(whole);

  Shape sh;
  if (pattern.empty() || !SplitShape(pattern, &sh)) return Improper(whole);
  // Components after a wildcard count as wildcards too.
  std::string numeric;
  for (size_t i = 0; i < sh.nums.size(); ++i) {
    std::string_view n = sh.nums[i];
    if (IsWild(n)) {
      // Only the first wildcard counts, so "1.x.3" is loose from index 1 and its 3 is ignored.
      if (c.loose_at == 3) c.loose_at = static_cast<int>(i);
    } else if (!IsDigits(n)) {
      return Improper(whole);
    }
  }
  if (c.loose_at == 3 && sh.nums.size() < 3) c.loose_at = static_cast<int>(sh.nums.size());
  // A suffix after a wildcard has no meaning, so "1.x-beta" is refused. Merely missing components
  // are fine: "1.2-beta" becomes 1.2.0-beta.
  if (c.loose_at < 3 && (sh.pre || sh.meta) && c.loose_at < static_cast<int>(sh.nums.size())) {
    return Improper(whole);
  }
  for (size_t i = 0; i < 3; ++i) {
    if (i) numeric += ".";
    numeric += (i < sh.nums.size() && static_cast<int>(i) < c.loose_at) ? std::string(sh.nums[i]) : "0";
  }
  if (sh.pre) numeric += "-" + std::string(*sh.pre);
  if (sh.meta) numeric += "+" + std::string(*sh.meta);
  // Bad suffixes and oversized numbers surface here with Parse's own errors, not as an improper
  // constraint.
  ZELTRA_ASSIGN_OR_RETURN(c.bound, Parse(numeric));
  c.has_pre = !c.bound.Prerelease().empty();
  return c;
}

// Rewrites every "A - B" (blanks on both sides of the hyphen) as ">=A <=B".
std::string ExpandHyphenRanges(std::string_view g) {
  std::vector<std::string_view> tokens = strutil::Fields(g);
  std::string out;
  for (size_t k = 0; k < tokens.size(); ++k) {
    if (!out.empty()) out += " ";
    // An operator on either end, or a comma after the first, rules out a range. The lone "-" then
    // stays in the text and ParseComparison refuses it.
    bool is_range = k + 2 < tokens.size() && tokens[k + 1] == "-" && !IsOpChar(tokens[k][0]) &&
                    tokens[k].back() != ',' && !IsOpChar(tokens[k + 2][0]);
    if (is_range) {
      out += ">=" + std::string(tokens[k]) + " <=" + std::string(tokens[k + 2]);
      k += 2;
    } else {
      out += tokens[k];
    }
  }
  return out;
}

Result<Group> ParseGroup(std::string_view raw) {
  std::string g = ExpandHyphenRanges(raw);
  Group group;
  size_t i = 0;
  while (true) {
    while (i < g.size() && (strutil::IsSpace(g[i]) || g[i] == ',')) ++i;
    if (i >= g.size()) break;
    size_t start = i;
    while (i < g.size() && IsOpChar(g[i])) ++i;
    std::string_view op(g.data() + start, i - start);
    while (i < g.size() && strutil::IsSpace(g[i])) ++i;
    size_t vstart = i;
    while (i < g.size() && !strutil::IsSpace(g[i]) && g[i] != ',' && !IsOpChar(g[i])) ++i;
    // The pattern also stops at an operator, so ">=1.0<2.0" needs no separator. These views point
    // into g, which outlives them because ParseComparison copies what it keeps.
    std::string_view pat(g.data() + vstart, i - vstart);
    std::string_view whole(g.data() + start, i - start);
    if (pat.empty()) return Improper(raw);
    ZELTRA_ASSIGN_OR_RETURN(Comparison c, ParseComparison(op, pat, whole));
    group.has_pre = group.has_pre || c.has_pre;
    group.cmps.push_back(std::move(c));
  }
  if (group.cmps.empty()) return Improper(raw);
  return group;
}

}  // namespace

Result<std::shared_ptr<const Constraint>> NewConstraint(std::string_view text) {
  if (text.size() > kMaxConstraintLength) {
    return textfmt::Errorf("constraint string is too long (max %d bytes)", static_cast<int>(kMaxConstraintLength));
  }
  std::vector<std::string_view> raw_groups;
  size_t start = 0;
  while (true) {
    size_t bar = text.find("||", start);
    // Text without "||" gives one group. A trailing "||" gives a final empty one, which ParseGroup
    // refuses.
    raw_groups.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 2;
  }
  if (raw_groups.size() > kMaxConstraintGroups) {
    return textfmt::Errorf("too many constraint groups (max %d)", static_cast<int>(kMaxConstraintGroups));
  }
  auto c = std::make_shared<ConstraintImpl>();
  for (std::string_view rg : raw_groups) {
    ZELTRA_ASSIGN_OR_RETURN(Group g, ParseGroup(rg));
    c->groups.push_back(std::move(g));
  }
  return std::shared_ptr<const Constraint>(std::move(c));
}

}  // namespace zeltra::semver
