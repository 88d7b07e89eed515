// Unzip of hostile archives into a scratch folder that holds links to a folder beside it: no byte
// may land outside the destination, through names, links or sizes, and the archive itself is left
// as it was. The input is an archive's bytes, or the pieces of one to build.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include <zip.h>

#include "fsx/zip.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace fs = std::filesystem;

// Every path under `root` with its kind, size and content, `skip` left out; links not followed.
std::map<std::string, std::string> tree_of(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    std::string what;
    if (it->is_symlink(ec)) {
      what = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file(ec)) {
      std::ifstream in(it->path(), std::ios::binary);
      what = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      what = "other";
    }
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Archives may carry folders without owner permissions; give them back so the scratch can go.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(root.c_str(), 0700);
  fs::remove_all(root, ec);
  if (ec) property_failed("the destination cannot be removed", ec.message());
}

// An archive built from the input's pieces (name, data, name, data...), so that hostile names and
// layouts reach extraction with valid checksums. Bit 0 of `flags` marks every entry a link. "$BASE"
// in a name stands for the scratch folder's absolute path, so that absolute names aim at the
// folder the check watches.
void build_archive(const fs::path& path, const fs::path& base, uint8_t flags, InputReader& in) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) property_failed("cannot build an archive");
  while (!in.empty()) {
    std::string name(in.take_piece());
    for (size_t at; (at = name.find("$BASE")) != std::string::npos;) name.replace(at, 5, base.string());
    const std::string_view data = in.take_piece();
    zip_source_t* source = zip_source_buffer(za, data.data(), data.size(), 0);
    if (source == nullptr) continue;
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    if (flags & 1) zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  // The pieces point into the input, which outlives this call.
  if (zip_close(za) != 0) zip_discard(za);
}

}  // namespace

int unzip_entry(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    const fs::path b = scratch_root() / "unzip";
    fs::create_directories(b / "outside/inner");
    write_file(b / "outside/keep.txt", "kept");
    write_file(b / "outside/inner/deep.txt", "deep");
    return b;
  }();
  const fs::path dest = base / "dest";
  const fs::path archive = base / "input.zip";
  // An input that starts as archives do ("PK") is one; any other is built from its pieces.
  InputReader in(data, size);
  if (size > 0 && data[0] == 'P') {
    write_file(archive, in.rest());
  } else {
    const uint8_t flags = in.take_byte();
    build_archive(archive, base, flags, in);
  }
  fs::create_directories(dest / "sub");
  fs::create_symlink("../outside", dest / "link");
  fs::create_symlink("../../outside/inner", dest / "sub/deeplink");
  write_file(dest / "present.txt", "present");
  const auto before = tree_of(base, dest);

  // Small limits, so that the size and ratio checks are reached without large inputs.
  quelt_lib::fsx::UnzipLimits limits;
  limits.max_total = 1 << 20;
  limits.ratio_from = 64 << 10;
  limits.max_ratio = 50;
  limits.keep_free = 0;
  (void)quelt_lib::fsx::unzip_archive(archive.string(), dest.string(), limits);

  if (tree_of(base, dest) != before) property_failed("unzip wrote outside its destination");
  remove_tree(dest);
  return 0;
}

}  // namespace quelt_fuzz
