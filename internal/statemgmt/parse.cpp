#include "internal/statemgmt/parse.h"

#include "pkg/textfmt/textfmt.h"
#include "pkg/yaml/stream.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::statemgmt {
namespace {

using textfmt::Sprintf;
using yaml::Node;
using yaml::NodeKind;

// A structural problem at a node of the document.
struct ParseProblem {
  const Node* at = nullptr;
  std::string message;
};

Error ToError(const ParseProblem& p) {
  if (p.at == nullptr || p.at->line <= 0) return Error::New("statemgmt: parse: " + p.message);
  return Error::New(Sprintf("statemgmt: parse: line %d: %s", p.at->line, p.message));
}

// Decodes a mapping node under a label into a map.
bool DecodeMap(const Node& node, const std::string& label, value::Map* out, ParseProblem* problem) {
  if (node.kind != NodeKind::Mapping) {
    *problem = {&node, label + " must be a mapping"};
    return false;
  }
  auto v = yaml::ToValue(node);
  if (!v.ok()) {
    *problem = {&node, label + ": " + v.error().Message()};
    return false;
  }
  if (v->is_map()) {
    // The value is this map's only holder: its entries move, uncopied.
    *out = std::move(v->mutable_map());
  } else {
    out->clear();
  }
  return true;
}

bool ReadMetadata(const Node& node, Metadata* md, ParseProblem* problem) {
  if (node.kind != NodeKind::Mapping) {
    *problem = {&node, "metadata must be a mapping"};
    return false;
  }
  // Decoding the whole mapping reports duplicate keys and broken aliases
  // the way the other sections do.
  auto v = yaml::ToValue(node);
  if (!v.ok()) {
    *problem = {&node, "metadata: " + v.error().Message()};
    return false;
  }
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i].Resolved();
    if (!key.IsScalar() || (key.value != "name" && key.value != "version")) continue;
    const Node& val = node.children[i + 1].Resolved();
    std::string* field = key.value == "name" ? &md->name : &md->version;
    if (val.IsScalar()) {
      *field = val.IsNull() ? std::string() : val.value;
    } else {
      *problem = {&node, Sprintf("metadata: yaml: unmarshal errors:\n  line %d: cannot unmarshal %s into string",
                                 val.line, val.tag)};
      return false;
    }
  }
  return true;
}

// Appends the declaration of one resource of a module section; false, with
// the reason, when its state is not a text.
bool AddDeclaration(const std::string& module, std::string name, value::Map params, StateFile* file,
                    std::string* problem) {
  auto decl = std::make_shared<Declaration>();
  decl->module = module;
  decl->name = std::move(name);
  decl->params = std::move(params);
  auto st = decl->params.find("state");
  if (st != decl->params.end()) {
    if (!st->second.is_string()) {
      *problem = Sprintf("module %q resource %q: state must be a string, got %s", module, decl->name,
                         textfmt::TypeName(st->second));
      return false;
    }
    decl->state = st->second.as_string();
    decl->params.erase(st);
  }
  decl->id = module + ":" + decl->name;
  file->declarations.push_back(std::move(decl));
  return true;
}

bool ReadSection(const std::string& module, const Node& section, StateFile* file, ParseProblem* problem) {
  if (section.kind != NodeKind::Mapping) {
    *problem = {&section, Sprintf("module section %q must be a mapping of resource declarations", module)};
    return false;
  }
  for (size_t i = 0; i + 1 < section.children.size(); i += 2) {
    const Node& key = section.children[i];
    if (key.kind != NodeKind::Scalar) {
      *problem = {&key, Sprintf("module %q: resource name must be a scalar", module)};
      return false;
    }
    const Node& body = section.children[i + 1];
    value::Map params;
    if (!DecodeMap(body, Sprintf("module %q resource %q", module, key.value), &params, problem)) return false;
    std::string why;
    if (!AddDeclaration(module, key.value, std::move(params), file, &why)) {
      *problem = {&body, std::move(why)};
      return false;
    }
  }
  return true;
}

