#include "internal/cli/webhook/webhook.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>

#include "internal/cli/program.h"
#include "internal/events/events.h"
#include "internal/webhook/outbound/store.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/ids/ids.h"
#include "pkg/json/json.h"
#include "pkg/strutil/strutil.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::cli::webhook {

namespace outbound = zeltra::webhook::outbound;

namespace {

// The event type of test deliveries; not a canonical type.
const events::EventType kTestEvent{"webhook.test"};
constexpr size_t kMaxSecretFile = 64 << 10;

// The flags every subcommand binds for itself.
struct storeFlag {
  std::string store = kDefaultStore;
  std::string output = "text";

  void bind(command::Command& cmd) {
    cmd.Flags().StringVar(&store, "store", "", kDefaultStore,
                          "path to the outbound subscriptions SQLite store (use ':memory:' for ephemeral)");
    cmd.Flags().StringVar(&output, "output", "", "text", "output format: text|json");
  }
};

enum class Format { Text, JSON };

// Checked before a command does anything, so that a typo costs nothing.
Result<Format> parseOutput(const std::string& value) {
  const std::string v = strutil::ToLower(value);
  if (v.empty() || v == "text") return Format::Text;
  if (v == "json") return Format::JSON;
  return Errorf("unknown --output %q (want text|json)", value);
}

Result<std::unique_ptr<outbound::SQLiteStore>> openStore(const std::string& path) {
  auto s = outbound::NewSQLiteStore(path);
  if (!s.ok()) return Errorf("open store at %q: %w", path, s.error());
  return std::move(*s);
}

// A copy for printing: a secret shows as "***", and so does a password
// written into the URL.
outbound::Subscription mask(outbound::Subscription s) {
  if (!s.Secret.empty()) s.Secret = "***";
  s.URL = httpclient::RedactURL(s.URL);
  return s;
}

std::string listText(const std::vector<std::string>& items) { return "[" + strutil::Join(items, " ") + "]"; }

std::string mapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

json::Writer jsonWriter() { return json::Writer({.indent = "  ", .escape_html = true, .trailing_newline = true}); }

void printSubscription(std::ostream& out, Format f, const outbound::Subscription& s) {
  if (f == Format::JSON) {
    json::Writer w = jsonWriter();
    outbound::WriteJSON(w, s);
    out << w.Finish();
    return;
  }
  out << Sprintf("id=%s name=%s url=%s enabled=%v\n", s.ID, s.Name, s.URL, s.Enabled);
  out << Sprintf("  events=%s\n", listText(s.Events));
  out << Sprintf("  secret=%s max_retries=%d timeout_sec=%d\n", s.Secret, s.MaxRetries, s.TimeoutSec);
  if (!s.Headers.empty()) out << Sprintf("  headers=%s\n", mapText(s.Headers));
}

void printSubscriptions(std::ostream& out, Format f, const std::vector<outbound::Subscription>& subs) {
  if (f == Format::JSON) {
    json::Writer w = jsonWriter();
    w.BeginArray();
    for (const auto& s : subs) outbound::WriteJSON(w, s);
    w.EndArray();
    out << w.Finish();
    return;
  }
  if (subs.empty()) {
    out << "(no subscriptions)\n";
    return;
  }
  for (const auto& s : subs) {
    out << Sprintf("%s\t%s\t%s\tenabled=%v\tevents=%s\n", s.ID, s.Name, s.URL, s.Enabled, listText(s.Events));
  }
}

void printDelivery(std::ostream& out, Format f, const outbound::DeliveryRecord& d) {
  if (f == Format::JSON) {
    json::Writer w = jsonWriter();
    outbound::WriteJSON(w, d);
    out << w.Finish();
    return;
  }
  out << Sprintf("id=%s sub=%s event=%s status=%s code=%d attempt=%d\n", d.ID, d.SubscriptionID, d.EventType,
                 d.Status.String(), d.StatusCode, d.Attempt);
  // The error may hold the start of the receiver's answer.
  if (!d.Error.empty()) out << Sprintf("  error: %s\n", textfmt::Printable(d.Error));
}

void printDeliveries(std::ostream& out, Format f, const std::vector<outbound::DeliveryRecord>& recs) {
  if (f == Format::JSON) {
    json::Writer w = jsonWriter();
    // No records is null, not an empty list, as scripts of this tool expect.
    if (recs.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& d : recs) outbound::WriteJSON(w, d);
      w.EndArray();
    }
    out << w.Finish();
    return;
  }
  if (recs.empty()) {
    out << "(no deliveries)\n";
    return;
  }
  for (const auto& d : recs) {
    out << Sprintf("%s\t%s\t%s\tcode=%d\tattempt=%d\n", d.ID, d.EventType, d.Status.String(), d.StatusCode, d.Attempt);
  }
}

