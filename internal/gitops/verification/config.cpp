/*
 * Reads typed values out of a step's config map by handing each lookup to a pkg/value/field
 * reader. The helper settings builds that reader anew for each call, with wording tied to
 * ErrInvalidStepConfig, so the errors share one form. Most readers pass a wrong kind back as an
 * error, while cfgOptString and cfgOptBool fall back to an empty text or false.
 */
#include "internal/gitops/verification/config.h"

#include "internal/gitops/verification/verification.h"
#include "pkg/value/field/field.h"

namespace zeltra::gitops::verification {

namespace {

value::field::Reader settings(const value::Map& cfg) {
  return value::field::Reader(cfg, value::field::Wording::Setting(ErrInvalidStepConfig));
}

}  // namespace

errors::Result<std::string> cfgString(const value::Map& cfg, std::string_view key) { return settings(cfg).String(key); }

errors::Result<int64_t> cfgIntOpt(const value::Map& cfg, std::string_view key, int64_t def) {
  ZELTRA_ASSIGN_OR_RETURN(std::optional<int64_t> n, settings(cfg).OptInteger(key));
  // def stands in only when OptInteger finds nothing; its error has already been returned above.
  return n.value_or(def);
}

errors::Result<std::vector<std::string>> cfgStringSlice(const value::Map& cfg, std::string_view key) {
  ZELTRA_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> l, settings(cfg).OptStringList(key));
  return l ? std::move(*l) : std::vector<std::string>();
}

errors::Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const value::Map& cfg,
                                                                              std::string_view key) {
  // The optional is passed on, unlike in cfgStringSlice, so an absent map is not folded into an
  // empty one.
  return settings(cfg).OptStringMap(key);
}

std::string cfgOptString(const value::Map& cfg, std::string_view key) { return settings(cfg).TextOr(key, ""); }

bool cfgOptBool(const value::Map& cfg, std::string_view key) { return settings(cfg).BoolOr(key, false); }

}  // namespace zeltra::gitops::verification
