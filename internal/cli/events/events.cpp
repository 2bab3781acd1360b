/*
 * Builds the command tree that turns an operator's flags into EventService calls and prints the
 * replies. NewCommand puts the connection and the clock into one shared Program, and the builders
 * here return commands whose run closures hold that Program and their own flag storage. A run
 * checks the output format, parses what input it has, makes one call, and then writes either the
 * whole response as JSON or a shorter text form. Parsing comes before the call, so a bad flag
 * sends nothing. The helpers at the top convert between flag text, protobuf values and printed
 * columns.
 */
#include "internal/cli/events/events.h"

#include <algorithm>
#include <ostream>

#include "internal/cli/cpclient/inputs.h"
#include "internal/cli/cpclient/plugin.h"
#include "internal/cli/cpclient/timestamps.h"
#include "internal/cli/events/program.h"
#include "pkg/api/v1/convert.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/table/table.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::events {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;
using textfmt::Sprintf;

// ---- helpers ----

std::string SeverityName(v1::EventSeverity s) {
  // Proto3 enums are open: a server with more severities than this build can send a number that
  // has no case here, and default keeps it printable.
  switch (s) {
    case v1::EVENT_SEVERITY_DEBUG: return "debug";
    case v1::EVENT_SEVERITY_INFO: return "info";
    case v1::EVENT_SEVERITY_WARN: return "warn";
    case v1::EVENT_SEVERITY_ERROR: return "error";
    case v1::EVENT_SEVERITY_CRITICAL: return "critical";
    default: return "unknown";
  }
}

Result<v1::EventSeverity> SeverityFromName(std::string_view name) {
  std::string s = strutil::ToLowerUnicode(strutil::TrimSpaceUnicode(name));
  // Empty text is no error, because BuildEventFilter passes --min-severity through here even when
  // the flag was not given.
  if (s.empty()) return v1::EVENT_SEVERITY_UNSPECIFIED;
  if (s == "debug") return v1::EVENT_SEVERITY_DEBUG;
  if (s == "info") return v1::EVENT_SEVERITY_INFO;
  if (s == "warn" || s == "warning") return v1::EVENT_SEVERITY_WARN;
  if (s == "error") return v1::EVENT_SEVERITY_ERROR;
  if (s == "critical" || s == "fatal") return v1::EVENT_SEVERITY_CRITICAL;
  return Errorf("invalid severity %q (want debug|info|warn|error|critical)", name);
}

// Has three outcomes that callers must tell apart: an error, no payload (an empty optional), and a
// payload, which may be a Struct without fields.
Result<std::optional<google::protobuf::Struct>> ParseDataFlag(const std::string& text) {
  using Payload = std::optional<google::protobuf::Struct>;
  // Has to come before the look at text.front(), which is undefined on an empty string.
  if (text.empty()) return Payload();
  std::string doc = text;
  if (text.front() == '@') {
    // A bare "@" leaves an empty name, which is not caught here; the read fails on it and its
    // error is reported with the name "".
    std::string name = text.substr(1);
    // A file or a pipe (`@<(...)`); a device is refused, not read.
    auto content = fsutil::ReadNamedInput(name);
    if (!content.ok()) return Errorf("read --data file %q: %w", name, content.error());
    doc = *std::move(content);
  }
  // A protobuf Struct stores numbers as doubles, so they are decoded as such from the start;
  // integers beyond 2^53 may lose their last digits.
  auto v = json::Decode(doc, {.numbers_as_float = true});
  if (!v.ok()) return Errorf("parse --data JSON: %w", v.error());
  // JSON null means no payload, whereas "{}" goes on and gives a payload that is present but
  // empty.
  if (v->is_null()) return Payload();
  // A Struct is a JSON object at its top level, so "[1]" ends here with "cannot unmarshal array
  // into a JSON object".
  if (!v->is_map()) {
    return Errorf("parse --data JSON: %w",
                  Error::New(Sprintf("json: cannot unmarshal %s into a JSON object", json::KindName(*v))));
  }
  google::protobuf::Struct s;
  if (Error err = apiv1::ToStruct(*v, &s)) return Errorf("convert --data to proto Struct: %w", err);
  return Payload(std::move(s));
}

