#pragma once
#include <boost/asio/awaitable.hpp>

// Always-on team agents of each workspace.
namespace team {

// One reconciliation pass: starts the team agents that are not running.
// Started after every settings save; nobody waits for it.
boost::asio::awaitable<void> ensure();

}  // namespace team
