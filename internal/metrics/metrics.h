// Counters the engine reports to. The suite ships no implementation: a
// program that exports metrics provides one and hands it to the runner.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace zeltra::metrics {

using Labels = std::map<std::string, std::string>;

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(double delta) = 0;
  virtual void Inc() = 0;
  // The counter narrowed to these label values.
  virtual std::shared_ptr<Counter> With(const Labels& labels) = 0;
};

}  // namespace zeltra::metrics