// Checks the inputs in a fixed order and returns the first error: the type and category conflict,
// then tags, severity, since and until. Only when they have all parsed does it decide whether
// there is a filter to send.
Result<std::optional<v1::EventFilter>> BuildEventFilter(const FilterInput& in,
                                                        const std::function<timeutil::Time()>& now) {
  using Filter = std::optional<v1::EventFilter>;
  if (!in.type.empty() && !in.category.empty()) return Error::New("--type and --category are mutually exclusive");
  ZELTRA_ASSIGN_OR_RETURN(auto tags, cpclient::ParseKeyValues(in.tags, "--tag"));
  ZELTRA_ASSIGN_OR_RETURN(v1::EventSeverity min, SeverityFromName(in.min_severity));
  // An empty flag gives the zero time, which the code below reads as "no bound". "2h" gives the
  // moment two hours before now().
  auto since = cpclient::ParseTimeFlag(in.since, now(), cpclient::TimeForms::TimestampOrDuration);
  if (!since.ok()) return Errorf("--since: %w", since.error());
  auto until = cpclient::ParseTimeFlag(in.until, now(), cpclient::TimeForms::TimestampOrDuration);
  if (!until.ok()) return Errorf("--until: %w", until.error());
  // Tags count as absent both when there is no map and when the map is empty, so a lone --tag ""
  // does not bring a filter into being.
  if (in.type.empty() && in.category.empty() && in.source.empty() && in.min_severity.empty() && since->IsZero() &&
      until->IsZero() && in.correlation_id.empty() && (!tags || tags->empty())) {
    return Filter();
  }
  v1::EventFilter f;
  f.set_type(in.type);
  // Categories are a repeated field, so adding an empty string would send one empty category
  // instead of none. The plain string fields need no such test, since setting them to "" leaves
  // them at their default.
  if (!in.category.empty()) f.add_categories(in.category);
  f.set_source(in.source);
  f.set_min_severity(min);
  f.set_correlation_id(in.correlation_id);
  // ParseKeyValues has already settled repeated keys, and the filter's map is still empty, so
  // insert, which keeps existing entries, drops nothing.
  if (tags) f.mutable_tags()->insert(tags->begin(), tags->end());
  // mutable_since() creates the timestamp by being called, so it must not run for an unset bound;
  // the request would then carry a time that was never typed.
  if (!since->IsZero()) apiv1::ToTimestamp(*since, f.mutable_since());
  if (!until->IsZero()) apiv1::ToTimestamp(*until, f.mutable_until());
  return Filter(std::move(f));
}

std::string FormatTagsCompact(const google::protobuf::Map<std::string, std::string>& tags) {
  return strutil::JoinKeyValues(tags, "\u2014");
}

// Presence is passed along with the value because an absent time reads as zero seconds; without
// the flag it could not be told from 1970-01-01T00:00:00Z.
std::string EventTime(const v1::Event& e) {
  return cpclient::FormatTimestamp(e.has_time(), e.time(), cpclient::kEmDashWhenUnset);
}

// The widths are minimums: "warn" is padded to 8 and followed by two blanks, so six blanks come
// after it, while a type of more than 30 characters pushes the rest to the right. The time has no
// width, so a line without one starts further left than its neighbours.
std::string CompactLine(const v1::Event* event) {
  const v1::Event& e = event ? *event : v1::Event::default_instance();
  return Sprintf("%s  %-8s  %-30s  %-20s  %s\n", EventTime(e), SeverityName(e.severity()), e.type(), e.source(),
                 FormatTagsCompact(e.tags()));
}

