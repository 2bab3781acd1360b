// What the entries of an archive may name when they are read into a
// destination (a directory, a set of files, a package's own tree): one set
// of rules for every reader, so that a name one of them refuses is refused
// by all.
//
// Three questions are asked of each entry, in this order:
//   1. Is its name safe? No element "..", and no absolute name.
//   2. Is it a link that may be made? Links are refused unless the options
//      say otherwise, and a link that is kept must not lead out of the
//      destination.
//   3. Has an earlier entry named the same path? ("a/b", "a//b/" and
//      "./a/b" are one path.)
// Where a reader needs a looser rule (names written on Windows, absolute
// names taken below the destination, links never made, a later entry
// replacing an earlier one), it says so in its Options; nothing else
// differs between readers.
//
// Names are looked at as text, with "/" as the separator; the file system
// is never consulted. A link already on disk in the destination is the
// writer's business (open below the destination without following links).
//
// A refusal is an error whose text is a reason to be wrapped by the
// caller ("%q: absolute name", "%q: name has a \"..\" element", "%q:
// symbolic link", "%q: hard link", "%q: link to %q leaves the
// destination", "%q: same path as %q"), carrying a Refusal payload
// (errors::As) from which a caller with a fixed text of its own words it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::extractpolicy {

enum class Kind {
  File,
  Directory,
  SymbolicLink,
  // A hard link: its target is the name of another entry.
  HardLink,
  // A device, a FIFO or anything else: never made, whatever the options.
  Special,
};

enum class Reason {
  Absolute,    // the name begins with "/"
  DotDot,      // the name has a ".." element
  Link,        // a link, where links are refused
  LinkLeaves,  // a link whose target lies outside the destination
  Duplicate,   // an earlier entry named the same path
};

// The payload of every refusal.
struct Refusal {
  Reason reason;
  std::string name;  // the entry's name as given
  // Duplicate: the earlier entry's name as given; LinkLeaves: the target.
  std::string other;
  // Duplicate: the position of the earlier entry among those admitted
  // (0 for the first).
  size_t earlier = 0;
};

struct Options {
  enum class Absolute {
    Refuse,
    // Leading "/" are dropped: "/etc/x" lands at etc/x below the
    // destination.
    BelowDestination,
  };
  enum class Links {
    Refuse,
    // Never made, and not refused: the entry is skipped.
    Skip,
    // Made when the target stays inside the destination: a symbolic link's
    // target taken from the link's own directory, a hard link's target as
    // an entry name.
    Inside,
  };
  enum class Duplicates {
    Refuse,
    // A later entry replaces an earlier one, as an appended tar member does.
    Allow,
  };
  Absolute absolute = Absolute::Refuse;
  Links links = Links::Refuse;
  Duplicates duplicates = Duplicates::Refuse;
  // White space around a name is dropped.
  bool trim_space = false;
  // "\" separates elements as "/" does (names written on Windows).
  bool backslash_separates = false;
};

// What an admitted entry becomes.
struct Admitted {
  // The name's elements below the destination, without "" and "." (empty:
  // the entry names the destination itself).
  std::vector<std::string> elements;
  // Nothing is to be made for it (a link under Links::Skip, a special
  // file).
  bool skip = false;
};

class Policy {
 public:
  explicit Policy(Options options = {}) : options_(options) {}

  // Question 1: the elements of a safe name. Refusals: Absolute, DotDot.
  Result<std::vector<std::string>> Name(std::string_view name) const;

  // Question 2, for a link entry `name` (kind SymbolicLink or HardLink)
  // pointing at `target`: true when it may be made, false when it is to be
  // skipped. Refusals: Link, LinkLeaves.
  Result<bool> Link(std::string_view name, Kind kind, std::string_view target) const;

  // All three questions for the next entry; an admitted entry's path is
  // remembered for question 3. `target` is a link's target (unused for
  // other kinds). Refusals: all of Reason.
  Result<Admitted> Admit(std::string_view name, Kind kind, std::string_view target = {});

 private:
  Options options_;
  // Path ("a/b") of every admitted entry → its name as given and position.
  std::unordered_map<std::string, std::pair<std::string, size_t>> seen_;
  size_t admitted_ = 0;
};

}  // namespace zeltra::extractpolicy
