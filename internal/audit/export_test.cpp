/*
 * Checks exports byte for byte and in their failure paths. Sinks are mostly lambdas that append to
 * a string, so a test can compare the whole output with a golden file or a literal, or that fail
 * and count their calls. The cases cover the three formats, opening and closing once, redaction,
 * entries that cannot be encoded, and the moment at which a write error surfaces, which differs
 * between JSON and buffered CSV.
 */
#include "internal/audit/export.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/tempdir.h"

namespace zeltra::audit {
namespace {

// Built from the source directory, so the golden files are found whatever directory the test runs
// in.
const std::string kGoldenDir = std::string(ZELTRA_SOURCE_DIR) + "/internal/audit/testdata/export/";

// Two entries that between them use every column: policy fields with
// characters JSON escapes, a violation, metadata that CSV must quote, and
// an entry held at an offset other than UTC with a fraction of a second.
std::vector<AuditEntry> Entries() {
  AuditEntry a;
  a.ID = "a1";
  a.Timestamp = timeutil::Time::Date(2025, 3, 1, 14, 5, 9);
  a.PolicyID = "p1";
  a.PolicyName = "No <root> & co";
  a.PolicyType = kPolicyTypeOPA;
  a.ResourceType = "file";
  a.Duration = std::chrono::nanoseconds(1500);
  a.Violations = {Violation{.Rule = "r1", .Message = "user root, uid 0", .Severity = Severity::High, .Path = "/user"}};
  a.EnforcementMode = EnforcementMode::Enforce;
  a.Severity = Severity::High;
  a.User = "alice";
  a.Action = "apply";
  a.Metadata = {{"note", "say \"hi\", ok"}, {"host", "web-1"}};

  AuditEntry b;
  b.ID = "b2";
  // The instant is 14:05:10.25 UTC held at +02:00. JSON keeps the offset and shows
  // 16:05:10.25+02:00, while CSV converts to UTC and shows 14:05:10.25Z.
  b.Timestamp = timeutil::Time::Date(2025, 3, 1, 14, 5, 10, 250000000).In(std::chrono::hours(2));
  b.Allowed = true;
  b.EnforcementMode = EnforcementMode::Audit;
  b.Severity = Severity::Low;
  b.Action = "login";
  return {a, b};
}

TEST(AuditExport, GoldenFiles) {
  for (const char* format : {"json", "jsonl", "csv"}) {
    // None, one and two entries cover the empty file, a file without a separator and a file with
    // one. The names follow from format and count, as in csv_2.golden.
    for (size_t n : {0, 1, 2}) {
      std::string golden = std::string(format) + "_" + std::to_string(n) + ".golden";
      std::string out;
      auto ex = NewExporter(
          [&out](std::string_view d) {
            out.append(d);
            return Error();
          },
          format);
      ASSERT_TRUE(ex.ok());
      std::vector<AuditEntry> entries = Entries();
      for (size_t i = 0; i < n; ++i) ASSERT_FALSE(ex->WriteEntry(entries[i])) << golden;
      // End must come before the comparison: it writes the closing bracket for JSON and the
      // buffered rows for CSV.
      ASSERT_FALSE(ex->End()) << golden;
      EXPECT_EQ(ex->count(), static_cast<int64_t>(n));
      EXPECT_EQ(out, testsupport::ReadFile(kGoldenDir + golden)) << golden;
    }
  }
}

TEST(AuditExport, ParseFormat) {
  struct Case {
    std::string in;
    std::optional<Format> want;
  };
  const Case cases[] = {
      {"json", Format::JSON}, {" JSONL\t", Format::JSONL}, {"Csv", Format::CSV},
      {"yaml", std::nullopt}, {"", std::nullopt},          {"json lines", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<Format> got = ParseFormat(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), "audit: invalid export format \"" + c.in + "\" (want json | jsonl | csv)");
      // A bad format name is a mistake in the request and not in an entry, so it must not match
      // the invalid-entry sentinel.
      EXPECT_FALSE(errors::Is(got.error(), ErrInvalidEntry));
    }
  }
  EXPECT_FALSE(NewExporter([](std::string_view) { return Error(); }, "xml").ok());
}

TEST(AuditExport, BeginAndEndOnce) {
  std::string out;
  Exporter ex(
      [&out](std::string_view d) {
        out.append(d);
        return Error();
      },
      Format::JSON);
  ASSERT_FALSE(ex.Begin());
  ASSERT_FALSE(ex.Begin());
  ASSERT_FALSE(ex.End());
  ASSERT_FALSE(ex.End());
  // If the repeated calls were not ignored, the output would be "[[]\n]\n".
  EXPECT_EQ(out, "[]\n");
}

TEST(AuditExport, RedactsACopy) {
  // Drops the metadata key host, replaces "root", clears the user, and leaves the replacement
  // empty so that "***" is used.
  auto cfg = NewRedactionConfig({"host"}, {"root"}, true, "");
  ASSERT_TRUE(cfg.ok());
  std::string out;
  Exporter ex(
      [&out](std::string_view d) {
        out.append(d);
        return Error();
      },
      Format::JSONL, *cfg);
  const AuditEntry a = Entries()[0];
  ASSERT_FALSE(ex.WriteEntry(a));
  // Compared with a newly built entry, which shows that redaction worked on a copy.
  EXPECT_EQ(a, Entries()[0]);
  // The user and host are gone and the violation message reads "user ***, uid 0". The policy name
  // still contains root, because patterns are applied to metadata values and violation texts, not
  // to the policy fields.
  EXPECT_EQ(
      out,
      R"({"id":"a1","timestamp":"2025-03-01T14:05:09Z","policy_id":"p1","policy_name":"No \u003croot\u003e \u0026 co",)"
      R"("policy_type":"opa","resource_type":"file","allowed":false,"duration":1500,)"
      R"("violations":[{"rule":"r1","message":"user ***, uid 0","severity":"high","path":"/user"}],)"
      R"("enforcement_mode":"enforce","severity":"high","action":"apply","metadata":{"note":"say \"hi\", ok"}})"
      "\n");
}

