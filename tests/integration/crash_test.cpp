// Clients write settings, page state, todos, flows and bus messages while the
// server is killed with SIGKILL at random moments. After every restart each
// file parses, every todo answered 200 is there, each whole-file write holds
// the last acknowledged value or the one in flight with it, and the bus holds
// every acknowledged message newer than the oldest it kept.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/session_home.hpp"

using namespace corvantis;

namespace {

using nlohmann::json;
using testing_support::ServerProcess;

// One whole-file writer: the last value the server acknowledged and the
// ones sent after it (any of them may have reached the disk).
struct Whole {
  std::mutex mu;
  long acked = -1;
  long acks = 0;
  std::set<long> since;
  long count() {
    std::lock_guard l(mu);
    return acks;
  }
  void sending(long n) {
    std::lock_guard l(mu);
    since.insert(n);
  }
  void answered(long n, bool ok) {
    std::lock_guard l(mu);
    if (ok) {
      ++acks;
      acked = n;
      std::erase_if(since, [n](long x) { return x <= n; });
    }
  }
  // found: the number in the file, -1 when there is none, -2 when the file
  // holds what was there before any write of this test.
  bool allows(long found) {
    std::lock_guard l(mu);
    if (found < 0) return acked < 0;
    return found == acked || since.contains(found);
  }
};

long number_in(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix)) return -2;
  try {
    return std::stol(text.substr(prefix.size()));
  } catch (...) {
    return -2;
  }
}

// A request's status, 0 when the connection broke (the server was killed).
unsigned send(const std::string& method, const std::string& url, const json& body) {
  try {
    return testing_support::send_json(method, url, body).status;
  } catch (const std::exception&) {
    return 0;
  }
}

TEST(CrashConsistency, KilledAtRandomMomentsLosesNoAcknowledgedWrite) {
  testing_support::TempDir tmp;
  const auto home = tmp.path() / "home";
  std::mt19937 rng(20261212);
  Whole settings, page, flows;
  std::set<std::string> todos_acked;
  std::mutex todos_mu;
  std::atomic<long> counter{0};
  std::string ws;
  // The bus takes posts only from a live session of the agent's registry.
  testing_support::Sleeper agent;
  testing_support::write_entry(home, "crash-agent",
                               testing_support::entry_for(agent, "crash-agent", {{"name", "crash"}}));
  std::set<long> bus_acked;
  std::mutex bus_mu;

  // Twenty kills, and a last start that checks what the twentieth left.
  constexpr int kills = 20;
  for (int round = 0; round <= kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerProcess::Options o;
    o.home = home;
    auto server = std::make_unique<ServerProcess>(o);
    const auto base = server->base();

    // What survived the last kill.
    auto state = testing_support::get(base + "/api/state");
    ASSERT_EQ(state.status, 200u) << state.body;
    auto st = json::parse(state.body);
    ws = st["active"];
    if (round > 0) {
      EXPECT_TRUE(settings.allows(number_in(st["workspaces"][0]["name"], "w-"))) << st["workspaces"][0]["name"];
      auto ui = json::parse(testing_support::get(base + "/api/ui").body);
      EXPECT_TRUE(page.allows(ui["data"].value("crash.n", -1L))) << ui.dump();
      auto fl = json::parse(testing_support::get(base + "/api/flows").body);
      EXPECT_TRUE(fl.empty() ? flows.acked < 0 : flows.allows(number_in(fl[0]["name"], "f-"))) << fl.dump();
      auto todos = json::parse(testing_support::get(base + "/api/todos").body);
      std::set<std::string> have;
      for (const auto& t : todos) have.insert(t["text"].get<std::string>());
      for (const auto& t : todos_acked) EXPECT_TRUE(have.contains(t)) << "lost acknowledged todo " << t;
      std::set<long> kept;
      for (const auto& m : json::parse(testing_support::get(base + "/api/bus").body))
        kept.insert(number_in(m.value("text", ""), "b-"));
      {
        std::lock_guard l(bus_mu);
        // Only the newest messages are kept: every acknowledged one newer
        // than the oldest kept must be there, and all of them while the log
        // is not full.
        const long oldest = kept.size() < 200 || kept.empty() ? -1 : *kept.begin();
        for (long n : bus_acked) EXPECT_TRUE(n < oldest || kept.contains(n)) << "lost acknowledged bus message b-" << n;
      }
      for (const char* f : {"state.json", "ui.json", "todos.json", "flows.json", "bus.json"}) {
        auto text = files::read_file(home / ".corvantis" / f);
        if (!text) continue;
        EXPECT_FALSE(json::parse(*text, nullptr, false).is_discarded()) << f << " is damaged";
      }
    }
    if (round == kills) break;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
      while (!stop) {
        const long n = ++counter;
        auto s = st;
        s["workspaces"][0]["name"] = "w-" + std::to_string(n);
        settings.sending(n);
        settings.answered(n, send("PUT", base + "/api/state", s) == 200);
      }
    });
    clients.emplace_back([&] {
      while (!stop) {
        const long n = ++counter;
        page.sending(n);
        page.answered(n, send("PUT", base + "/api/ui", {{"ws", ws}, {"values", {{"crash.n", n}}}}) == 200);
      }
    });
    clients.emplace_back([&] {
      while (!stop) {
        const long n = ++counter;
        flows.sending(n);
        flows.answered(n, send("PUT", base + "/api/flows",
                               json::array({{{"id", "f"},
                                             {"name", "f-" + std::to_string(n)},
                                             {"nodes", json::array()},
                                             {"edges", json::array()}}})) == 200);
      }
    });
    clients.emplace_back([&] {
      while (!stop) {
        const auto text = "t-" + std::to_string(++counter);
        if (send("POST", base + "/api/todos/add", {{"text", text}}) == 200) {
          std::lock_guard l(todos_mu);
          todos_acked.insert(text);
        }
      }
    });
    clients.emplace_back([&] {
      while (!stop) {
        const long n = ++counter;
        if (send("POST", base + "/api/bus",
                 {{"from", "crash-agent"}, {"kind", "done"}, {"text", "b-" + std::to_string(n)}}) == 200) {
          std::lock_guard l(bus_mu);
          bus_acked.insert(n);
        }
      }
    });
    // Every kind of write is acknowledged at least once before each kill,
    // however slow the machine, so that every round checks them all.
    const auto todos_before = [&] {
      std::lock_guard l(todos_mu);
      return todos_acked.size();
    }();
    const auto bus_before = [&] {
      std::lock_guard l(bus_mu);
      return bus_acked.size();
    }();
    const auto settings_before = settings.count(), page_before = page.count(), flows_before = flows.count();
    EXPECT_TRUE(testing_support::eventually([&] {
      std::scoped_lock l(todos_mu, bus_mu);
      return todos_acked.size() > todos_before && bus_acked.size() > bus_before && settings.count() > settings_before &&
             page.count() > page_before && flows.count() > flows_before;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
    ::kill(server->pid(), SIGKILL);
    server->wait_exit(10000);
    stop = true;
    for (auto& c : clients) c.join();
    server.reset();
  }

  std::printf(
      "%d kills: %ld writes acknowledged (%ld settings, %ld page state, %ld flows, %zu todos, %zu bus messages) of %ld "
      "sent\n",
      kills, settings.count() + page.count() + flows.count() + static_cast<long>(todos_acked.size() + bus_acked.size()),
      settings.count(), page.count(), flows.count(), todos_acked.size(), bus_acked.size(), counter.load());
}

}  // namespace
