/*
 * Runs loggers against string streams and compares the exact lines they write, along with level
 * parsing, level names and correlation ids. Times differ from run to run, so most lines are
 * matched by regular expressions with a time pattern in front. MatchesRegex has to match the
 * entire text, which means an unexpected extra attribute or line fails a test as well.
 */
#include "internal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace zeltra::logging {
namespace {

using ::testing::MatchesRegex;

// Accepts Z or a numeric offset, since local time depends on the zone of the machine running the
// test. The pattern below it takes Z alone, as the text form is UTC.
const char* kMillis = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{2}:[0-9]{2})";
const char* kSeconds = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// The "verbose" with "xml" case has both words wrong and expects the level error, which pins the
// order of the checks. The messages must also quote the words in their original case.
TEST(NewTest, LevelCheckedBeforeFormat) {
  struct Case {
    std::string level, format, error;
  } cases[] = {
      {"INFO", "JSON", ""},
      {"Debug", "text", ""},
      {"warn", "LogFmt", ""},
      {"error", "json", ""},
      {"verbose", "xml", "level: \"verbose\" (must be debug, info, warn, or error)"},
      {"VERBOSE", "json", "level: \"VERBOSE\" (must be debug, info, warn, or error)"},
      {"info", "XML", "format: \"XML\" (must be json, logfmt, or text)"},
      {"", "json", "level: \"\" (must be debug, info, warn, or error)"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = New(c.level, c.format, &out);
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.error) << c.level << "/" << c.format;
  }
}

// The numbers matter as well as the names: levels are compared as integers, and LevelName counts
// its offsets from them. "warning" is refused because words must match in full.
TEST(ParseLevelTest, Values) {
  EXPECT_EQ(*parseLevel("DEBUG"), Level::Debug);
  EXPECT_EQ(static_cast<int>(*parseLevel("debug")), -4);
  EXPECT_EQ(static_cast<int>(*parseLevel("Info")), 0);
  EXPECT_EQ(static_cast<int>(*parseLevel("WARN")), 4);
  EXPECT_EQ(static_cast<int>(*parseLevel("error")), 8);
  EXPECT_FALSE(parseLevel("warning").ok());
}

// Fixes the order of the fields: time, level, message, the caller's attributes as given, then the
// correlation id. Numbers and booleans must come out unquoted. The backslashes in the pattern are
// doubled once for C++ and once for the regular expression.
TEST(LoggerTest, JSONRecordOrderAndCorrelationLast) {
  std::ostringstream out;
  Logger log = *New("info", "json", &out);
  auto ctx = WithCorrelationID(context::Context(), "0123456789abcdef0123456789abcdef");
  log.Info(ctx, "starting", {{"binary", "zeltractl"}, {"n", 3}, {"ok", true}, {"q", "a \"b\""}});
  EXPECT_THAT(out.str(), MatchesRegex(std::string("\\{\"time\":\"") + kMillis +
                                      "\",\"level\":\"INFO\",\"msg\":\"starting\",\"binary\":\"zeltractl\",\"n\":3,"
                                      "\"ok\":true,\"q\":\"a \\\\\"b\\\\\"\",\"correlation_id\":"
                                      "\"0123456789abcdef0123456789abcdef\"\\}\n"));
}

// One attribute for each reason to quote, next to two that need none: plain ASCII and valid UTF-8.
// 1500000000 nanoseconds must read 1.5s.
TEST(LoggerTest, TextFormUTCWholeSecondsAndQuoting) {
  std::ostringstream out;
  Logger log = *New("info", "text", &out);
  log.Info(context::Context(), "two words",
           {{"plain", "abc"}, {"empty", ""}, {"blank", "a b"}, {"eq", "a=b"}, {"quote", "a\"b"}, {"tab", "a\tb"},
            {"utf8", "grüße"}, {"d", std::chrono::nanoseconds(1500000000)}});
  EXPECT_THAT(out.str(), MatchesRegex(std::string("time=") + kSeconds +
                                      " level=INFO msg=\"two words\" plain=abc empty=\"\" blank=\"a b\" eq=\"a=b\" "
                                      "quote=\"a\\\\\"b\" tab=\"a\\\\tb\" utf8=grüße d=1.5s\n"));
}