TEST(AuditExport, EntryThatCannotBeEncoded) {
  for (Format f : {Format::JSON, Format::JSONL}) {
    std::string out;
    Exporter ex(
        [&out](std::string_view d) {
          out.append(d);
          return Error();
        },
        f);
    std::vector<AuditEntry> entries = Entries();
    // A good entry goes first so that the bad one would need a comma before it in JSON. Had the
    // comma been sent ahead of the encoding, the file would end in ",]".
    ASSERT_FALSE(ex.WriteEntry(entries[1]));
    AuditEntry bad = entries[0];
    bad.Severity = Severity::FromNumber(5);
    Error err = ex.WriteEntry(bad);
    EXPECT_EQ(err.Message(), "audit: export marshal entry a1: audit: invalid audit entry: severity 5 out of range");
    EXPECT_TRUE(errors::Is(err, ErrInvalidEntry));
    EXPECT_EQ(ex.count(), 1);
    ASSERT_FALSE(ex.End());
    // Nothing of the bad entry was written: the file is still well formed.
    std::string b = R"({"id":"b2","timestamp":"2025-03-01T16:05:10.25+02:00","allowed":true,"duration":0,)"
                    R"("enforcement_mode":"audit","severity":"low","action":"login"})";
    EXPECT_EQ(out, f == Format::JSON ? "[" + b + "]\n" : b + "\n");
  }

  // CSV writes enumerations by name or number and never fails on them.
  std::string out;
  Exporter ex(
      [&out](std::string_view d) {
        out.append(d);
        return Error();
      },
      Format::CSV);
  AuditEntry odd = Entries()[1];
  odd.Severity = Severity::FromNumber(7);
  odd.EnforcementMode = EnforcementMode::Unknown;
  ASSERT_FALSE(ex.WriteEntry(odd));
  ASSERT_FALSE(ex.End());
  // The leading \n is the end of the header row. The four empty fields after the timestamp are the
  // policy columns and the resource type, and the timestamp is in UTC.
  EXPECT_NE(out.find("\nb2,2025-03-01T14:05:10.25Z,,,,,true,0,unknown,severity(7),,login,0,{}\n"), std::string::npos)
      << out;
}

TEST(AuditExport, WriteFailures) {
  const Error disk_full = Error::New("write /x: no space left on device");
  int writes = 0;
  auto failing = [&](std::string_view) {
    ++writes;
    return disk_full;
  };

  // JSON forms: the write error at once, not counted.
  Exporter json(failing, Format::JSONL);
  EXPECT_EQ(json.WriteEntry(Entries()[0]), disk_full);
  EXPECT_EQ(json.count(), 0);

  // CSV: small rows wait in the buffer, so the failure shows at End.
  writes = 0;
  Exporter csv(failing, Format::CSV);
  // The header and one small row stay below the buffer size, so this succeeds although the sink
  // would fail.
  ASSERT_FALSE(csv.WriteEntry(Entries()[0]));
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(csv.End(), disk_full);

  // A full buffer is written at once, and the failure sticks.
  writes = 0;
  Exporter big(failing, Format::CSV);
  AuditEntry large = Entries()[0];
  // A value of 5000 bytes exceeds the 4096-byte buffer by itself, which forces a write inside
  // WriteEntry.
  large.Metadata["blob"] = std::string(5000, 'x');
  EXPECT_EQ(big.WriteEntry(large), disk_full);
  EXPECT_EQ(big.WriteEntry(Entries()[1]), disk_full);
  EXPECT_EQ(big.End(), disk_full);
  // The header and the large row went out as one piece. The later WriteEntry and End return the
  // remembered error without calling the sink again.
  EXPECT_EQ(writes, 1);
}

TEST(AuditExport, StreamSink) {
  std::ostringstream ok;
  EXPECT_FALSE(StreamSink(ok)("abc"));
  EXPECT_EQ(ok.str(), "abc");
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(StreamSink(bad)("abc").Message(), "write: output stream failed");
}

}  // namespace
}  // namespace zeltra::audit
