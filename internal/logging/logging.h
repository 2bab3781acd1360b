// Structured logging: records of a time, a level, a message and ordered
// attributes, written one per line as JSON or as key=value pairs.
//
// Every logger made by New adds the correlation id that the context of a
// call carries ("correlation_id", after the caller's attributes), so all
// records of one run can be found together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/timeutil.h"

namespace zeltra::logging {

// Order values: a record is written when its level is at least the logger's.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR" (others as "INFO+2" and the like).
std::string LevelName(Level l);

struct Attr;
using Attrs = std::vector<Attr>;

// One attribute value. A group holds attributes of its own.
struct AttrValue {
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, timeutil::Time, Attrs> v;
};

struct Attr {
  std::string key;
  AttrValue value;

  Attr(std::string k, std::string v) : key(std::move(k)), value{std::move(v)} {}
  Attr(std::string k, const char* v) : key(std::move(k)), value{std::string(v)} {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value{std::string(v)} {}
  Attr(std::string k, int v) : key(std::move(k)), value{int64_t{v}} {}
  Attr(std::string k, long v) : key(std::move(k)), value{int64_t{v}} {}
  Attr(std::string k, long long v) : key(std::move(k)), value{int64_t{v}} {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value{uint64_t{v}} {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value{uint64_t{v}} {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value{uint64_t{v}} {}
  Attr(std::string k, double v) : key(std::move(k)), value{v} {}
  Attr(std::string k, bool v) : key(std::move(k)), value{v} {}
  Attr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value{v} {}
  Attr(std::string k, timeutil::Time v) : key(std::move(k)), value{v} {}
  Attr(std::string k, Attrs group) : key(std::move(k)), value{std::move(group)} {}
  Attr(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}
};

struct Record {
  timeutil::Time time;
  Level level = Level::Info;
  std::string message;
  Attrs attrs;
};

// Formats and writes records.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const context::Context& ctx, Level level) const = 0;
  virtual Error Handle(const context::Context& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) const = 0;
};

// Rewrites one attribute before it is written; `groups` names the groups
// the attribute sits in (empty at the top level). The record's own time,
// level and message pass through it too, under the keys "time", "level"
// and "msg".
using ReplaceAttr = std::function<Attr(const std::vector<std::string>& groups, Attr attr)>;

struct HandlerOptions {
  Level level = Level::Info;
  ReplaceAttr replace_attr;
};

// One JSON object per line: "time", "level", "msg", then the attributes.
std::shared_ptr<Handler> NewJSONHandler(std::ostream& out, HandlerOptions options);
// key=value pairs per line, values quoted when they hold a blank, a quote,
// an equals sign or an unprintable character (or are empty).
std::shared_ptr<Handler> NewTextHandler(std::ostream& out, HandlerOptions options);

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Log(const context::Context& ctx, Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(const context::Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(ctx, Level::Debug, msg, std::move(attrs));
  }
  void Info(const context::Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(ctx, Level::Info, msg, std::move(attrs));
  }
  void Warn(const context::Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(ctx, Level::Warn, msg, std::move(attrs));
  }
  void Error(const context::Context& ctx, std::string_view msg, Attrs attrs = {}) const {
    Log(ctx, Level::Error, msg, std::move(attrs));
  }
  bool Enabled(const context::Context& ctx, Level level) const { return handler_->Enabled(ctx, level); }

  // A logger whose records all carry these attributes (before their own).
  Logger With(const Attrs& attrs) const { return Logger(handler_->WithAttrs(attrs)); }
  // A logger whose later attributes sit inside the group `name`.
  Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

// A logger at `level` ("debug", "info", "warn", "error", any case) in
// `format` ("json", "text", "logfmt", any case) writing to `out` (standard
// output when null). The level is checked first:
// "level: %q (must be debug, info, warn, or error)",
// "format: %q (must be json, logfmt, or text)", quoting the text as given.
Result<Logger> New(std::string_view level, std::string_view format, std::ostream* out = nullptr);

Result<Level> parseLevel(std::string_view text);

// How a program's level word is matched: as written ("WARN" is then an
// unknown word) or whatever its letter case.
enum class LevelCase { Exact, AnyCase };

struct CLILoggerOptions {
  LevelCase level_case = LevelCase::Exact;
  // The record's time as logfmt writes it (local, milliseconds) rather
  // than as the text form does (UTC, whole seconds).
  bool logfmt_time = false;
};

// The logger a command-line program makes from its --log-level word:
// key=value records on `out`; "debug", "info", "warn" and "error" select
// those levels and any other word selects info, never an error. Its
// records carry no correlation id.
Logger NewCLILogger(std::string_view level, std::ostream& out, CLILoggerOptions options = {});

// The text format's rewrite: the record's time at the top level becomes
// UTC in RFC 3339 with whole seconds.
ReplaceAttr withTextReplaceAttr();

// Adds the context's correlation id to every record it passes on.
class correlationHandler final : public Handler {
 public:
  explicit correlationHandler(std::shared_ptr<Handler> inner) : inner_(std::move(inner)) {}
  bool Enabled(const context::Context& ctx, Level level) const override { return inner_->Enabled(ctx, level); }
  Error Handle(const context::Context& ctx, const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(const Attrs& attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<Handler> inner_;
};

context::Context WithCorrelationID(const context::Context& ctx, std::string id);
// The id the context carries, or "".
std::string CorrelationIDFromContext(const context::Context& ctx);
// 32 lower-case hexadecimal digits of 16 random bytes.
std::string NewCorrelationID();

}  // namespace zeltra::logging
