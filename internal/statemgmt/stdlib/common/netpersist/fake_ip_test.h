// A stand-in for `ip` that keeps links, addresses and routes in memory and
// answers the commands the network modules run, with the tool's own
// wording for missing devices. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/statemgmt/kit/kit.h"
#include "internal/statemgmt/stdlib/common/netpersist/netpersist.h"
#include "pkg/textfmt/textfmt.h"
#include "tests/support/tempdir.h"

namespace zeltra::statemgmt::stdlib::common::netpersist::testing {

// State of one interface as the fake keeps it. A new link starts down, with MTU 1500, no master
// and no addresses.
struct FakeLink {
  std::string kind;  // "" for a NIC
  std::string master;
  bool up = false;
  int mtu = 1500;
  std::vector<std::string> addrs;  // "10.0.0.1/24"
};

// One route, with destination and table kept as the text given in the command. Lookups compare
// that text, so two spellings of the same network count as different routes. Metric 0 stands for
// none and is not printed.
struct FakeRoute {
  bool v6 = false;
  std::string dst, gateway, dev, table;
  int metric = 0;
};

// A test fills links and routes, passes Runner() to the module, and afterwards inspects the same
// public fields or the recorded calls. Every command goes through Handle, which records it,
// applies planned failures, and then recognises it by the position of its arguments. Show commands
// answer with JSON built from the current state, so a module sees the effect of its own earlier
// changes.
class FakeIp {
 public:
  // Nothing is executed at this path; Handle uses the program name only in error messages.
  static constexpr const char* kPath = "/fake/ip";

  // Keyed by interface name.
  std::map<std::string, FakeLink> links;
  std::vector<FakeRoute> routes;
  // Every call, arguments joined by blanks.
  std::vector<std::string> calls;
  // A call whose joined arguments start with the key fails with this output
  // (exit 2).
  std::map<std::string, std::string> fail;
  // Kinds the "kernel" cannot create.
  std::vector<std::string> unknown_kinds;

  // The returned function holds a pointer to this object, so the fake must stay in place and
  // outlive each module that uses it.
  kit::CommandRunner Runner() {
    return [this](const context::Context&, const std::string& program, const std::vector<std::string>& args) {
      return Handle(program, args);
    };
  }

