// subscribe, watch and replay: commands that print events as they come,
// one line per event, rather than one answer.
#include <ostream>

#include "internal/cli/cpclient/inputs.h"
#include "internal/cli/cpclient/timestamps.h"
#include "internal/cli/events/program.h"
#include "pkg/api/v1/protojson.h"
#include "pkg/api/v1/status.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::events {

namespace v1 = zeltrane::core::v1;
using textfmt::Errorf;

namespace {

// JSON and JSONLines part ways only in replay, where JSON gathers the pages into one document.
// NewSubscribe turns JSON into JSONLines before it calls Follow, and WriteEvent treats whatever is
// not Compact as JSON lines.
enum class Mode { JSONLines, Compact, JSON };

// The output mode of subscribe and replay: what -o says when it was given
// on the command line, else JSON lines (whatever the root's default).
Result<Mode> StreamMode(const Program& p, command::Command& c) {
  // Checked before anything is opened, so a value such as yaml is refused without a call to the
  // server.
  ZELTRA_TRY(p.remote.CheckOutput(true));
  // The flag belongs to the root, so -o counts whether it stands before or after the command name.
  // Changed tells a given value from a default one; without it a plain subscribe would follow the
  // root's default.
  if (!c.Root()->PersistentFlags().Changed("output")) return Mode::JSONLines;
  const std::string& o = p.remote.globals().Output;
  if (o == "table") return Mode::Compact;
  if (o == "json") return Mode::JSON;
  return Mode::JSONLines;
}

Error WriteJSONLine(std::ostream& out, const v1::Event& e) {
  auto text = apiv1::MarshalJSON(e, {.indent = ""});
  if (!text.ok()) return Errorf("marshal event: %w", text.error());
  return cpclient::WriteText(out, *text + "\n");
}

Error WriteEvent(std::ostream& out, Mode mode, const v1::SubscribeEventsResponse& msg) {
  // A response without an event reaches CompactLine as a null pointer. The JSON branch needs no
  // such test, since protobuf's accessor hands back an empty default event.
  if (mode == Mode::Compact) return cpclient::WriteText(out, CompactLine(msg.has_event() ? &msg.event() : nullptr));
  return WriteJSONLine(out, msg.event());
}

// Reads the subscription to its end. The server closing the stream or
// cancelling the call is a normal end; an interrupt is not handled here
// (the program installs no signal handling, so the signal ends it). A call
// that fails before it delivered anything is reported as the call's
// failure: the RPC layer reports a subscription that could not be opened
// at its first receive.
Error Follow(const Program& p, command::Command& c, const v1::SubscribeEventsRequest& req, Mode mode) {
  // The stream uses the session's context and client, so the session is declared first and
  // destroyed last.
  ZELTRA_ASSIGN_OR_RETURN(auto session, p.remote.Open(c.context()));
  auto stream = apiv1::OpenServerStream<Client>(session.context(), session.client(), &Client::SubscribeEvents, req);
  // Only picks the wording of a failure: SubscribeEvents before the first message, stream recv
  // after it.
  bool received = false;
  for (;;) {
    v1::SubscribeEventsResponse msg;
    Result<bool> got = stream->Recv(&msg);
    if (!got.ok()) {
      // Tested before received, so a cancellation ends with success even when no event has come
      // yet.
      if (apiv1::CodeOf(got.error()) == apiv1::Code::kCanceled) return {};
      if (!received) return Errorf("SubscribeEvents: %w", got.error());
      return Errorf("stream recv: %w", got.error());
    }
    if (!*got) return {};
    received = true;
    ZELTRA_TRY(WriteEvent(c.out(), mode, msg));
  }
}

// What the flag parser fills in and the run functions read later. No command registers all of it:
// expression, queue_group and replay are set by subscribe, page_size by replay.
struct StreamFlags {
  FilterInput filter;
  std::string expression, queue_group;
  std::chrono::nanoseconds replay{0};
  int32_t page_size = 200;
};

// Registers four flags that all three commands take, differing only in the help prefix. The flags
// keep pointers into f, so f must outlive the parsing of cmd. Nothing is checked here;
// BuildEventFilter later refuses combinations such as --type with --category.
void AddNarrowFlags(command::Command& cmd, StreamFlags* f, const std::string& prefix) {
  auto& fl = cmd.Flags();
  fl.StringVar(&f->filter.type, "type", "", "", prefix + "exact event type");
  fl.StringVar(&f->filter.category, "category", "", "", prefix + "category fan-in");
  fl.StringVar(&f->filter.source, "source", "", "", prefix + "exact source");
  fl.StringVar(&f->filter.min_severity, "min-severity", "", "", prefix + "minimum severity");
}

}  // namespace

