/*
 * Prints a protobuf message as JSON by walking its descriptor through reflection. Both entry
 * points build a Printer whose form picks names, number styles and omission rules, and whose
 * single writer collects the output. Message dispatches on the full type name to Struct, Value,
 * List or Timestamp and otherwise loops over the fields; Field leads back to Message for nested
 * ones. Failures travel two ways, as returned Errors and as an error recorded in the writer, and
 * Run checks both before it finishes the text.
 */
#include "pkg/api/v1/protojson.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pkg/base64/base64.h"
#include "pkg/json/json.h"
#include "pkg/utf8/utf8.h"

namespace zeltra::apiv1 {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// The same bounds as in convert.h, so change them together. Here a time outside them is an error,
// whereas FromTimestamp clamps it.
constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// Shortest round-trip text of a 32-bit float, in the same layout JSON
// writers use for doubles (exponent form below 1e-6 and from 1e21 on).
std::string FormatFloat32(float v) {
  char buf[64];
  const float a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but must print in fixed form.
  const bool exp = a != 0 && (a < 1e-6f || a >= 1e21f);
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // float. Fixed form is used only below 1e21, so 64 bytes are ample.
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  const size_t n = s.size();
  // to_chars writes at least two exponent digits; dropping the leading zero turns 1e-07 into 1e-7.
  // Large values start at e+21, so only negative exponents need this.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Starting years in March puts the leap day last, so month lengths
  // follow one formula. For 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369 and doy 306;
  // mp is then 10, giving day 1, month 1 and, after the final step, year 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down. An era is
  // 400 years, or 146097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March: 0 is March, 11 is February.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (m <= 2) ++y;
}

Result<std::string> FormatTimestamp(int64_t seconds, int32_t nanos) {
  // Checked before any formatting, which also guarantees a year from 1 to 9999 that fills exactly
  // four digits.
  if (seconds < kMinTimestampSeconds || seconds > kMaxTimestampSeconds || nanos < 0 || nanos > 999999999) {
    return Error::New("timestamp out of range: seconds=" + std::to_string(seconds) +
                      " nanos=" + std::to_string(nanos));
  }
  int64_t days = seconds / 86400;
  int64_t secs = seconds % 86400;
  // The remainder takes the sign of the seconds. Second -1 gives days 0 and secs -1, corrected to
  // day -1 and 86399, which is 1969-12-31T23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                        static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                        static_cast<long long>(secs % 60));
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    // Padded to nine digits, then cut to 3, 6 or 9: 500000000 gives .500, 123456000 gives .123456
    // and 1 gives .000000001.
    std::snprintf(frac, sizeof frac, "%09d", nanos);
    int digits = 9;
    if (nanos % 1000000 == 0) {
      digits = 3;
    } else if (nanos % 1000 == 0) {
      digits = 6;
    }
    out += '.';
    out.append(frac, digits);
  }
  out += 'Z';
  return out;
}

// kCanonical writes JSON field names, enum names, 64-bit integers as strings and timestamps as
// text. kPlain writes schema field names and bare numbers, and prints a Timestamp like an ordinary
// message.
enum class Form { kCanonical, kPlain };

// Meant for one Run: the writer keeps its output and error state, so each call of the public
// functions creates a new Printer.
class Printer {
 public:
  Printer(Form form, std::string indent)
      : form_(form), w_(json::EncodeOptions{std::move(indent), /*escape_html=*/false, false}) {}

  Result<std::string> Run(const pb::Message& m) {
    ZELTRA_TRY(Message(m));
    // Picks up errors the writer only recorded, such as a NaN in the plain form, which the walk
    // itself does not return.
    if (w_.error()) return w_.error();
    return w_.Finish();
  }

 private:
  bool canonical() const { return form_ == Form::kCanonical; }

