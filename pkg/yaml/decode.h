// Decoding YAML mappings into records field by field, with every problem
// of a document reported at once:
//
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `abc` into int
//     line 7: field colour not found in type selfmgmt.SeedConfig
//
// The error lists the first 20 problems by line; when there are more, a
// last line "… and N more" counts the rest.
//
// A loader names its record type and reads each key into a field:
//
//   ZELTRA_ASSIGN_OR_RETURN(yaml::Node doc, yaml::Parse(text));
//   if (!doc.Content()) return yaml::ErrEndOfInput;
//   yaml::StrictMapping m(*doc.Content(), "selfmgmt.SeedConfig");
//   m.Field("mode", &seed.mode).Field("cluster_name", &seed.cluster_name);
//   m.Field("storage", [&](yaml::Decoder& d, const yaml::Node& n) {
//     yaml::StrictMapping s(d, n, "selfmgmt.SeedStorage");
//     s.Field("driver", &seed.storage.driver).Field("dsn", &seed.storage.dsn);
//   });
//   ZELTRA_TRY(m.Finish());
//
// Conversions follow the documents' typing: any scalar reads as text (its
// source form, so 0x10 stays "0x10"); booleans accept true/false and the
// older yes/no/on/off spellings; integers accept integer scalars and whole
// floats in range (a fraction is a type error, never truncated); floats
// accept any number. A null value leaves a scalar field unchanged and
// clears a list or map; a map given a mapping keeps its other entries.
// Aliases are followed, merge keys ("<<") apply, duplicate keys are errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"
#include "pkg/yaml/yaml.h"

namespace zeltra::yaml {

namespace detail {
struct DecodeState;
}

// What reading a text without any document gives ("EOF"), for loaders that
// require a document.
inline const Error ErrEndOfInput = Error::New("EOF");

struct DecodeOptions {
  // Keys that match no field are errors. When false they are ignored.
  bool known_fields = true;
};

// The shared state of one decode: options, the alias budget and the
// problems found so far.
class Decoder {
 public:
  explicit Decoder(DecodeOptions options = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const DecodeOptions& options() const { return options_; }

  void Decode(const Node& node, std::string* out);
  void Decode(const Node& node, bool* out);
  void Decode(const Node& node, int* out);
  void Decode(const Node& node, int64_t* out);
  void Decode(const Node& node, double* out);
  void Decode(const Node& node, std::vector<std::string>* out);
  void Decode(const Node& node, std::vector<value::Value>* out);
  void Decode(const Node& node, std::map<std::string, std::string>* out);
  void Decode(const Node& node, std::map<std::string, value::Value>* out);
  void Decode(const Node& node, value::Value* out);
  // Absent stays absent; null resets; anything else is decoded as T.
  template <class T>
  void Decode(const Node& node, std::optional<T>* out) {
    if (Resolve(node).IsNull()) {
      out->reset();
      return;
    }
    size_t before = ProblemCount();
    T v{};
    Decode(node, &v);
    if (ProblemCount() == before && !Stopped()) *out = std::move(v);
  }

  // A list of records: `item` is called for every element, with its index.
  // Null clears nothing and calls nothing; a non-sequence is a type error
  // naming `type_name` (for example "[]runbook.Step").
  void DecodeList(const Node& node, std::string_view type_name,
                  const std::function<void(Decoder&, const Node& item, size_t index)>& item);
  // A map of records keyed by text: `entry` is called per key in document
  // order (after merge keys are applied; duplicates are reported once).
  void DecodeMap(const Node& node, std::string_view type_name,
                 const std::function<void(Decoder&, const std::string& key, const Node& value)>& entry);

  // "cannot unmarshal !!tag `text` into <type_name>" at the node's line.
  void TypeError(const Node& node, std::string_view type_name);
  // A problem of the caller's own, "line N: <text>", reported with the rest.
  void AddError(const Node& node, std::string text);

  // The node itself or, for an alias, its target (counted against the
  // alias budget).
  const Node& Resolve(const Node& node);

  // True once decoding stopped on a problem that ends it (excessive
  // aliasing, a tag that cannot hold its text).
  bool Stopped() const;
  // Every problem found so far, listed in the error or not.
  size_t ProblemCount() const;
  // All problems as one error (the first 20 by line listed, the rest
  // counted); no error when there were none.
  Error Finish() const;

 private:
  friend class StrictMapping;
  bool ScalarOf(const Node& n, value::Value* out);
  DecodeOptions options_;
  std::unique_ptr<detail::DecodeState> st_;
};

// One mapping read into one record. Keys are matched exactly. Finish (or,
// for a mapping sharing a parent's Decoder, the destructor) reports every
// key no Field asked for when the options require known fields.
class StrictMapping {
 public:
  // A mapping with its own Decoder; Finish returns all problems.
  StrictMapping(const Node& node, std::string type_name, DecodeOptions options = {});
  // A nested mapping whose problems go to `decoder`.
  StrictMapping(Decoder& decoder, const Node& node, std::string type_name);
  ~StrictMapping();
  StrictMapping(const StrictMapping&) = delete;
  StrictMapping& operator=(const StrictMapping&) = delete;

  template <class T>
  StrictMapping& Field(std::string_view key, T* out) {
    if (const Node* v = Take(key)) decoder_->Decode(*v, out);
    return *this;
  }
  // Nested records and anything else: `fn` gets the value node.
  StrictMapping& Field(std::string_view key, const std::function<void(Decoder&, const Node&)>& fn);

  // Whether the mapping has `key` (merged keys included).
  bool Has(std::string_view key) const;
  // The value node of `key`, or nullptr; the key counts as known.
  const Node* Take(std::string_view key);
  Decoder& decoder() { return *decoder_; }

  // Reports unknown keys; for a mapping with its own Decoder, returns the
  // "yaml: unmarshal errors:" error of the whole decode.
  Error Finish();

 private:
  struct Entry {
    std::string key;
    const Node* key_node;
    const Node* value;
    bool used = false;
  };
  void Index(const Node& node);
  void ReportUnknown();

  std::unique_ptr<Decoder> own_;
  Decoder* decoder_;
  std::string type_name_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

// Parses the first document of `text` and reads its top-level mapping with
// `fields`. A text holding no document fails with ErrEndOfInput; a null
// document sets nothing.
Error Unmarshal(std::string_view text, std::string_view type_name, const std::function<void(StrictMapping&)>& fields,
                DecodeOptions options = {});

}  // namespace zeltra::yaml
