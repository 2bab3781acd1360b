// Declarations for tests, built the way a state file would give them:
//
//   Declaration d = testing::Decl("file", "/etc/motd").State("present").Param("mode", "0644").Build();
//
// is what the document
//
//   file:
//     /etc/motd:
//       state: present
//       mode: "0644"
//
// parses to. Tests only; nothing outside tests links this.
#pragma once

#include <initializer_list>
#include <string>

#include "internal/statemgmt/types.h"
#include "pkg/value/value.h"

namespace zeltra::statemgmt::testing {

class Decl {
 public:
  // Resource `name` of module `module`, with no state and no parameters.
  Decl(std::string module, std::string name);

  Decl& State(std::string state) &;
  Decl&& State(std::string state) &&;
  // Sets one parameter, replacing an earlier value of the key. "state" is
  // not a parameter: a string sets the state, as in a state file; any other
  // value fails the running test, since no state file could hold it.
  Decl& Param(const std::string& key, value::Value v) &;
  Decl&& Param(const std::string& key, value::Value v) &&;
  // Param for every entry.
  Decl& Params(const value::Map& params) &;
  Decl&& Params(const value::Map& params) &&;

  Declaration Build() const;
  DeclarationPtr Ptr() const;

 private:
  Declaration d_;
};

// A list parameter: List({"eth0", "eth1"}).
value::Value List(std::initializer_list<value::Value> items);

}  // namespace zeltra::statemgmt::testing
