/*
 * Checks, completes and prints the store's connection settings, and turns the PostgreSQL ones into
 * a connection string. Validate reads the values as given and changes nothing, while applyDefaults
 * edits the struct in place and takes zero or empty to mean unset. Both branch on Backend, but
 * applyDefaults passes over an unknown engine silently, so such a name is reported by Validate
 * alone. buildPostgresDSN fills in the port and SSL mode itself and so also works on settings that
 * had no defaults applied.
 */
#include "internal/state/config.h"

#include "pkg/duration/duration.h"
#include "pkg/json/json.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::state {

using namespace std::chrono_literals;

Error Config::Validate() const {
  if (Backend.empty()) return Error::New("state: Backend is required (sqlite or postgresql)");
  if (Backend == "sqlite") {
    // Tests the upper bound only; a negative count goes on to the shared check below, so 2 is
    // refused as too many for sqlite and -1 as negative.
    if (MaxOpenConns > 1) return textfmt::Errorf("state: sqlite MaxOpenConns must be 0 or 1; got %d", MaxOpenConns);
  } else if (Backend == "postgresql") {
    if (PostgreSQL.DSN.empty() &&
        (PostgreSQL.Host.empty() || PostgreSQL.Database.empty() || PostgreSQL.User.empty())) {
      return Error::New("state: postgresql requires DSN or Host+Database+User");
    }
  } else {
    return textfmt::Errorf("state: unknown Backend %q (want sqlite or postgresql)", Backend);
  }
  if (MaxOpenConns < 0) return textfmt::Errorf("state: MaxOpenConns must be non-negative; got %d", MaxOpenConns);
  if (MaxIdleConns < 0) return textfmt::Errorf("state: MaxIdleConns must be non-negative; got %d", MaxIdleConns);
  if (ConnMaxLife < 0ns) {
    return textfmt::Errorf("state: ConnMaxLife must be non-negative; got %s", duration::Format(ConnMaxLife));
  }
  return {};
}

void Config::applyDefaults() {
  if (Backend == "sqlite") {
    if (SQLite.Path.empty()) SQLite.Path = "./data/zeltrane.db";
    if (SQLite.BusyTimeout == 0ns) SQLite.BusyTimeout = 5s;
    if (MaxOpenConns == 0) MaxOpenConns = 1;
    if (MaxIdleConns == 0) MaxIdleConns = 1;
  } else if (Backend == "postgresql") {
    if (PostgreSQL.SSLMode.empty()) PostgreSQL.SSLMode = "require";
    if (MaxOpenConns == 0) MaxOpenConns = 25;
    if (MaxIdleConns == 0) MaxIdleConns = 5;
    if (ConnMaxLife == 0ns) ConnMaxLife = 30min;
  }
}

std::string Config::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("Backend").String(Backend);
  w.Key("SQLite").BeginObject();
  // Durations are written as nanosecond counts: 5s becomes 5000000000.
  w.Key("Path").String(SQLite.Path).Key("WAL").Bool(SQLite.WAL).Key("BusyTimeout").Int(SQLite.BusyTimeout.count());
  w.EndObject();
  w.Key("PostgreSQL").BeginObject();
  w.Key("Host").String(PostgreSQL.Host).Key("Port").Int(PostgreSQL.Port);
  w.Key("Database").String(PostgreSQL.Database).Key("User").String(PostgreSQL.User);
  w.Key("SSLMode").String(PostgreSQL.SSLMode);
  w.EndObject();
  w.Key("MaxOpenConns").Int(MaxOpenConns).Key("MaxIdleConns").Int(MaxIdleConns);
  w.Key("ConnMaxLife").Int(ConnMaxLife.count());
  w.EndObject();
  return w.Finish();
}

namespace {

// Appends one byte as %XX with upper-case hex digits.
void AppendPercentEscaped(std::string* out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(hex[c >> 4]);
  out->push_back(hex[c & 15]);
}

std::string Escape(std::string_view s, std::string_view keep) {
  std::string out;
  // The bytes are taken as unsigned char because std::isalnum is undefined for negative values,
  // which bytes from 0x80 up could otherwise be.
  for (unsigned char c : s) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercentEscaped(&out, c);
    }
  }
  return out;
}

// Differs from Escape in writing a space as +, the form used in a query string.
std::string FormEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscaped(&out, c);
    }
  }
  return out;
}

}  // namespace

std::string buildPostgresDSN(const PostgreSQLConfig& c) {
  if (!c.DSN.empty()) return c.DSN;
  // Leaves out ':', '@' and '/', which would end the user or password early: p@ss:w/rd becomes
  // p%40ss%3Aw%2Frd.
  const std::string_view userinfo_keep = "-_.~$&+,;=";
  std::string out = "postgres://";
  out += Escape(c.User, userinfo_keep) + ":" + Escape(c.Password, userinfo_keep) + "@";
  std::string port = std::to_string(c.Port == 0 ? 5432 : c.Port);
  // A colon marks an IPv6 address, whose own colons need brackets to stand apart from the port's:
  // [::1]:6000.
  if (c.Host.find(':') != std::string::npos) {
    out += "[" + c.Host + "]:" + port;
  } else {
    out += c.Host + ":" + port;
  }
  // Past the host, ':', '@' and '/' may stay, but '?' is escaped since it would start the query.
  out += "/" + Escape(c.Database, "-_.~$&+,;=:@/");
  out += "?sslmode=" + FormEncode(c.SSLMode.empty() ? "require" : c.SSLMode);
  return out;
}

}  // namespace zeltra::state