namespace {

// ---- list ----

struct ListFlags {
  // Storage that the flag parser writes into and the run closure of "list" reads.
  FilterInput filter;
  std::string cursor;
  // The registration of --limit names the same default, 50; change both together.
  int32_t limit = 50;
  bool desc = false;
};

Error PrintListTable(std::ostream& out, const v1::ListEventsResponse& resp) {
  // Leaves before the token is looked at, so an empty page prints no --cursor hint even if the
  // server sent a token.
  if (resp.events().empty()) return cpclient::WriteText(out, "no events\n");
  table::Table t({"TIME", "SEVERITY", "TYPE", "SOURCE", "ID"});
  for (const v1::Event& e : resp.events())
    t.AddRow({EventTime(e), SeverityName(e.severity()), e.type(), e.source(), e.id()});
  // A failed write returns at once, so the hint below never follows a broken table.
  ZELTRA_TRY(cpclient::WriteTable(out, t));
  // The hint is worded as the flag to add for the next page; the token is printed just as the
  // server gave it.
  if (!resp.next_page_token().empty()) {
    ZELTRA_TRY(cpclient::WriteText(out, Sprintf("\nnext page: --cursor %s\n", resp.next_page_token())));
  }
  return {};
}

std::unique_ptr<command::Command> NewList(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("list", "Paginated event list (structural filters)");
  cmd->long_desc =
      "List events matching the given structural filters. Cursor-based pagination via --cursor / --limit. For CEL "
      "filter expressions and long-running streams use `subscribe`; for ad-hoc historical playback use `replay`.\n\n"
      "Type and category are mutually exclusive.";
  // The flags keep raw pointers into this object after NewList has returned. The run closure
  // shares its ownership, which keeps it alive as long as the closure.
  auto f = std::make_shared<ListFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->filter.type, "type", "", "",
               "exact event type (e.g. agent.connect); mutually exclusive with --category");
  fl.StringVar(&f->filter.category, "category", "", "",
               "category fan-in (agent | job | state | system | user | policy)");
  fl.StringVar(&f->filter.source, "source", "", "", "exact event source");
  fl.StringVar(&f->filter.min_severity, "min-severity", "", "",
               "minimum severity (debug | info | warn | error | critical)");
  fl.StringVar(&f->filter.since, "since", "", "", "lower-bound timestamp (RFC3339 or duration like 1h / 5m)");
  fl.StringVar(&f->filter.until, "until", "", "", "upper-bound timestamp (RFC3339 or duration like 30m)");
  fl.StringVar(&f->filter.correlation_id, "correlation-id", "", "", "exact correlation id");
  // One value may hold several tags: "a=1,b=2" is split at the comma into two entries before
  // ParseKeyValues sees them.
  fl.StringSliceVar(&f->filter.tags, "tag", "", {}, "tag predicate key=value (repeatable, ANDed)");
  fl.StringVar(&f->cursor, "cursor", "", "", "pagination cursor from a prior page's next_page_token");
  fl.Int32Var(&f->limit, "limit", "", 50, "page size (max events returned)");
  fl.BoolVar(&f->desc, "desc", "", false, "return events newest-first (default ascending)");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    // Comes first so that a mistyped --output is refused before anything is sent, not after the
    // reply has arrived.
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(auto filter, BuildEventFilter(f->filter, p->now));
    v1::ListEventsRequest req;
    // Without a filter the field stays unset, which the server can tell from a filter that is
    // present but empty.
    if (filter) *req.mutable_filter() = *filter;
    req.set_page_token(f->cursor);
    // The size goes out as typed, 0 included; its meaning is left to the server.
    req.set_page_size(f->limit);
    req.set_descending(f->desc);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "ListEvents", &Client::ListEvents, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintListTable(c.out(), resp);
  };
  return cmd;
}

// ---- get ----

Error PrintGetTable(std::ostream& out, const v1::GetEventResponse& resp) {
  // A successful reply may still lack the event. That prints a line and counts as success; an
  // event the server reports as not found arrives as a call error instead.
  if (!resp.has_event()) return cpclient::WriteText(out, "no event returned\n");
  const v1::Event& e = resp.event();
  table::Table t({"FIELD", "VALUE"});
  t.AddRow({"id", e.id()});
  t.AddRow({"type", e.type()});
  t.AddRow({"source", e.source()});
  t.AddRow({"severity", SeverityName(e.severity())});
  t.AddRow({"time", EventTime(e)});
  // From here on a row appears only when it has something to show. The five rows above are always
  // there, so an unset time shows as a dash.
  if (!e.correlation_id().empty()) t.AddRow({"correlation_id", e.correlation_id()});
  if (!e.subject().empty()) t.AddRow({"subject", e.subject()});
  if (!e.tags().empty()) t.AddRow({"tags", FormatTagsCompact(e.tags())});
  // Names the way to see the payload instead of printing it, as a nested object would not fit a
  // table cell. A payload without fields gets no row.
  if (e.has_data() && e.data().fields_size() > 0) t.AddRow({"data", "(use --output json to inspect)"});
  return cpclient::WriteTable(out, t);
}