  Error Message(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const std::string& name = d->full_name();
    // These three take their JSON shape in both forms; only Timestamp depends on the form.
    if (name == "google.protobuf.Struct") return Struct(m);
    if (name == "google.protobuf.Value") return Value(m);
    if (name == "google.protobuf.ListValue") return List(m);
    if (name == "google.protobuf.Timestamp" && canonical()) return Timestamp(m);

    const pb::Reflection* r = m.GetReflection();
    w_.BeginObject();
    // Fields come out in the order the schema declares them, which need not be the order of their
    // numbers.
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (!Present(m, f)) continue;
      w_.Key(canonical() ? f->json_name() : f->name());
      // Tested before is_repeated, which is true for map fields as well.
      if (f->is_map()) {
        ZELTRA_TRY(Map(m, f));
      } else if (f->is_repeated()) {
        w_.BeginArray();
        for (int k = 0; k < r->FieldSize(m, f); ++k) ZELTRA_TRY(Field(m, f, k));
        w_.EndArray();
      } else {
        ZELTRA_TRY(Field(m, f, -1));
      }
    }
    w_.EndObject();
    return Error();
  }

  bool Present(const pb::Message& m, const FD* f) const {
    const pb::Reflection* r = m.GetReflection();
    if (f->is_repeated()) return r->FieldSize(m, f) > 0;
    // For a scalar without presence tracking, HasField is false at zero. For oneof members,
    // optional fields and messages it tells whether they were set.
    if (!r->HasField(m, f)) return false;
    // The canonical form shows a set oneof member whatever its value; the
    // plain form leaves every zero value out.
    if (canonical() || f->containing_oneof() == nullptr) return true;
    return !IsZeroScalar(m, f);
  }

  // Consulted only for a set oneof member in the plain form. A message member never counts as
  // zero, so an empty one still prints; negative zero does count.
  static bool IsZeroScalar(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
      case FD::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
      case FD::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
      case FD::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
      case FD::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0;
      case FD::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0;
      case FD::CPPTYPE_BOOL: return !r->GetBool(m, f);
      case FD::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
      case FD::CPPTYPE_STRING: return r->GetString(m, f).empty();
      case FD::CPPTYPE_MESSAGE: return false;
    }
    return false;
  }

  // One value of field f: the singular value (index -1) or element `index`.
  Error Field(const pb::Message& m, const FD* f, int index) {
    const pb::Reflection* r = m.GetReflection();
    // Selects the repeated or singular accessor; reflection does not allow one to be used on the
    // other kind of field.
    const bool rep = index >= 0;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        w_.Int(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
        return Error();
      case FD::CPPTYPE_UINT32:
        w_.Uint(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
        return Error();
      case FD::CPPTYPE_INT64: {
        const int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
        // Quoted because many JSON readers hold numbers as doubles, which would turn
        // 9007199254740993 into 9007199254740992.
        if (canonical()) {
          w_.String(std::to_string(v));
        } else {
          w_.Int(v);
        }
        return Error();
      }
      case FD::CPPTYPE_UINT64: {
        const uint64_t v = rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
        if (canonical()) {
          w_.String(std::to_string(v));
        } else {
          w_.Uint(v);
        }
        return Error();
      }
      case FD::CPPTYPE_DOUBLE: {
        const double v = rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
        if (canonical() && !std::isfinite(v)) return NonFinite(v);
        w_.Float(v);
        return Error();
      }
      case FD::CPPTYPE_FLOAT: {
        const float v = rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
        if (!std::isfinite(v)) {
          if (canonical()) return NonFinite(v);
          w_.Float(v);  // records the unsupported-value error
          return Error();
        }
        // Written raw because widening to double would expose extra digits: 0.1f would print as
        // 0.10000000149011612 instead of 0.1.
        w_.Raw(FormatFloat32(v));
        return Error();
      }
      case FD::CPPTYPE_BOOL:
        w_.Bool(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
        return Error();
      case FD::CPPTYPE_ENUM: {
        const int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        if (!canonical()) {
          w_.Int(v);
        } else if (f->enum_type()->full_name() == "google.protobuf.NullValue") {
          // NullValue exists only to stand for JSON null, so its value name is not written.
          w_.Null();
        } else if (const pb::EnumValueDescriptor* ev = f->enum_type()->FindValueByNumber(v)) {
          w_.String(ev->name());
        } else {
          // A number the schema does not list has no name, so the canonical form falls back to the
          // number.
          w_.Int(v);
        }
        return Error();
      }
      case FD::CPPTYPE_STRING: {
        // The reference may point into this string, so it has to live as long as `v`.
        std::string scratch;
        const std::string& v =
            rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
        if (f->type() == FD::TYPE_BYTES) {
          // Bytes need not be UTF-8, so they are encoded in both forms and skip the check in Text.
          w_.String(base64::Encode(v));
          return Error();
        }
        return Text(v, f->full_name());
      }
      case FD::CPPTYPE_MESSAGE:
        // Going through Message again lets nested Struct, Value, ListValue and Timestamp fields
        // get their own shapes.
        return Message(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    }
    return Error();
  }

  Error Text(const std::string& v, const std::string& where) {
    // Only the canonical form refuses bad text; the plain form passes the bytes to the writer
    // unchecked. `where` names the field in the error.
    if (canonical() && !utf8::Valid(v)) return Error::New("invalid UTF-8 in string field " + where);
    w_.String(v);
    return Error();
  }

  Error NonFinite(double v) {
    // NaN is tested first because it compares false with everything and would otherwise come out
    // as "-Infinity".
    w_.String(std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity"));
    return Error();
  }

  // Map entries in ascending key order, keys written as text.
  Error Map(const pb::Message& m, const FD* f) {
    const pb::Reflection* r = m.GetReflection();
    const FD* key = f->message_type()->map_key();
    const FD* val = f->message_type()->map_value();
    // Pointers into the message, not copies; they hold because the message is not modified while
    // it prints. Sorting is needed since protobuf maps promise no iteration order.
    std::vector<const pb::Message*> entries;
    for (int k = 0; k < r->FieldSize(m, f); ++k) entries.push_back(&r->GetRepeatedMessage(m, f, k));
    // Compares keys in their own type, so integer key 2 comes before 10, where text order would
    // reverse them. False sorts before true.
    auto less = [key](const pb::Message* a, const pb::Message* b) {
      const pb::Reflection* ra = a->GetReflection();
      switch (key->cpp_type()) {
        case FD::CPPTYPE_STRING: return ra->GetString(*a, key) < ra->GetString(*b, key);
        case FD::CPPTYPE_INT32: return ra->GetInt32(*a, key) < ra->GetInt32(*b, key);
        case FD::CPPTYPE_INT64: return ra->GetInt64(*a, key) < ra->GetInt64(*b, key);
        case FD::CPPTYPE_UINT32: return ra->GetUInt32(*a, key) < ra->GetUInt32(*b, key);
        case FD::CPPTYPE_UINT64: return ra->GetUInt64(*a, key) < ra->GetUInt64(*b, key);
        case FD::CPPTYPE_BOOL: return !ra->GetBool(*a, key) && ra->GetBool(*b, key);
        default: return false;
      }
    };
    std::stable_sort(entries.begin(), entries.end(), less);
    w_.BeginObject();
    for (const pb::Message* e : entries) {
      const pb::Reflection* re = e->GetReflection();
      std::string k;
      switch (key->cpp_type()) {
        case FD::CPPTYPE_STRING:
          k = re->GetString(*e, key);
          // Returning with the object still open is fine: Run passes the error on and drops the
          // partial output.
          if (canonical() && !utf8::Valid(k)) return Error::New("invalid UTF-8 in map key of " + f->full_name());
          break;
        case FD::CPPTYPE_INT32: k = std::to_string(re->GetInt32(*e, key)); break;
        case FD::CPPTYPE_INT64: k = std::to_string(re->GetInt64(*e, key)); break;
        case FD::CPPTYPE_UINT32: k = std::to_string(re->GetUInt32(*e, key)); break;
        case FD::CPPTYPE_UINT64: k = std::to_string(re->GetUInt64(*e, key)); break;
        case FD::CPPTYPE_BOOL: k = re->GetBool(*e, key) ? "true" : "false"; break;
        default: break;
      }
      w_.Key(k);
      // An entry always has a value; an unset message value prints as {}.
      ZELTRA_TRY(Field(*e, val, -1));
    }
    w_.EndObject();
    return Error();
  }

  // Reached only in the canonical form. The fields are found by number, 1 for seconds and 2 for
  // nanos, and an instant out of range fails the whole print.
  Error Timestamp(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const pb::Descriptor* d = m.GetDescriptor();
    ZELTRA_ASSIGN_OR_RETURN(std::string text, FormatTimestamp(r->GetInt64(m, d->FindFieldByNumber(1)),
                                                              r->GetInt32(m, d->FindFieldByNumber(2))));
    w_.String(text);
    return Error();
  }

  // google.protobuf.Struct: a JSON object, keys in ascending order.
  Error Struct(const pb::Message& m) {
    const FD* fields = m.GetDescriptor()->FindFieldByNumber(1);
    const pb::Reflection* r = m.GetReflection();
    const FD* key = fields->message_type()->map_key();
    const FD* val = fields->message_type()->map_value();
    std::vector<std::pair<std::string, const pb::Message*>> entries;
    for (int k = 0; k < r->FieldSize(m, fields); ++k) {
      const pb::Message& e = r->GetRepeatedMessage(m, fields, k);
      // Keeps a copy of the key beside a pointer to the entry, so sorting does not go through
      // reflection for every comparison.
      entries.emplace_back(e.GetReflection()->GetString(e, key), &e);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    w_.BeginObject();
    for (const auto& [k, e] : entries) {
      if (canonical() && !utf8::Valid(k)) return Error::New("invalid UTF-8 in google.protobuf.Struct key");
      w_.Key(k);
      // Errors from nested values end the walk at once, so a Struct holding one unprintable value
      // yields no text.
      ZELTRA_TRY(Value(e->GetReflection()->GetMessage(*e, val)));
    }
    w_.EndObject();
    return Error();
  }

  Error List(const pb::Message& m) {
    const FD* values = m.GetDescriptor()->FindFieldByNumber(1);
    const pb::Reflection* r = m.GetReflection();
    w_.BeginArray();
    // Elements keep their order; an element with no kind set makes the list fail.
    for (int k = 0; k < r->FieldSize(m, values); ++k) ZELTRA_TRY(Value(r->GetRepeatedMessage(m, values, k)));
    w_.EndArray();
    return Error();
  }

  // google.protobuf.Value: exactly one kind must be set.
  Error Value(const pb::Message& m) {
    const pb::Reflection* r = m.GetReflection();
    const pb::OneofDescriptor* kind = m.GetDescriptor()->FindOneofByName("kind");
    const FD* f = kind != nullptr ? r->GetOneofFieldDescriptor(m, kind) : nullptr;
    // Stricter than FromProtoValue, which reads an unset kind as null.
    if (f == nullptr) return Error::New("google.protobuf.Value: no kind is set");
    switch (f->cpp_type()) {
      // The only enum among the kinds is null_value.
      case FD::CPPTYPE_ENUM: w_.Null(); return Error();
      case FD::CPPTYPE_DOUBLE: {
        const double v = r->GetDouble(m, f);
        // Refused in both forms. The strings used for ordinary double fields would read back here
        // as a string_value, not as a number.
        if (!std::isfinite(v)) {
          return Error::New("google.protobuf.Value: " + std::string(std::isnan(v) ? "NaN" : "infinity") +
                            " is not a JSON number");
        }
        w_.Float(v);
        return Error();
      }
      case FD::CPPTYPE_STRING: return Text(r->GetString(m, f), "google.protobuf.Value.string_value");
      case FD::CPPTYPE_BOOL: w_.Bool(r->GetBool(m, f)); return Error();
      // A struct_value or list_value; Message picks the matching method by type name, which closes
      // the recursion.
      case FD::CPPTYPE_MESSAGE: return Message(r->GetMessage(m, f));
      default: return Error::New("google.protobuf.Value: unexpected kind " + f->name());
    }
  }

  Form form_;
  json::Writer w_;
};

}  // namespace

// Gives either the complete text or an error, never partial JSON.
Result<std::string> MarshalJSON(const google::protobuf::Message& message, const JSONOptions& options) {
  return Printer(Form::kCanonical, options.indent).Run(message);
}

// Shares the whole walk with MarshalJSON, so a change to Printer must be checked against both
// forms.
Result<std::string> MarshalPlainJSON(const google::protobuf::Message& message) {
  return Printer(Form::kPlain, "").Run(message);
}

}  // namespace zeltra::apiv1
