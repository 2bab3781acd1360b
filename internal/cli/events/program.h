// What the commands of zeltra-events share inside the package.
#pragma once

#include <functional>
#include <memory>

#include "internal/cli/cpclient/remote.h"
#include "internal/cli/events/events.h"

namespace zeltra::cli::events {

inline constexpr char kPrefix[] = "events";

struct Program {
  cpclient::Remote<Client> remote;
  std::function<timeutil::Time()> now;
};

// The stream commands (streams.cpp).
std::unique_ptr<command::Command> NewSubscribe(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewWatch(std::shared_ptr<const Program> p);
std::unique_ptr<command::Command> NewReplay(std::shared_ptr<const Program> p);

// The event's time as tables and lines show it: "—" when absent or zero.
std::string EventTime(const zeltrane::core::v1::Event& e);

}  // namespace zeltra::cli::events