std::unique_ptr<command::Command> NewGet(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("get <event-id>", "Fetch one event by ID");
  // Guarantees that args[0] exists when run is called.
  cmd->args = command::ExactArgs(1);
  cmd->run = [p](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    v1::GetEventRequest req;
    req.set_event_id(args[0]);
    // The method name passed here becomes the prefix of a failed call's message, as in "GetEvent:
    // rpc error: ...".
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetEvent", &Client::GetEvent, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return PrintGetTable(c.out(), resp);
  };
  return cmd;
}

// ---- emit ----

struct EmitFlags {
  // The default "info" applies only when --severity is not given. An explicit --severity ""
  // reaches SeverityFromName as empty text and is sent as unspecified.
  std::string type, source, severity = "info", correlation_id, data;
  std::vector<std::string> tags;
};

std::unique_ptr<command::Command> NewEmit(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("emit", "Publish an event (sync; waits for NATS ack)");
  cmd->long_desc =
      "Emit one event through the EventService's EmitEvent RPC. The server stamps id + time if omitted. --data "
      "accepts inline JSON (e.g. --data '{\"k\":\"v\"}') or a @file.json path.";
  auto f = std::make_shared<EmitFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->type, "type", "", "", "event type (required, e.g. agent.connect)");
  fl.StringVar(&f->source, "source", "", "", "event source (required)");
  fl.StringVar(&f->severity, "severity", "", "info", "severity (debug | info | warn | error | critical)");
  fl.StringVar(&f->correlation_id, "correlation-id", "", "", "correlation id for trace propagation");
  fl.StringSliceVar(&f->tags, "tag", "", {}, "tag key=value (repeatable)");
  fl.StringVar(&f->data, "data", "", "", "structured payload as inline JSON or @file.json");
  (void)cmd->MarkFlagRequired("type");
  (void)cmd->MarkFlagRequired("source");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(v1::EventSeverity severity, SeverityFromName(f->severity));
    ZELTRA_ASSIGN_OR_RETURN(auto tags, cpclient::ParseKeyValues(f->tags, "--tag"));
    // With "@" and a pipe this waits for the pipe's writer, so it may take a while; the call has
    // not begun at that point.
    ZELTRA_ASSIGN_OR_RETURN(auto data, ParseDataFlag(f->data));
    // No flag sets the id, the time or the subject, so these stay absent from the request.
    v1::EmitEventRequest req;
    v1::Event* e = req.mutable_event();
    e->set_type(f->type);
    e->set_source(f->source);
    e->set_severity(severity);
    e->set_correlation_id(f->correlation_id);
    if (tags) e->mutable_tags()->insert(tags->begin(), tags->end());
    // Assigned only when there is a payload, because mutable_data() alone would already mark the
    // event as having one.
    if (data) *e->mutable_data() = *std::move(data);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "EmitEvent", &Client::EmitEvent, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    return cpclient::WriteText(c.out(), Sprintf("emitted %s\n", resp.event_id()));
  };
  return cmd;
}

// ---- types ----

std::unique_ptr<command::Command> NewTypes(std::shared_ptr<const Program> p) {
  // The server says how many types it has; this help does not count them.
  auto cmd = std::make_unique<command::Command>("types", "List the canonical event types the server advertises");
  cmd->long_desc =
      "Print every canonical event type the server advertises via GetEventTypes. Operator-defined subtypes within "
      "a known category are accepted by the server but NOT included here.";
  cmd->run = [p](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    ZELTRA_ASSIGN_OR_RETURN(
        auto resp, p->remote.Call(c.context(), "GetEventTypes", &Client::GetEventTypes, v1::GetEventTypesRequest()));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    table::Table t({"TYPE"});
    // Keeps the server's order; an empty list prints just the heading.
    for (const std::string& type : resp.types()) t.AddRow({type});
    return cpclient::WriteTable(c.out(), t);
  };
  return cmd;
}

// ---- stats ----