// {"event":"webhook.test","subscription":<id>,"emitted_at":<time>}, one line.
std::string testPayload(const std::string& subscriptionID, const timeutil::Time& now) {
  json::Writer w({.indent = "", .escape_html = false, .trailing_newline = false});
  w.BeginObject();
  w.Key("event").String(kTestEvent.String());
  w.Key("subscription").String(subscriptionID);
  w.Key("emitted_at").String(now.UTC().FormatRFC3339Nano());
  w.EndObject();
  return w.Finish();
}

struct secretFlags {
  std::string value;
  std::string file;
};

// The secret from --secret, --secret-file or the environment, in that
// order; a secret on the command line is visible to every user of the
// host, so giving one earns a warning.
Result<std::string> resolveSecret(const command::Command& cmd, const secretFlags& f, const Deps& deps) {
  const bool given = !f.value.empty();
  if (given && !f.file.empty()) return Error::New("--secret and --secret-file cannot be used together");
  if (given) {
    cmd.err() << "warning: --secret is visible to other users of this host and may stay in the shell history; use "
                 "--secret-file or "
              << kSecretEnv << " instead\n";
    return f.value;
  }
  if (!f.file.empty()) {
    auto data = fsutil::ReadNamedInput(f.file, kMaxSecretFile);
    if (!data.ok()) return Errorf("--secret-file: %w", data.error());
    std::string_view secret = strutil::TrimRight(*data, "\r\n");
    if (secret.empty()) return Errorf("--secret-file %q holds no secret", f.file);
    return std::string(secret);
  }
  return deps.Getenv(kSecretEnv);
}

