// Semantic versions and version constraints, read the same way by every
// component: blueprint manifests, extension modules, the resolver and the
// module registry.
//
// Versions are read leniently: an optional "v", one to three numeric
// components (missing ones are 0, leading zeros dropped), then an optional
// "-prerelease" and "+build". A Version prints as its canonical text
// ("v1.2" prints "1.2.0"); Original keeps the text as given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::semver {

// Parser reasons, compared through the wrap chain.
extern const Error ErrInvalidSemVer;         // "invalid semantic version"
extern const Error ErrInvalidPrerelease;     // "invalid prerelease string"
extern const Error ErrSegmentStartsZero;     // "version segment starts with 0"
extern const Error ErrInvalidMetadata;       // "invalid metadata string"

inline constexpr size_t kMaxVersionLength = 256;
inline constexpr size_t kMaxConstraintLength = 512;
inline constexpr size_t kMaxConstraintGroups = 32;

class Version {
 public:
  // The empty value: refers to no version.
  Version() = default;

  bool empty() const { return d_ == nullptr; }

  // Canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
  std::string String() const;
  // The text given to Parse.
  const std::string& Original() const;
  uint64_t Major() const;
  uint64_t Minor() const;
  uint64_t Patch() const;
  const std::string& Prerelease() const;
  const std::string& Metadata() const;

  // -1, 0 or 1 by precedence; build metadata never counts.
  int Compare(const Version& other) const;
  bool LessThan(const Version& other) const { return Compare(other) < 0; }
  bool GreaterThan(const Version& other) const { return Compare(other) > 0; }
  // Same parsed version (two empty values included), or both present and of
  // equal precedence.
  bool Equal(const Version& other) const;

  Version NextMajor() const;
  Version NextMinor() const;
  Version NextPatch() const;

 // Building blocks for the parser and the constraint checks.
  struct Data {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, meta, original;
  };
  explicit Version(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  static Version Make(uint64_t major, uint64_t minor, uint64_t patch, std::string pre, std::string meta,
                      bool v_prefix);

 private:
  friend Result<Version> Parse(std::string_view text);
  std::shared_ptr<const Data> d_;
};

// Errors: "invalid semantic version", "version string is too long (max 256
// bytes)", "error parsing version segment: <cause>", "invalid prerelease
// string", "version segment starts with 0", "invalid metadata string".
Result<Version> Parse(std::string_view text);

class Constraint {
 public:
  virtual ~Constraint() = default;
  virtual bool Check(const Version& v) const = 0;
  virtual std::string String() const = 0;
};

// Groups separated by "||", comparisons within a group by "," or blanks,
// "A - B" hyphen ranges, wildcards x/X/* and the operators = != > < >= =>
// <= =< ~ ~> ^. Errors: "constraint string is too long (max 512 bytes)",
// "too many constraint groups (max 32)", "improper constraint: <quoted>",
// or a version reason for a bad version inside.
Result<std::shared_ptr<const Constraint>> NewConstraint(std::string_view text);

// Ascending by precedence, in place; not stable.
void Sort(std::vector<Version>& versions);

}  // namespace zeltra::semver
