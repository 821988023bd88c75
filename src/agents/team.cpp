#include "agents/team.hpp"

namespace team {

// Until team agents are built, a pass has nothing to start.
boost::asio::awaitable<void> ensure() {
  co_return;
}

}  // namespace team