// The logfmt format has no rewrite function, so the time keeps its milliseconds.
TEST(LoggerTest, LogfmtKeepsLocalMillis) {
  std::ostringstream out;
  Logger log = *New("info", "logfmt", &out);
  log.Info(context::Context(), "stopped", {{"binary", "zeltractl"}});
  EXPECT_THAT(out.str(), MatchesRegex(std::string("time=") + kMillis + " level=INFO msg=stopped binary=zeltractl\n"));
}

// At "warn" the threshold is 4, so Info (0) and Debug (-4) write nothing, while Warn (4) and Error
// (8) pass.
TEST(LoggerTest, LevelsFilter) {
  std::ostringstream out;
  Logger log = *New("warn", "json", &out);
  log.Info(context::Context(), "dropped");
  log.Debug(context::Context(), "dropped");
  EXPECT_EQ(out.str(), "");
  log.Warn(context::Context(), "kept");
  log.Error(context::Context(), "kept");
  EXPECT_THAT(out.str(), MatchesRegex(".*\"level\":\"WARN\".*\n.*\"level\":\"ERROR\".*\n"));
}

// The lowest level a CLI logger writes, from its level word and how the
// word is matched; unknown words give info, never an error.
TEST(CLILoggerTest, LevelWordAsWrittenOrInAnyCase) {
  struct Case {
    std::string word;
    LevelCase match;
    Level want;
  };
  // "WARN" and "Debug" appear under both matching rules: taken exactly they are unknown and fall
  // back to info, in any case they select their level.
  const Case cases[] = {
      {"debug", LevelCase::Exact, Level::Debug},   {"info", LevelCase::Exact, Level::Info},
      {"warn", LevelCase::Exact, Level::Warn},     {"error", LevelCase::Exact, Level::Error},
      {"WARN", LevelCase::Exact, Level::Info},     {"Debug", LevelCase::Exact, Level::Info},
      {"WARN", LevelCase::AnyCase, Level::Warn},   {"Debug", LevelCase::AnyCase, Level::Debug},
      {"ERROR", LevelCase::AnyCase, Level::Error}, {"warning", LevelCase::AnyCase, Level::Info},
      {"verbose", LevelCase::Exact, Level::Info},  {"", LevelCase::AnyCase, Level::Info},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Logger log = NewCLILogger(c.word, out, {.level_case = c.match});
    // Probes the threshold through Enabled at the four named levels. "WARN" matched exactly has to
    // admit Info, Warn and Error but not Debug.
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      EXPECT_EQ(log.Enabled(context::Context(), l), l >= c.want)
          << c.word << (c.match == LevelCase::Exact ? " exact, " : " any case, ") << LevelName(l);
    }
  }
}

// The context does carry an id here, so its absence from the output shows that CLI loggers ignore
// it. The two halves also show what logfmt_time changes: milliseconds in place of whole UTC
// seconds.
TEST(CLILoggerTest, TextRecordsWithoutCorrelationId) {
  auto ctx = WithCorrelationID(context::Context(), "0123456789abcdef0123456789abcdef");
  std::ostringstream text;
  NewCLILogger("info", text).Info(ctx, "phase", {{"n", 1}});
  EXPECT_THAT(text.str(), MatchesRegex(std::string("time=") + kSeconds + " level=INFO msg=phase n=1\n"));
  std::ostringstream logfmt;
  NewCLILogger("info", logfmt, {.logfmt_time = true}).Info(ctx, "phase", {{"n", 1}});
  EXPECT_THAT(logfmt.str(), MatchesRegex(std::string("time=") + kMillis + " level=INFO msg=phase n=1\n"));
}