  // Only the calls that change something (no show commands).
  std::vector<std::string> Changes() const {
    // Selected by the text " show" in the joined call. A change that failed is listed too, because
    // Handle records calls before running them.
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.find(" show") == std::string::npos) out.push_back(c);
    }
    return out;
  }

 private:
  // Adds quotes without escaping, so names used in tests must hold no quotes or backslashes.
  static std::string Q(const std::string& s) { return "\"" + s + "\""; }

  // Builds the error a failed command gives, for example "/fake/ip link del br0: exit 1: Cannot
  // find device "br0"".
  Result<std::string> Fail(const std::string& program, const std::vector<std::string>& args, int code,
                           const std::string& out) {
    return Error::New(program + " " + kit::Join(args, " ") + ": exit " + std::to_string(code) + ": " + out);
  }

  // Master and kind are left out when empty, so a plain NIC has no linkinfo at all. Whether the
  // link is up shows only in AddrJson.
  std::string LinkJson(const std::string& name, const FakeLink& l) {
    std::string s = "[{\"ifindex\":3,\"ifname\":" + Q(name) + ",\"flags\":[\"BROADCAST\"],\"mtu\":" +
                    std::to_string(l.mtu);
    if (!l.master.empty()) s += ",\"master\":" + Q(l.master);
    if (!l.kind.empty()) s += ",\"linkinfo\":{\"info_kind\":" + Q(l.kind) + "}";
    return s + "}]\n";
  }

  std::string AddrJson(const std::string& name, const FakeLink& l) {
    std::string s = "[{\"ifname\":" + Q(name) + ",\"flags\":[\"BROADCAST\"" + (l.up ? ",\"UP\"" : "") +
                    "],\"mtu\":" + std::to_string(l.mtu) + ",\"addr_info\":[";
    for (size_t i = 0; i < l.addrs.size(); ++i) {
      size_t slash = l.addrs[i].find('/');
      bool v6 = l.addrs[i].find(':') != std::string::npos;
      s += std::string(i ? "," : "") + "{\"family\":\"" + (v6 ? "inet6" : "inet") + "\",\"local\":" +
           Q(l.addrs[i].substr(0, slash)) + ",\"prefixlen\":" + l.addrs[i].substr(slash + 1) + "}";
    }
    return s + "]}]\n";
  }

  Result<std::string> Handle(const std::string& program, std::vector<std::string> args) {
    std::string joined = kit::Join(args, " ");
    calls.push_back(joined);
    // Keys are tried in map order and the first matching prefix wins. The joined text still
    // contains a leading "-6", so a key for an IPv6 command must begin with it. A planned failure
    // returns before any state changes.
    for (const auto& [prefix, out] : fail) {
      if (joined.rfind(prefix, 0) == 0) return Fail(program, args, 2, out);
    }
    // The "-6" is removed from a copy, so the positions below hold for both families while errors
    // still quote the full command.
    std::vector<std::string> a = args;
    bool v6 = false;
    if (!a.empty() && a[0] == "-6") {
      v6 = true;
      a.erase(a.begin());
    }
    auto nodev = [&](const std::string& n) { return Fail(program, args, 1, "Device " + Q(n) + " does not exist."); };
    auto cannot = [&](const std::string& n) { return Fail(program, args, 1, "Cannot find device " + Q(n)); };
    if (a.size() == 6 && kit::Join(a, " ").rfind("-d -j link show dev", 0) == 0) {
      auto it = links.find(a[5]);
      if (it == links.end()) return nodev(a[5]);
      return LinkJson(a[5], it->second);
    }
    if (a.size() == 5 && a[0] == "-j" && a[1] == "addr" && a[2] == "show") {
      auto it = links.find(a[4]);
      if (it == links.end()) return nodev(a[4]);
      return AddrJson(a[4], it->second);
    }
    if (a.size() >= 2 && a[0] == "link" && a[1] == "add") {
      // The name follows the word "name" if there is one, otherwise it is the first argument:
      // "link add link eth0 name eth0.5 type vlan" creates eth0.5, and "link add br0 type bridge"
      // creates br0.
      std::string name, kind;
      for (size_t i = 2; i < a.size(); ++i) {
        if (a[i] == "type" && i + 1 < a.size()) kind = a[i + 1];
        if (a[i] == "name" && i + 1 < a.size()) name = a[i + 1];
      }
      if (name.empty()) name = a[2];
      for (const auto& k : unknown_kinds) {
        if (k == kind) return Fail(program, args, 2, "Error: Unknown device type.");
      }
      if (links.count(name)) return Fail(program, args, 2, "RTNETLINK answers: File exists");
      links[name].kind = kind;
      return std::string();
    }
    if (a.size() == 3 && a[0] == "link" && a[1] == "del") {
      if (!links.erase(a[2])) return cannot(a[2]);
      // Links that had the deleted one as master are released, so none keeps pointing at a device
      // that is gone.
      for (auto& [_, l] : links) {
        if (l.master == a[2]) l.master.clear();
      }
      return std::string();
    }
    if (a.size() == 5 && a[0] == "link" && a[1] == "set" && a[3] == "master") {
      // Both devices must exist, and the error names the first one missing.
      if (!links.count(a[2])) return cannot(a[2]);
      if (!links.count(a[4])) return cannot(a[4]);
      links[a[2]].master = a[4];
      return std::string();
    }
    if (a.size() >= 5 && a[0] == "link" && a[1] == "set" && a[2] == "dev") {
      auto it = links.find(a[3]);
      if (it == links.end()) return cannot(a[3]);
      // A setting other than mtu, up or down succeeds without effect.
      if (a[4] == "mtu") it->second.mtu = std::stoi(a[5]);
      if (a[4] == "up") it->second.up = true;
      if (a[4] == "down") it->second.up = false;
      return std::string();
    }
    if (a.size() == 5 && a[0] == "addr" && (a[1] == "add" || a[1] == "del") && a[3] == "dev") {
      auto it = links.find(a[4]);
      if (it == links.end()) return cannot(a[4]);
      auto& l = it->second.addrs;
      // Adding does not look for duplicates, and deleting an address that is not there succeeds.
      if (a[1] == "add") {
        l.push_back(a[2]);
      } else {
        std::erase(l, a[2]);
      }
      return std::string();
    }
    if (a.size() >= 6 && a[0] == "-j" && a[1] == "route" && a[2] == "show") {
      std::string table = a[4], dst = a[6];
      // -1 matches routes of any metric; only the nine-argument form carries a metric to filter
      // by, in its last argument.
      int metric = -1;
      if (a.size() == 9) metric = std::stoi(a[8]);
      std::string out = "[";
      int n = 0;
      for (const auto& r : routes) {
        if (r.v6 != v6 || r.table != table || r.dst != dst || (metric >= 0 && r.metric != metric)) continue;
        // A zero-length prefix of either family is printed as "default", although routes and the
        // query hold the numeric form.
        out += std::string(n++ ? "," : "") + "{\"dst\":" + Q(r.dst == "0.0.0.0/0" || r.dst == "::/0" ? "default" : r.dst);
        if (!r.gateway.empty()) out += ",\"gateway\":" + Q(r.gateway);
        if (!r.dev.empty()) out += ",\"dev\":" + Q(r.dev);
        if (r.metric) out += ",\"metric\":" + std::to_string(r.metric);
        out += "}";
      }
      return out + "]\n";
    }
    if (a.size() >= 3 && a[0] == "route" && (a[1] == "replace" || a[1] == "del")) {
      FakeRoute r;
      r.v6 = v6;
      r.dst = a[2];
      bool has_metric = false;
      // The rest is read as pairs of keyword and value; pairs with other keywords are skipped.
      for (size_t i = 3; i + 1 < a.size(); i += 2) {
        if (a[i] == "via") r.gateway = a[i + 1];
        if (a[i] == "dev") r.dev = a[i + 1];
        if (a[i] == "metric") r.metric = std::stoi(a[i + 1]), has_metric = true;
        if (a[i] == "table") r.table = a[i + 1];
      }
      // An IPv6 route given without a metric is stored with 1024, so a later show prints that
      // value, while an IPv4 one stays at 0 and prints none.
      if (!has_metric && v6) r.metric = 1024;
      for (auto it = routes.begin(); it != routes.end(); ++it) {
        // Family, destination, table and metric together identify a route, so replacing with
        // metric 200 leaves one with metric 100 in place. A del without a metric ignores it and
        // removes the first match in insertion order.
        bool same = it->v6 == r.v6 && it->dst == r.dst && it->table == r.table &&
                    (a[1] == "del" && !has_metric ? true : it->metric == r.metric);
        if (!same) continue;
        if (a[1] == "del") {
          routes.erase(it);
          return std::string();
        }
        *it = r;
        return std::string();
      }
      if (a[1] == "del") return Fail(program, args, 2, "RTNETLINK answers: No such process");
      if (!r.dev.empty() && !links.count(r.dev)) return cannot(r.dev);
      routes.push_back(r);
      return std::string();
    }
    // A command of any other shape fails loudly with its arguments instead of passing as a
    // success.
    return Fail(program, args, 255, "fake ip: unexpected arguments: " + joined);
  }
};

