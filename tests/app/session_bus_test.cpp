// The session-bus address set at start where no bus can be had, so that no dbus-launch is tried.
#include <string>

#include <gtest/gtest.h>

#include "app/states.hpp"

namespace quelt_lib {
namespace {

TEST(SessionBus, StandInOnlyWhereNoBusCanBeHad) {
  struct Case {
    const char* what;
    SessionBusFacts facts;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"nothing to reach a bus with", {nullptr, "/run/user/7", false, false}, "unix:path=/run/user/7/bus"},
      {"an empty address counts as none", {"", "/run/user/7", false, false}, "unix:path=/run/user/7/bus"},
      {"an address of the user's own", {"unix:path=/x", "/run/user/7", false, false}, std::nullopt},
      {"a bus at the usual place", {nullptr, "/run/user/7", true, false}, std::nullopt},
      {"dbus-launch may start one", {nullptr, "/run/user/7", false, true}, std::nullopt},
      {"no runtime folder", {nullptr, nullptr, false, false}, std::nullopt},
      {"an empty runtime folder", {nullptr, "", false, false}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_bus_stand_in(c.facts), c.address) << c.what;
}

}  // namespace
}  // namespace quelt_lib