// A receiver URL a delivery can go to as written: no blank or control
// character (a URL holding one is either refused at every delivery or
// read by the receiver as something else), and a host to send to. Shown
// with its password masked.
Error checkURL(const std::string& url) {
  const bool clean = std::none_of(url.begin(), url.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
  if (!clean) return Errorf("invalid --url %q (no blanks or control characters)", httpclient::RedactURL(url));
  auto host = httpclient::Hostname(url);
  if (!host.ok() || host->empty())
    return Errorf("invalid --url %q (want a URL with a host)", httpclient::RedactURL(url));
  return {};
}

std::unique_ptr<command::Command> sub(std::string use, std::string short_desc, command::ArgsRule args) {
  auto c = std::make_unique<command::Command>(std::move(use), std::move(short_desc));
  c->args = std::move(args);
  return c;
}

std::unique_ptr<command::Command> newList() {
  auto cmd = sub("list", "List outbound subscriptions", command::ArbitraryArgs());
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  cmd->run = [sf](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Format f, parseOutput(sf->output));
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    ZELTRA_ASSIGN_OR_RETURN(auto subs, store->ListSubscriptions(c.context()));
    for (auto& s : subs) s = mask(std::move(s));
    printSubscriptions(c.out(), f, subs);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newCreate(std::shared_ptr<Deps> deps) {
  auto cmd = sub("create", "Create a new outbound subscription", command::ArbitraryArgs());
  cmd->long_desc =
      "Create a new outbound subscription.\n\nThe HMAC signing secret is read from --secret-file (one line; the line "
      "end is dropped) or from the environment variable " +
      std::string(kSecretEnv) +
      "; --secret also works, but shows the secret to every user of the host. The store keeps the secret, so it is "
      "created readable by its owner only.";
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  struct createFlags {
    std::string name, url, events, headers;
    secretFlags secret;
    int64_t maxRetries = 3;
    int64_t timeoutSec = 10;
    bool enabled = true;
  };
  auto f = std::make_shared<createFlags>();
  auto& fl = cmd->Flags();
  fl.StringVar(&f->name, "name", "", "", "subscription name");
  fl.StringVar(&f->url, "url", "", "", "receiver URL");
  fl.StringVar(
      &f->secret.value, "secret", "", "",
      std::string("HMAC signing secret (visible in the process list; prefer --secret-file or $") + kSecretEnv + ")");
  fl.StringVar(&f->secret.file, "secret-file", "", "", "file holding the HMAC signing secret");
  fl.StringVar(&f->events, "events", "", "", "comma-separated event-type glob list");
  fl.StringVar(&f->headers, "headers", "", "", "comma-separated k=v custom headers");
  fl.Int64Var(&f->maxRetries, "max-retries", "", 3, "max retries per delivery");
  fl.Int64Var(&f->timeoutSec, "timeout-sec", "", 10, "per-delivery timeout in seconds");
  fl.BoolVar(&f->enabled, "enabled", "", true, "subscription is enabled");
  cmd->run = [sf, f, deps](command::Command& c, const command::Args&) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Format format, parseOutput(sf->output));
    if (f->name.empty() || f->url.empty()) return Error::New("--name and --url are required");
    ZELTRA_ASSIGN_OR_RETURN(auto headers, parseHeaderCSV(f->headers));
    ZELTRA_TRY(checkURL(f->url));
    if (f->maxRetries < 0) return Errorf("invalid --max-retries %d (want 0 or more)", f->maxRetries);
    if (f->timeoutSec < 0) return Errorf("invalid --timeout-sec %d (want 0 or more)", f->timeoutSec);
    ZELTRA_ASSIGN_OR_RETURN(std::string secret, resolveSecret(c, f->secret, *deps));
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    const timeutil::Time now = deps->Now().UTC();
    outbound::Subscription s{
        .ID = deps->IDGen(),
        .Name = f->name,
        .URL = f->url,
        .Secret = std::move(secret),
        .Events = splitCSV(f->events),
        .Enabled = f->enabled,
        .Headers = std::move(headers),
        .MaxRetries = f->maxRetries,
        .TimeoutSec = f->timeoutSec,
        .CreatedAt = now,
        .UpdatedAt = now,
    };
    ZELTRA_TRY(store->CreateSubscription(c.context(), s));
    printSubscription(c.out(), format, mask(std::move(s)));
    return {};
  };
  return cmd;
}

Result<outbound::Subscription> findSubscription(outbound::SQLiteStore& store, const context::Context& ctx,
                                                const std::string& id) {
  ZELTRA_ASSIGN_OR_RETURN(auto found, store.GetSubscription(ctx, id));
  if (!found) return Errorf("subscription %q not found", id);
  return std::move(*found);
}