std::unique_ptr<command::Command> NewSubscribe(std::shared_ptr<const Program> p) {
  auto cmd =
      std::make_unique<command::Command>("subscribe", "Stream events from the bus (live; optional historical replay)");
  // -o json prints JSON lines too: a stream that never ends is never
  // gathered into one document.
  cmd->long_desc =
      "Open a server-streaming subscription. Output is JSON-lines by default (one event per line, jq-friendly); "
      "pass --output table for the compact one-line-per-event format used by `watch`. --output json prints the "
      "same JSON lines as the default: a live stream is never buffered into one document.\n\n"
      "CEL filter syntax: severity threshold uses the method form `severity.at_least('warn')` \u2014 plain `>=` "
      "lex-compares the string and gives the wrong ordering.";
  auto f = std::make_shared<StreamFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->expression, "filter", "", "",
               "CEL filter expression (e.g. severity.at_least('warn') && tags.role == 'web')");
  fl.DurationVar(&f->replay, "replay", "", std::chrono::nanoseconds(0),
                 "stream events from the last N (e.g. 60s) before going live");
  fl.StringVar(&f->queue_group, "queue-group", "", "", "NATS queue group for load-balanced consumers");
  AddNarrowFlags(*cmd, f.get(), "structural narrow: ");
  fl.StringSliceVar(&f->filter.tags, "tag", "", {}, "structural narrow: tag key=value (repeatable, ANDed)");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Mode mode, StreamMode(*p, c));
    ZELTRA_ASSIGN_OR_RETURN(auto filter, BuildEventFilter(f->filter, p->now));
    // An error when the seconds do not fit: 1000000h is 3,600,000,000 seconds, above the 32-bit
    // limit of 2,147,483,647. Like the two steps above, it runs before Follow opens a connection.
    ZELTRA_ASSIGN_OR_RETURN(int32_t replay, cpclient::Int32Seconds("--replay", f->replay));
    v1::SubscribeEventsRequest req;
    if (filter) *req.mutable_filter() = *filter;
    req.set_filter_expression(f->expression);
    req.set_replay_seconds(replay);
    req.set_queue_group(f->queue_group);
    return Follow(*p, c, req, mode == Mode::Compact ? Mode::Compact : Mode::JSONLines);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewWatch(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("watch", "Tail the event stream live (compact one-line-per-event)");
  cmd->long_desc =
      "Live tail of the event stream. Like `subscribe` but always renders compact one-line-per-event output (time | "
      "severity | type | source | tags) for human eyeballs. No replay; no CEL filter (use `subscribe` for those).";
  auto f = std::make_shared<StreamFlags>();
  AddNarrowFlags(*cmd, f.get(), "narrow: ");
  cmd->Flags().StringSliceVar(&f->filter.tags, "tag", "", {}, "narrow: tag key=value (repeatable, ANDed)");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    // The value is checked but not used: watch refuses -o yaml, yet accepts -o json and still
    // prints compact lines.
    ZELTRA_TRY(p->remote.CheckOutput(true));
    ZELTRA_ASSIGN_OR_RETURN(auto filter, BuildEventFilter(f->filter, p->now));
    v1::SubscribeEventsRequest req;
    if (filter) *req.mutable_filter() = *filter;
    return Follow(*p, c, req, Mode::Compact);
  };
  return cmd;
}

std::unique_ptr<command::Command> NewReplay(std::shared_ptr<const Program> p) {
  auto cmd = std::make_unique<command::Command>("replay", "Historical-only playback (no live tail)");
  cmd->long_desc =
      "Iterate the EventStore for events in [since, until), emitting one JSON line per event. Exits when the window "
      "is exhausted. Useful for forensic / audit work; for ongoing tailing use `subscribe` or `watch`.\n\n"
      "--since is required.";
  auto f = std::make_shared<StreamFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->filter.since, "since", "", "", "lower bound (RFC3339 or duration like 1h); REQUIRED");
  fl.StringVar(&f->filter.until, "until", "", "", "upper bound (RFC3339 or duration like 30m); defaults to now");
  AddNarrowFlags(*cmd, f.get(), "narrow: ");
  fl.StringVar(&f->filter.correlation_id, "correlation-id", "", "", "narrow: exact correlation id");
  fl.StringSliceVar(&f->filter.tags, "tag", "", {}, "narrow: tag key=value (repeatable, ANDed)");
  fl.Int32Var(&f->page_size, "page-size", "", 200, "events per ListEvents round-trip");
  (void)cmd->MarkFlagRequired("since");
  cmd->run = [p, f](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Mode mode, StreamMode(*p, c));
    // Built once for the whole walk, so a relative --since is resolved against the clock a single
    // time and every page is asked for with the same lower bound.
    ZELTRA_ASSIGN_OR_RETURN(auto filter, BuildEventFilter(f->filter, p->now));
    // The required mark only catches a flag that was left out; --since "" passes it and yields no
    // lower bound, so it is refused here.
    if (!filter || !filter->has_since()) return Error::New("--since is required");
    ZELTRA_ASSIGN_OR_RETURN(auto session, p->remote.Open(c.context()));
    v1::ListEventsResponse gathered;
    std::string token;
    // Lives across the loop because it has to recognise a token the server has already sent.
    cpclient::PageWalk walk;
    for (;;) {
      v1::ListEventsRequest req;
      *req.mutable_filter() = *filter;
      req.set_page_token(token);
      req.set_page_size(f->page_size);
      ZELTRA_ASSIGN_OR_RETURN(auto page, session.Call("ListEvents", &Client::ListEvents, req));
      for (const v1::Event& e : page.events()) {
        // Only this mode holds events back. If a later page fails, the function returns before
        // anything is printed, while the other modes leave the earlier pages' lines written.
        if (mode == Mode::JSON) {
          *gathered.add_events() = e;
        } else if (mode == Mode::Compact) {
          ZELTRA_TRY(cpclient::WriteText(c.out(), CompactLine(&e)));
        } else {
          ZELTRA_TRY(WriteJSONLine(c.out(), e));
        }
      }
      // The token alone decides the end: a page with no events but a token is followed by another
      // request.
      if (page.next_page_token().empty()) break;
      token = page.next_page_token();
      ZELTRA_TRY(walk.Next("ListEvents", token));
    }
    // Only events were copied into gathered, so the document carries no page token; an empty
    // window prints {}.
    if (mode == Mode::JSON) return cpclient::WriteProtoJSON(c.out(), gathered);
    return {};
  };
  return cmd;
}

}  // namespace zeltra::cli::events
