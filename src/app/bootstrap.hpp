// The desktop application: configuration, managed state, window and event loop.
#pragma once

namespace quelt_lib {

// Runs the desktop application until it quits; the result is the process's exit status.
int run(int argc, char** argv);

}  // namespace quelt_lib