std::unique_ptr<command::Command> newShow() {
  auto cmd = sub("show <id>", "Show one subscription (secret masked)", command::ExactArgs(1));
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  cmd->run = [sf](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Format f, parseOutput(sf->output));
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    ZELTRA_ASSIGN_OR_RETURN(auto s, findSubscription(*store, c.context(), args[0]));
    printSubscription(c.out(), f, mask(std::move(s)));
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newDelete() {
  auto cmd = sub("delete <id>", "Delete a subscription", command::ExactArgs(1));
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  // The confirmation is one fixed line whatever --output says, so the
  // flag is accepted and not read.
  cmd->run = [sf](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    ZELTRA_TRY(store->DeleteSubscription(c.context(), args[0]));
    c.out() << Sprintf("deleted %s\n", args[0]);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newHistory() {
  auto cmd = sub("history <id>", "List recent delivery records for a subscription", command::ExactArgs(1));
  cmd->long_desc =
      "List recent delivery records for a subscription, newest first. An empty <id> (\"\") lists the records of "
      "every subscription.";
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  auto limit = std::make_shared<int64_t>(0);
  cmd->Flags().Int64Var(limit.get(), "limit", "", 0, "cap result count (0 = unlimited)");
  cmd->run = [sf, limit](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Format f, parseOutput(sf->output));
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    ZELTRA_ASSIGN_OR_RETURN(auto recs, store->ListDeliveries(c.context(), args[0], *limit));
    printDeliveries(c.out(), f, recs);
    return {};
  };
  return cmd;
}

std::unique_ptr<command::Command> newTest(std::shared_ptr<Deps> deps) {
  auto cmd = sub("test <id>", "POST a synthetic webhook.test payload to the subscription URL", command::ExactArgs(1));
  auto sf = std::make_shared<storeFlag>();
  sf->bind(*cmd);
  cmd->run = [sf, deps](command::Command& c, const command::Args& args) -> Error {
    ZELTRA_ASSIGN_OR_RETURN(Format f, parseOutput(sf->output));
    ZELTRA_ASSIGN_OR_RETURN(auto store, openStore(sf->store));
    ZELTRA_ASSIGN_OR_RETURN(auto s, findSubscription(*store, c.context(), args[0]));
    std::shared_ptr<outbound::Dispatcher> dispatcher = deps->Dispatcher;
    if (!dispatcher) {
      auto d = std::make_shared<outbound::HTTPDispatcher>();
      d->HTTPClient = httpclient::NewClient({.Timeout = std::chrono::seconds(30)});
      dispatcher = std::move(d);
    }
    const timeutil::Time now = deps->Now().UTC();
    outbound::DeliveryRecord rec{
        .ID = deps->IDGen(),
        .SubscriptionID = s.ID,
        .EventType = kTestEvent.String(),
        .EventID = "test-" + s.ID,
        .Status = outbound::StatusPending,
        .Attempt = 1,
        .DeliveredAt = now,
    };
    const std::string payload = testPayload(s.ID, now);
    // On record before anything goes out.
    ZELTRA_TRY(store->SaveDelivery(c.context(), rec));
    outbound::DeliverResult r = dispatcher->Deliver(c.context(), s, payload, rec.ID);
    rec.StatusCode = r.StatusCode;
    rec.DeliveredAt = deps->Now().UTC();
    rec.Status = r.Err ? outbound::StatusFailed : outbound::StatusSuccess;
    if (r.Err) rec.Error = r.Err.Message();
    Error saved = store->SaveDelivery(c.context(), rec);
    // The outcome is shown either way; a record left "pending" in the
    // store is the command's failure, not a silent one.
    printDelivery(c.out(), f, rec);
    return saved;
  };
  return cmd;
}

}  // namespace

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  text = strutil::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view part : strutil::Split(text, ",")) {
    part = strutil::TrimSpace(part);
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

Result<std::map<std::string, std::string>> parseHeaderCSV(std::string_view text) {
  std::map<std::string, std::string> out;
  text = strutil::TrimSpace(text);
  if (text.empty()) return out;
  for (std::string_view entry : strutil::Split(text, ",")) {
    entry = strutil::TrimSpace(entry);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq == entry.size() - 1) {
      return Errorf("invalid --headers entry %q (want k=v)", entry);
    }
    std::string name(strutil::TrimSpace(entry.substr(0, eq)));
    std::string value(strutil::TrimSpace(entry.substr(eq + 1)));
    if (Error err = httpclient::ValidateHeaderField(name, value)) {
      return Errorf("invalid --headers entry %q: %w", entry, err);
    }
    out[name] = value;
  }
  return out;
}

std::unique_ptr<command::Command> NewCommand(Deps deps) {
  if (!deps.IDGen) deps.IDGen = [] { return ids::NewUUID(); };
  if (!deps.Now) deps.Now = [] { return timeutil::Time::Now(); };
  if (!deps.Getenv) {
    deps.Getenv = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  }
  auto d = std::make_shared<Deps>(std::move(deps));

  auto root = NewPluginRoot({.Name = "zeltra-webhook",
                             .Short = "Zeltrane Core webhook subscriptions CLI",
                             .Silence = Silence::ErrorsAndUsage});
  auto outboundCmd = std::make_unique<command::Command>("outbound", "Manage outbound webhook subscriptions");
  outboundCmd->AddCommand(newList());
  outboundCmd->AddCommand(newCreate(d));
  outboundCmd->AddCommand(newShow());
  outboundCmd->AddCommand(newDelete());
  outboundCmd->AddCommand(newHistory());
  outboundCmd->AddCommand(newTest(d));
  root->AddCommand(std::move(outboundCmd));
  return root;
}

}  // namespace zeltra::cli::webhook
