/*
 * Keeps a saved ruleset dump in step with the live rules. StateOf compares a fresh dump with the
 * file through Compare, Save stores one through Write, and Mend joins the two for a rule that
 * needs no other change. Both sides pass through the caller's normalizer before comparison, but
 * the file receives the raw dump.
 */
#include "internal/statemgmt/stdlib/common/rulesetdump/rulesetdump.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "pkg/textfmt/textfmt.h"

namespace zeltra::statemgmt::stdlib::common::rulesetdump {

Error CheckPath(const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos) return Error::New("save must be a single line");
  if (!path.empty() && path[0] != '/') return textfmt::Errorf("save %q must be an absolute path", path);
  return {};
}

Result<DumpState> Compare(const std::string& path, const std::string& dump, Normalizer normalize) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st {};
    // A failed open means missing only when stat reports ENOENT, which a missing parent directory
    // also gives. Other failures are errors, so an unreadable file is not taken for an absent one.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return DumpState::Missing;
    return textfmt::Errorf("read %s: %s", path, std::string(strerror(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return normalize(ss.str()) == normalize(dump) ? DumpState::Current : DumpState::Stale;
}

Error Write(const std::string& path, const std::string& data) {
  mode_t mode = 0600;
  struct stat st {};
  // Only the permission bits are carried over: a file of mode 0644 is rewritten as 0644, not 0600.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  Error err = kit::WriteFileSynced(path, data, mode);
  if (err) return textfmt::Errorf("write %s: %w", path, err);
  return {};
}

Result<DumpState> StateOf(const std::string& path, const Result<std::string>& dump, Normalizer normalize) {
  if (!dump.ok()) return textfmt::Errorf("save ruleset to %s: %w", path, dump.error());
  return Compare(path, *dump, normalize);
}

Error Save(const std::string& path, const Result<std::string>& dump) {
  Error e = dump.ok() ? Write(path, *dump) : dump.error();
  if (e) return textfmt::Errorf("save ruleset to %s: %w", path, e);
  return {};
}

std::string Reason(DumpState st, const std::string& path) {
  if (st == DumpState::Missing) return textfmt::Sprintf("ruleset dump %s missing", path);
  if (st == DumpState::Stale) return textfmt::Sprintf("ruleset dump %s out of date", path);
  return "";
}

ApplyReply Mend(const kit::Stopwatch& sw, const std::string& path, const std::function<Result<std::string>()>& take,
                Normalizer normalize) {
  // Returns before take is called, so the rule tool is not run when no dump is kept.
  if (path.empty()) return {kit::Converged(sw), {}};
  auto st = StateOf(path, take(), normalize);
  if (!st.ok()) return {kit::FailedStep(sw), st.error()};
  if (*st == DumpState::Current) return {kit::Converged(sw), {}};
  // Takes a second dump, so the file gets the ruleset as it is at writing time, not the text
  // compared above.
  if (Error e = Save(path, take())) return {kit::FailedStep(sw), e};
  return {kit::Applied(sw, textfmt::Sprintf("wrote ruleset dump to %s", path)), {}};
}

}  // namespace zeltra::statemgmt::stdlib::common::rulesetdump
