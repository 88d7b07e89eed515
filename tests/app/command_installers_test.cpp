// Every module's install function names only commands of the table, and installs something.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/bootstrap.hpp"
#include "ipc/command_table.hpp"

namespace quelt_lib {
namespace {

// Runs the installers of the command table one at a time and compares the bodies before and after,
// position by position. The table is emptied first and after each installer, so what one puts in
// can't be credited to the next.
std::vector<CommandBody> current_bodies() {
  std::vector<CommandBody> out;
  for (const CommandEntry& e : command_table()) out.push_back(current_body(e));
  return out;
}

void take_back_every_body() {
  for (const CommandEntry& e : command_table()) install_command_body(e.name, nullptr);
}

TEST(CommandInstallers, EachInstallsBodiesUnderNamesOfTheTable) {
  take_back_every_body();
  const std::vector<CommandBody> none = current_bodies();
  for (const CommandInstaller& installer : command_installers()) {
    try {
      // A name that isn't in the table raises a logic_error; catching it here names the owner and
      // lets the remaining installers run.
      installer.install();
    } catch (const std::logic_error& e) {
      ADD_FAILURE() << installer.owner << ": " << e.what();
    }
    const std::vector<CommandBody> after = current_bodies();
    size_t installed = 0;
    for (size_t i = 0; i < after.size(); ++i) installed += after[i] != none[i] ? 1 : 0;
    EXPECT_GT(installed, 0u) << installer.owner << " installed no body";
    take_back_every_body();
  }
}

}  // namespace
}  // namespace quelt_lib
