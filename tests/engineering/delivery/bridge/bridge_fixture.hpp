// The session bridge and its commands in this process: the engineering test's states and hook
// server, the Delivery state on a manual clock, live terminal sessions, git projects registered
// for in-session delivery, and recorders of the UI events and desktop notifications.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engineering/delivery/delivery.hpp"
#include "engineering/delivery/records.hpp"
#include "engineering/engineering_fixture.hpp"

namespace quelt_test {

struct Terminal {
  std::string tab;
  uint64_t gen = 0;
  std::string token;
  std::filesystem::path root;
};

struct BridgeAnswer {
  unsigned status = 0;
  std::string body;
  std::string error;  // the body's "error", "" without one
  quelt_lib::core::json::Value json;
};

class BridgeTest : public EngineeringTest {
 protected:
  BridgeTest();
  ~BridgeTest() override;

  // A git repository with one commit, registered as a project; in-session delivery on or off.
  fs::path git_project(const std::string& name, bool enabled = true);
  void register_project(const fs::path& path, bool enabled);
  // An engineering record and a live session for the tab, as a terminal start makes them.
  Terminal open_terminal(const std::string& tab, const fs::path& root);
  // The session ends and its engineering record goes, as when the tab is closed.
  void close_terminal(const Terminal& terminal);

  // One POST to /quelt-delivery as the index server's tools send it.
  BridgeAnswer post(const Terminal& terminal, const std::string& body);
  BridgeAnswer post_as(const std::string& tab, const std::string& gen, const std::optional<std::string>& token,
                       const std::string& body);
  // propose with a valid request of `goal`; the proposal id ("" when refused).
  std::string propose(const Terminal& terminal, const std::string& goal);

  // A stored task of the project, inserted as admission does (newer ones later).
  void store_task(const std::string& id, const fs::path& project, const std::string& stage);

  std::vector<std::string> proposal_ids() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  std::vector<quelt_lib::core::json::Value> ui_events(const std::string& name) const;

  std::shared_ptr<quelt_lib::core::ManualClock> clock = std::make_shared<quelt_lib::core::ManualClock>();
  std::shared_ptr<quelt_lib::engineering::delivery::Delivery> delivery;

 private:
  struct Recorder {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::pair<std::string, std::string>> notifications;
  };
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

}  // namespace quelt_test