std::string SortedCounts(const google::protobuf::Map<std::string, int64_t>& counts) {
  // A protobuf map has no fixed iteration order, so the copy into std::map is what makes the
  // output the same from run to run, sorted by name.
  std::map<std::string, int64_t> sorted(counts.begin(), counts.end());
  table::Table t;
  for (const auto& [k, n] : sorted) t.AddRow({k, std::to_string(n)});
  return t.Render();
}

std::unique_ptr<command::Command> NewStats(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("stats", "Aggregate counts by event type + severity");
  cmd->long_desc =
      "Print total event count + per-type + per-severity breakdowns for the given window. Both window bounds accept "
      "RFC3339 timestamps or relative durations (1h, 30m).";
  // As with the other flags, the run closure shares these strings so that the pointers registered
  // below stay valid.
  auto since = std::make_shared<std::string>();
  auto until = std::make_shared<std::string>();
  cmd->Flags().StringVar(since.get(), "since", "", "", "lower bound (RFC3339 or duration)");
  cmd->Flags().StringVar(until.get(), "until", "", "", "upper bound (RFC3339 or duration)");
  cmd->run = [p, since, until](command::Command& c, const command::Args&) -> Error {
    ZELTRA_TRY(p->remote.CheckOutput());
    // Both bounds are read against a single p->now(), so "--since 1h --until 30m" spans exactly 30
    // minutes. BuildEventFilter, by contrast, reads the clock once per bound.
    ZELTRA_ASSIGN_OR_RETURN(
        cpclient::TimeWindow w,
        cpclient::ParseTimeWindow(*since, *until, p->now(), cpclient::TimeForms::TimestampOrDuration));
    v1::GetEventStatsRequest req;
    cpclient::SetTimeWindow(w, &req);
    ZELTRA_ASSIGN_OR_RETURN(auto resp, p->remote.Call(c.context(), "GetEventStats", &Client::GetEventStats, req));
    if (p->remote.JSON()) return cpclient::WriteProtoJSON(c.out(), resp);
    std::string text = Sprintf("total: %d\n\n", resp.total());
    // A section without counts is left out together with its heading. The blank line that
    // separates the sections belongs to this one, so the output ends without one when severities
    // follow.
    if (!resp.by_type().empty()) text += "BY TYPE\n" + SortedCounts(resp.by_type()) + "\n";
    if (!resp.by_severity().empty()) text += "BY SEVERITY\n" + SortedCounts(resp.by_severity());
    return cpclient::WriteText(c.out(), text);
  };
  return cmd;
}

}  // namespace

// Assembles the tool: the plugin supplies the root command and the connection, and the commands
// added below share both the connection and the clock.
std::unique_ptr<command::Command> NewCommand(Deps deps) {
  auto plugin = cpclient::NewPlugin<zeltrane::core::v1::EventService>(
      kPrefix,
      {.Name = "zeltra-events",
       .Short = "Zeltrane Core events operator CLI",
       .Long = Sprintf("Operator surface for the Zeltrane Core event bus \u2014 list / get / emit events; subscribe / "
                       "watch / replay event streams; inspect the taxonomy + storage stats.\n\n"
                       "All commands talk to the EventService gRPC on the running zeltra-server (default %s).",
                       cpclient::kDefaultServer),
       .ServerHelp = "events-service gRPC address (host:port)",
       .OutputHelp = "output format for non-streaming commands: table | json",
       .Silence = Silence::None},
      deps.Dial);
  // After this the clock can be called without a check, whether or not the caller supplied one.
  auto now = deps.Now ? deps.Now : [] { return timeutil::Time::Now(); };
  // The commands outlive this function, so the Program is held by shared pointer; it is const
  // because they all use the same one.
  auto p = std::make_shared<const Program>(Program{std::move(plugin.remote), now});
  auto root = std::move(plugin.root);
  root->AddCommand(NewList(p));
  root->AddCommand(NewGet(p));
  root->AddCommand(NewEmit(p));
  root->AddCommand(NewSubscribe(p));
  root->AddCommand(NewWatch(p));
  root->AddCommand(NewReplay(p));
  root->AddCommand(NewTypes(p));
  root->AddCommand(NewStats(p));
  return root;
}

}  // namespace zeltra::cli::events
