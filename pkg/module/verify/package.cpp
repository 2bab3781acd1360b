/*
 * Opens the bytes as a zip archive, then checks its entries, wrapping either failure with %w so
 * callers can still match it.
 */
#include "pkg/module/verify/package.h"

#include "pkg/textfmt/textfmt.h"
#include "pkg/zip/zip.h"

namespace zeltra::module::verify {

Error CheckPackage(std::string_view zip) {
  auto zr = ::zeltra::zip::Reader::Open(zip);
  if (!zr.ok()) return Errorf("verify: open zip: %w", zr.error());
  if (Error err = zr->CheckEntries()) return Errorf("verify: %w", err);
  return {};
}

}  // namespace zeltra::module::verify
