/*
 * Creates a uniquely named folder for a run and deletes its whole tree when the owning value is
 * destroyed.
 */
#include "core/run_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"

namespace quelt_lib::core {

namespace fs = std::filesystem;

RunTempDir::~RunTempDir() {
  // A moved-from value has an empty path, so only the final owner deletes the folder.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Result<RunTempDir> create_run_temp_dir(std::string_view prefix) {
  Result<fs::path> base = private_temp_dir();
  if (!base) return fail(kRunTempDirFailed + base.error());
  fs::path dir = *base / ("quelt-" + std::string(prefix) + "-" + uuid_v4());
  // mkdir fails on a name that already exists, so an existing folder is never adopted.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(kRunTempDirFailed + os_error_text(errno));
  return RunTempDir(std::move(dir));
}

}  // namespace quelt_lib::core