// Reads a state file without a node tree of the whole document: the top
// level and the module sections are walked in document order, and the
// variables and each resource's parameters are decoded straight into
// values. False, with `file` to be dropped, at anything this reading does
// not settle itself (every problem and error, an alias): the tree path
// then gives the exact result or error. A large document costs its values,
// not a node per item.
bool ParseStream(std::string_view data, StateFile* file) {
  using Item = yaml::StreamReader::Item;
  yaml::StreamReader r(data);
  if (r.Next() != Item::MappingStart) return false;
  for (Item item = r.Next(); item != Item::CollectionEnd; item = r.Next()) {
    if (item != Item::Scalar) return false;
    const std::string k(r.text());
    if (k == "includes") {
      if (r.Next() != Item::SequenceStart) return false;
      std::vector<std::string> includes;
      for (Item entry = r.Next(); entry != Item::CollectionEnd; entry = r.Next()) {
        if (entry != Item::Scalar) return false;
        includes.emplace_back(r.text());
      }
      file->includes = std::move(includes);
    } else if (k == "metadata") {
      // Small: read as nodes, as the tree path reads it.
      Node node;
      if (r.Next() != Item::MappingStart || !r.ReadNode(&node)) return false;
      Metadata md;
      ParseProblem problem;
      if (!ReadMetadata(node, &md, &problem)) return false;
      file->metadata = std::move(md);
    } else if (k == "variables") {
      value::Value v;
      if (r.Next() != Item::MappingStart || !r.ReadValue(&v) || !v.is_map()) return false;
      file->variables = std::move(v.mutable_map());
    } else {
      if (r.Next() != Item::MappingStart) return false;
      for (Item res = r.Next(); res != Item::CollectionEnd; res = r.Next()) {
        if (res != Item::Scalar) return false;
        std::string name(r.text());
        value::Value params;
        if (r.Next() != Item::MappingStart || !r.ReadValue(&params) || !params.is_map()) return false;
        std::string problem;
        if (!AddDeclaration(k, std::move(name), std::move(params.mutable_map()), file, &problem)) return false;
      }
    }
  }
  return r.Finish();
}

}  // namespace

Result<StateFilePtr> Parse(std::string_view data) {
  {
    auto file = std::make_shared<StateFile>();
    if (ParseStream(data, file.get())) return file;
  }
  auto tree = yaml::Parse(data);
  if (!tree.ok()) return textfmt::Errorf("statemgmt: parse: %w", tree.error());
  auto file = std::make_shared<StateFile>();
  const Node& doc = *tree;
  if (doc.kind == NodeKind::Document && doc.children.empty()) return file;
  if (doc.kind != NodeKind::Document || doc.children.size() != 1) {
    return Error::New("statemgmt: parse: expected a single YAML document");
  }
  const Node& root = doc.children[0];
  if (root.kind == NodeKind::Scalar && (root.tag == yaml::kNullTag || root.value.empty())) return file;
  if (root.kind != NodeKind::Mapping) {
    return ToError({&root, Sprintf("expected a mapping at the top level, got %s", yaml::KindName(root.kind))});
  }

  ParseProblem problem;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& key = root.children[i];
    const Node& val = root.children[i + 1];
    if (key.kind != NodeKind::Scalar) return ToError({&key, "top-level key must be a scalar"});
    const std::string& k = key.value;
    if (k == "includes") {
      if (val.kind != NodeKind::Sequence) return ToError({&val, "includes must be a sequence of strings"});
      std::vector<std::string> includes;
      for (const Node& entry : val.children) {
        if (entry.kind != NodeKind::Scalar) return ToError({&entry, "includes entries must be strings"});
        includes.push_back(entry.value);
      }
      file->includes = std::move(includes);
    } else if (k == "metadata") {
      Metadata md;
      if (!ReadMetadata(val, &md, &problem)) return ToError(problem);
      file->metadata = std::move(md);
    } else if (k == "variables") {
      value::Map vars;
      if (!DecodeMap(val, "variables", &vars, &problem)) return ToError(problem);
      file->variables = std::move(vars);
    } else {
      if (!ReadSection(k, val, file.get(), &problem)) return ToError(problem);
    }
  }
  return file;
}

}  // namespace zeltra::statemgmt
