#include "internal/gitops/verification/config.h"

#include <cmath>

#include "internal/gitops/verification/verification.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::gitops::verification {

namespace {

const value::Value* find(const value::Map& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &it->second;
}

}  // namespace

errors::Result<std::string> cfgString(const value::Map& cfg, std::string_view key) {
  const value::Value* v = find(cfg, key);
  if (!v) return Errorf("%w: %q is required", ErrInvalidStepConfig, key);
  if (!v->is_string()) return Errorf("%w: %q must be a string, got %T", ErrInvalidStepConfig, key, *v);
  return v->as_string();
}

errors::Result<int64_t> cfgIntOpt(const value::Map& cfg, std::string_view key, int64_t def) {
  const value::Value* v = find(cfg, key);
  if (!v) return def;
  if (v->is_int()) return v->as_int();
  if (v->is_float()) {
    double f = std::trunc(v->as_float());
    // Beyond the 64-bit range (or NaN) there is no integer to take.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
  }
  return Errorf("%w: %q must be an integer, got %T", ErrInvalidStepConfig, key, *v);
}

errors::Result<std::vector<std::string>> cfgStringSlice(const value::Map& cfg, std::string_view key) {
  std::vector<std::string> out;
  const value::Value* v = find(cfg, key);
  if (!v) return out;
  if (!v->is_list()) return Errorf("%w: %q must be a list", ErrInvalidStepConfig, key);
  const value::List& l = v->as_list();
  for (size_t i = 0; i < l.size(); ++i) {
    if (!l[i].is_string()) {
      return Errorf("%w: %q[%d] must be a string, got %T", ErrInvalidStepConfig, key, static_cast<int64_t>(i), l[i]);
    }
    out.push_back(l[i].as_string());
  }
  return out;
}

errors::Result<std::optional<std::map<std::string, std::string>>> cfgStringMap(const value::Map& cfg,
                                                                              std::string_view key) {
  const value::Value* v = find(cfg, key);
  if (!v) return std::optional<std::map<std::string, std::string>>();
  if (!v->is_map()) return Errorf("%w: %q must be a map", ErrInvalidStepConfig, key);
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : v->as_map()) {
    if (!e.is_string()) return Errorf("%w: %q[%q] must be a string, got %T", ErrInvalidStepConfig, key, k, e);
    out.emplace(k, e.as_string());
  }
  return std::optional<std::map<std::string, std::string>>(std::move(out));
}

std::string cfgOptString(const value::Map& cfg, std::string_view key) {
  const value::Value* v = find(cfg, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool cfgOptBool(const value::Map& cfg, std::string_view key) {
  const value::Value* v = find(cfg, key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace zeltra::gitops::verification
