#include "internal/statemgmt/render.h"

#include <locale.h>
#include <wctype.h>

#include <utility>

#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::statemgmt {
namespace {

using value::Value;

// UTF-8 decoding as text functions see it: an invalid byte is one U+FFFD.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  utf8::Decoded d = utf8::DecodeRune(s.substr(i));
  *width = d.width;
  return d.rune;
}

// Case mapping of the whole Unicode range through the C library's UTF-8
// tables (a locale object, so the process locale plays no part).
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

template <class AsciiMap, class RuneMap>
std::string MapCase(std::string_view s, AsciiMap ascii, RuneMap rune) {
  std::string out;
  out.reserve(s.size());
  bool is_ascii = true;
  for (char c : s) is_ascii &= static_cast<unsigned char>(c) < 0x80;
  if (is_ascii) {
    for (char c : s) out.push_back(ascii(c));
    return out;
  }
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = DecodeRune(s, i, &w);
    i += w;
    char32_t m = r;
    if (r < 0x80) {
      m = static_cast<unsigned char>(ascii(static_cast<char>(r)));
    } else if (loc && r != 0xFFFD) {
      m = static_cast<char32_t>(rune(static_cast<wint_t>(r), loc));
    }
    utf8::AppendRune(out, m);
  }
  return out;
}

std::string Upper(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; },
      [](wint_t r, locale_t l) { return towupper_l(r, l); });
}

std::string Lower(std::string_view s) {
  return MapCase(
      s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; },
      [](wint_t r, locale_t l) { return towlower_l(r, l); });
}

Value Split(std::string_view sep, std::string_view s) {
  value::List parts;
  if (sep.empty()) {
    // One piece per character; invalid bytes one by one.
    for (size_t i = 0; i < s.size();) {
      size_t w;
      DecodeRune(s, i, &w);
      parts.emplace_back(std::string(s.substr(i, w)));
      i += w;
    }
    return Value(std::move(parts));
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(std::string(s.substr(start, at - start)));
    start = at + sep.size();
  }
  parts.emplace_back(std::string(s.substr(start)));
  return Value(std::move(parts));
}

using Args = std::span<const Value>;

}  // namespace

std::string AsciiTitle(std::string_view s) {
  std::string out(s);
  auto space = [](unsigned char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 ||
           c == 0xA0;
  };
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (c >= 'a' && c <= 'z' && (i == 0 || space(static_cast<unsigned char>(out[i - 1])))) {
      out[i] = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

tmpl::FuncMap DefaultFuncMap() {
  using tmpl::Function;
  using tmpl::Type;
  tmpl::FuncMap m;
  m.emplace("upper", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(Upper(a[0].as_string()));
            }));
  m.emplace("lower", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(Lower(a[0].as_string()));
            }));
  m.emplace("title", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(AsciiTitle(a[0].as_string()));
            }));
  m.emplace("trim", Function({Type::String}, [](Args a) -> Result<Value> {
              return Value(std::string(strutil::TrimSpaceUnicode(a[0].as_string())));
            }));
  m.emplace("join", Function({Type::String, Type::List}, [](Args a) -> Result<Value> {
              std::string out;
              const auto& items = a[1].as_list();
              for (size_t i = 0; i < items.size(); i++) {
                if (i > 0) out += a[0].as_string();
                out += items[i].is_string() ? items[i].as_string() : textfmt::FormatValue(items[i]);
              }
              return Value(std::move(out));
            }));
  m.emplace("split", Function({Type::String, Type::String}, [](Args a) -> Result<Value> {
              return Split(a[0].as_string(), a[1].as_string());
            }));
  m.emplace("default", Function({Type::Any, Type::Any}, [](Args a) -> Result<Value> {
              const Value& v = a[1];
              if (v.is_null() || (v.is_string() && v.as_string().empty())) return a[0];
              return v;
            }));
  return m;
}

Renderer::Renderer(tmpl::FuncMap funcs)
    : funcs_(std::make_shared<const tmpl::FuncMap>(std::move(funcs))) {}

Renderer NewRenderer() { return Renderer(DefaultFuncMap()); }

Result<std::string> Renderer::RenderString(std::string_view text, const value::Value& data) const {
  // A text without an action can neither fail nor change: most parameter
  // values of a state file are such texts.
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  tmpl::Template t("statemgmt");
  t.Funcs(funcs_);
  t.SetMissingKey(tmpl::MissingKey::Error);
  if (Error err = t.Parse(text)) return Errorf("statemgmt: render: parse: %w", err);
  auto out = t.Execute(data);
  if (!out.ok()) return Errorf("statemgmt: render: execute: %w", out.error());
  return out;
}

Result<value::Value> Renderer::RenderAny(const value::Value& v, const value::Value& data) const {
  switch (v.kind()) {
    case value::Kind::String: {
      if (v.as_string().empty()) return v;
      ZELTRA_ASSIGN_OR_RETURN(std::string s, RenderString(v.as_string(), data));
      return Value(std::move(s));
    }
    case value::Kind::List: {
      value::List out;
      out.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) {
        ZELTRA_ASSIGN_OR_RETURN(Value r, RenderAny(e, data));
        out.push_back(std::move(r));
      }
      return Value(std::move(out));
    }
    case value::Kind::Map: {
      value::Map out;
      for (const auto& [k, e] : v.as_map()) {
        ZELTRA_ASSIGN_OR_RETURN(Value r, RenderAny(e, data));
        out.emplace(k, std::move(r));
      }
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

Result<DeclarationPtr> Renderer::RenderDeclaration(const Declaration& decl,
                                                   const value::Value& data) const {
  auto declErr = [&](const char* field, const Error& err) {
    return Errorf("statemgmt: render: declaration %q: %s: %w", decl.id, field, err);
  };
  auto out = std::make_shared<Declaration>();
  out->module = decl.module;
  if (!decl.name.empty()) {
    auto name = RenderString(decl.name, data);
    if (!name.ok()) return declErr("Name", name.error());
    out->name = std::move(name).value();
  }
  if (!decl.state.empty()) {
    auto state = RenderString(decl.state, data);
    if (!state.ok()) return declErr("State", state.error());
    out->state = std::move(state).value();
  }
  for (const auto& [k, v] : decl.params) {
    auto r = RenderAny(v, data);
    if (!r.ok()) return declErr("Params", r.error());
    out->params.emplace(k, std::move(r).value());
  }
  out->id = out->module + ":" + out->name;
  return out;
}

Result<StateFilePtr> Renderer::RenderStateFile(const StateFilePtr& file,
                                               const value::Map& facts) const {
  if (!file) return StateFilePtr();
  Value data(value::Map{
      {"Vars", file->variables ? Value(*file->variables) : Value::MakeMap()},
      {"Facts", Value(facts)},
  });
  auto out = std::make_shared<StateFile>();
  out->metadata = file->metadata;
  out->includes = file->includes;
  out->variables = file->variables;
  out->declarations.reserve(file->declarations.size());
  for (const auto& decl : file->declarations) {
    ZELTRA_ASSIGN_OR_RETURN(DeclarationPtr d, RenderDeclaration(*decl, data));
    out->declarations.push_back(std::move(d));
  }
  return out;
}

}  // namespace zeltra::statemgmt