// The frame of a link module's fake-ip tests: boot-file dirs in a temp dir,
// a fake `ip` that knows `links`, and the module made on both.
class FakeIpModuleTest : public ::testing::Test {
 protected:
  using Factory = std::unique_ptr<kit::BuiltinModule> (*)(Dirs, std::string, kit::CommandRunner);

  FakeIpModuleTest(Factory make, std::map<std::string, FakeLink> links) {
    // These are only paths below the temporary directory; nothing creates them here.
    dirs_ = {dir_.Join("networkd"), dir_.Join("netplan")};
    // Filled before the module is made, so the links are already there if the factory runs a
    // command.
    ip_.links = std::move(links);
    m_ = make(dirs_, FakeIp::kPath, ip_.Runner());
  }
  CheckReply Check(const Declaration& d) { return m_->Check(ctx_, &d); }
  ApplyReply Apply(const Declaration& d) { return m_->Apply(ctx_, &d); }

  context::Context ctx_ = context::Context::Background();
  testsupport::TempDir dir_;
  Dirs dirs_;
  FakeIp ip_;
  // Declared last and so destroyed first, while ip_, to which the module's runner points, still
  // exists.
  std::unique_ptr<kit::BuiltinModule> m_;
};

}  // namespace zeltra::statemgmt::stdlib::common::netpersist::testing
