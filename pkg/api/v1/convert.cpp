/*
 * Converts in both directions by recursion over the nested value. ToStruct checks the top-level
 * kind and hands over to ToProtoFields, which calls ToProtoValue for each entry and is called back
 * for nested maps; FromStruct and FromProtoValue mirror that pair. Only the outbound document path
 * can fail, and its first error stops the walk.
 */
#include "pkg/api/v1/convert.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "pkg/utf8/utf8.h"

namespace zeltra::apiv1 {
namespace {

namespace pb = google::protobuf;

// Declared ahead because it and ToProtoFields call each other.
Error ToProtoValue(const value::Value& v, pb::Value* out);

Error ToProtoFields(const value::Map& m, pb::Struct* out) {
  // The runtime refuses proto3 text that is not UTF-8; checking here gives an
  // error instead of a log line and a failed serialization later.
  for (const auto& [k, v] : m) {
    if (!utf8::Valid(k)) return Error::New("struct: invalid UTF-8 in key");
    // operator[] inserts the entry first and the call fills it in place, so a failure here leaves
    // a partly built Struct behind.
    ZELTRA_TRY(ToProtoValue(v, &(*out->mutable_fields())[k]));
  }
  return Error();
}

Error ToProtoValue(const value::Value& v, pb::Value* out) {
  using value::Kind;
  switch (v.kind()) {
    case Kind::Null: out->set_null_value(pb::NULL_VALUE); return Error();
    case Kind::Bool: out->set_bool_value(v.as_bool()); return Error();
    // A double holds integers exactly only up to 2^53; larger ones are rounded.
    case Kind::Int: out->set_number_value(static_cast<double>(v.as_int())); return Error();
    case Kind::Uint: out->set_number_value(static_cast<double>(v.as_uint())); return Error();
    case Kind::Float: out->set_number_value(v.as_float()); return Error();
    case Kind::String:
      if (!utf8::Valid(v.as_string())) return Error::New("struct: invalid UTF-8 in string");
      out->set_string_value(v.as_string());
      return Error();
    case Kind::List: {
      // Taking the mutable list selects the kind even when no element follows, so an empty list
      // stays a list instead of an unset Value.
      pb::ListValue* l = out->mutable_list_value();
      for (const value::Value& e : v.as_list()) ZELTRA_TRY(ToProtoValue(e, l->add_values()));
      return Error();
    }
    case Kind::Map: return ToProtoFields(v.as_map(), out->mutable_struct_value());
  }
  return Error();
}

value::Value FromProtoValue(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kBoolValue: return value::Value(v.bool_value());
    case pb::Value::kNumberValue: return value::Value(v.number_value());
    case pb::Value::kStringValue: return value::Value(v.string_value());
    case pb::Value::kListValue: {
      value::List l;
      for (const pb::Value& e : v.list_value().values()) l.push_back(FromProtoValue(e));
      return value::Value(std::move(l));
    }
    case pb::Value::kStructValue: return FromStruct(v.struct_value());
    // A Value with no kind set reads as null, the same as an explicit null.
    case pb::Value::kNullValue:
    case pb::Value::KIND_NOT_SET: return value::Value();
  }
  return value::Value();
}

}  // namespace

timeutil::Time FromTimestamp(const pb::Timestamp& ts) {
  // A peer's value outside the range is clamped before any arithmetic on it.
  int64_t sec = ts.seconds();
  int64_t nsec = ts.nanos();
  if (sec < kMinTimestampSeconds || (sec == kMinTimestampSeconds && nsec < 0)) return timeutil::Time();
  // Second 253402300800 with 0 nanos becomes 253402300799 with 999999999.
  if (sec > kMaxTimestampSeconds || (sec == kMaxTimestampSeconds && nsec >= 1000000000)) {
    sec = kMaxTimestampSeconds;
    nsec = 999999999;
  }
  return timeutil::Time::FromUnix(sec, nsec).UTC();
}

void ToTimestamp(const timeutil::Time& t, pb::Timestamp* out) {
  // Half a second before 1970 is written as seconds -1, nanos 500000000.
  out->set_seconds(t.Unix());
  out->set_nanos(t.Nanosecond());
}

Error ToStruct(const value::Value& doc, pb::Struct* out) {
  if (doc.kind() != value::Kind::Map) {
    return Error::New("struct: a document must be a map, not " + std::string(value::KindName(doc.kind())));
  }
  // Cleared only after the kind check: a document that is not a map leaves `out` as it was.
  out->Clear();
  return ToProtoFields(doc.as_map(), out);
}

value::Value FromStruct(const pb::Struct& s) {
  value::Map m;
  for (const auto& [k, v] : s.fields()) m.emplace(k, FromProtoValue(v));
  return value::Value(std::move(m));
}

}  // namespace zeltra::apiv1
