/*
 * Checks that a registry of shared objects holds at most one object per type and finds it again by
 * that type. Registration reports success as a bool, and a refused one changes nothing, which the
 * list of type names and the lookups confirm. The last test swaps the registry of the whole
 * process, so it must put the saved one back before it ends.
 */
#include "state/state_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt_lib::registry_test {

struct First {
  int n = 0;
};
struct Second {};
struct Third {};
// Has no definition, so a lookup by this type must compile without needing its size.
struct OnlyDeclared;

TEST(StateRegistry, KeepsTheOrderOfRegistrationAndRefusesATypeTwice) {
  StateRegistry registry;
  auto first = std::make_shared<First>(First{1});
  EXPECT_TRUE(registry.manage(std::make_shared<Second>()));
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<First>(First{2})));
  // A null pointer is refused and does not occupy the type's place, so the next registration of
  // Third succeeds.
  EXPECT_FALSE(registry.manage(std::shared_ptr<Third>()));
  EXPECT_TRUE(registry.manage(std::make_shared<Third>()));

  EXPECT_EQ(registry.registered_types(),
            (std::vector<std::string>{"quelt_lib::registry_test::Second",
                                      "quelt_lib::registry_test::First",
                                      "quelt_lib::registry_test::Third"}));
  EXPECT_EQ(registry.try_get<First>(), first);  // the first registration stays
  // Const does not make a different type here: the lookup finds the same object.
  EXPECT_EQ(registry.try_get<const First>(), first);
}

TEST(StateRegistry, LooksUpByExactTypeIncludingTypesThatAreOnlyDeclared) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<First>(), nullptr);
  EXPECT_EQ(registry.try_get<OnlyDeclared>(), nullptr);
  ASSERT_TRUE(registry.manage(std::make_shared<Second>()));
  EXPECT_EQ(registry.try_get<First>(), nullptr);
  EXPECT_NE(registry.try_get<Second>(), nullptr);
}

TEST(StateRegistry, TheProcessRegistryCanBeReplacedForATest) {
  auto fresh = std::make_shared<StateRegistry>();
  std::shared_ptr<StateRegistry> saved = replace_app_registry(fresh);
  EXPECT_EQ(&app_registry(), fresh.get());
  ASSERT_TRUE(app_registry().manage(std::make_shared<Third>()));
  EXPECT_NE(fresh->try_get<Third>(), nullptr);
  // Each replacement hands back the registry it displaced, here the fresh one.
  EXPECT_EQ(replace_app_registry(saved), fresh);
  EXPECT_EQ(&app_registry(), saved.get());
}

}  // namespace quelt_lib::registry_test