// An empty id has to be treated like a missing one, with no correlation_id= at the end of the
// line.
TEST(LoggerTest, NoCorrelationIdWithoutOrWithEmptyId) {
  for (const auto& ctx : {context::Context(), WithCorrelationID(context::Context(), "")}) {
    std::ostringstream out;
    Logger log = *New("info", "logfmt", &out);
    log.Info(ctx, "m", {{"a", 1}});
    EXPECT_THAT(out.str(), MatchesRegex(".* msg=m a=1\n"));
  }
}

// With and WithGroup return new handlers, and both must still add the id. Under the open group g
// it is written as g.correlation_id, since it is added as one of the record's own attributes.
TEST(LoggerTest, DerivedLoggersStillAddCorrelationId) {
  std::ostringstream out;
  Logger log = *New("info", "logfmt", &out);
  auto ctx = WithCorrelationID(context::Context(), "feed");
  log.With({{"a", 1}}).Info(ctx, "m", {{"b", 2}});
  log.WithGroup("g").Info(ctx, "m", {{"b", 2}});
  std::string s = out.str();
  EXPECT_THAT(s, MatchesRegex(".* msg=m a=1 b=2 correlation_id=feed\n.* msg=m g.b=2 g.correlation_id=feed\n"));
}

// a was bound before g was opened and stays at the top level, while b lands inside it. The group
// "empty" receives no attributes and must not appear at all.
TEST(LoggerTest, GroupsNestInJSON) {
  std::ostringstream out;
  Logger log = *New("info", "json", &out);
  log.With({{"a", 1}}).WithGroup("g").With({{"b", 2}}).WithGroup("empty").Info(context::Context(), "m");
  EXPECT_THAT(out.str(), MatchesRegex(".*\"msg\":\"m\",\"a\":1,\"g\":\\{\"b\":2\\}\\}\n"));
}

// The handler is built directly, without the correlation wrapper, so the function sees just the
// record's fields and the caller's attribute. The recorded paths check that time, level and msg
// pass through it first with no groups, and that g is reported for the attribute inside it.
TEST(LoggerTest, ReplaceAttrSeesGroups) {
  std::ostringstream out;
  std::vector<std::string> seen;
  HandlerOptions opts;
  opts.replace_attr = [&](const std::vector<std::string>& groups, Attr a) {
    std::string path;
    for (const auto& g : groups) path += g + ".";
    seen.push_back(path + a.key);
    if (a.key == "secret") return Attr("secret", "***");
    return a;
  };
  Logger log(NewTextHandler(out, opts));
  log.WithGroup("g").Info(context::Context(), "m", {{"secret", "x"}});
  EXPECT_EQ(seen, (std::vector<std::string>{"time", "level", "msg", "g.secret"}));
  EXPECT_THAT(out.str(), MatchesRegex(".* msg=m g.secret=\\*\\*\\*\n"));
}

// A repeated id would leave the set with fewer than 20 members. The rest checks that an id stored
// in a context can be read back, and that a context without one gives "".
TEST(CorrelationTest, IdsAreHexAndFresh) {
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    std::string id = NewCorrelationID();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);
  auto ctx = WithCorrelationID(context::Context(), "abc");
  EXPECT_EQ(CorrelationIDFromContext(ctx), "abc");
  EXPECT_EQ(CorrelationIDFromContext(context::Context()), "");
}

TEST(LevelNameTest, Names) {
  EXPECT_EQ(LevelName(Level::Debug), "DEBUG");
  EXPECT_EQ(LevelName(Level::Info), "INFO");
  EXPECT_EQ(LevelName(Level::Warn), "WARN");
  EXPECT_EQ(LevelName(Level::Error), "ERROR");
  // 2 lies between Info (0) and Warn (4), so it is named from the base below it.
  EXPECT_EQ(LevelName(static_cast<Level>(2)), "INFO+2");
}

}  // namespace
}  // namespace zeltra::logging
