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
  // A file or a pipe the user names; a device named by mistake or malice
  // is refused at once instead of being read without end. A regular file's
  // size is known before reading, so an oversized one is refused without a
  // byte read.
  auto text = fsutil::ReadNamedInput(path, kMaxDocumentBytes);
  if (!text.ok()) {
    const auto* pe = text.error().As<fsutil::PathError>();
    if (pe && pe->op == "read" && pe->err == EFBIG) {
      auto info = fsutil::Stat(path);
      return TooLarge(path, info.ok() && info->IsRegular() ? std::to_string(info->size) : "");
    }
    return text.error();
  }
  return text;
}

}  // namespace zeltra::yaml
