// Every mode but the relays lives in the application library (libquelt-app.so), which the
// executable loads only for them: the relays then start with the C and C++ runtimes alone, while
// the library brings ICU, SQLite, libcurl, GIO and the rest.
#pragma once

#include <filesystem>

namespace quelt_lib::relay {

inline constexpr const char* kAppLibraryName = "libquelt-app.so";
inline constexpr const char* kAppPathVariable = "QUELT_APP_PATH";

// `variable` when it is set and not empty, else `file_name` beside the running executable.
std::filesystem::path library_path(const char* variable, const char* file_name);

// Loads the library and runs its entry with the whole argument list; the result is the process's
// exit status. When the library cannot be loaded, says so on stderr and returns 1.
int run_app_library(int argc, char** argv);

}  // namespace quelt_lib::relay

// The library's one exported symbol: the mode chosen from the arguments, run to its end.
extern "C" int quelt_app_main(int argc, char** argv);
