#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/fsutil/fsutil.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {

namespace {

Error TooLarge(std::string_view path, const std::string& size) {
  std::string msg = "yaml: " + std::string(path) + ": document larger than the 32 MiB limit";
  if (!size.empty()) msg += " (" + size + " bytes)";
  return Error::WithCauses(std::move(msg), {ErrDocumentTooLarge});
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  // A regular file's size is known before reading it: an oversized one is
  // refused without a byte read. Pipes and the like are read up to the
  // limit.
  if (auto info = fsutil::Stat(path); info.ok() && S_ISREG(info->mode) &&
                                      static_cast<uint64_t>(info->size) > kMaxDocumentBytes)
    return TooLarge(path, std::to_string(info->size));
  auto text = fsutil::ReadFile(path, kMaxDocumentBytes);
  if (!text.ok()) {
    const auto* pe = text.error().As<fsutil::PathError>();
    if (pe && pe->op == "read" && pe->err == EFBIG) return TooLarge(path, "");
    return text.error();
  }
  return text;
}

}  // namespace zeltra::yaml
