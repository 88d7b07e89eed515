#include "fsx/phone_jobs.hpp"

#include "fsx/copy.hpp"
#include "fsx/entries.hpp"
#include "fsx/search.hpp"
#include "fsx/trash.hpp"
#include "fsx/zip.hpp"

namespace quelt_lib::fsx {

// The phone's replies carry their members in key order (core::json::sorted_keys).

ordered_json fs_reply(const std::string& op, const core::Result<std::string>& result) {
  ordered_json j;
  j["type"] = result ? "fsOk" : "fsError";
  j["op"] = op;
  if (result) {
    j["path"] = *result;
  } else {
    j["message"] = result.error();
  }
  return core::json::sorted_keys(j);
}

void fs_search_job(const std::string& root, const std::string& query, const ReplyFn& send) {
  core::Result<std::vector<FsEntry>> found = search_file_names(root, query);
  ordered_json j;
  j["type"] = "searchResults";
  j["root"] = root;
  j["query"] = query;
  if (found) {
    j["entries"] = to_json(*found);
  } else {
    j["entries"] = ordered_json::array();
    j["error"] = found.error();
  }
  send(core::json::sorted_keys(j));
}

void fs_delete_job(const std::string& path, const ReplyFn& send) {
  core::Status trashed = trash_path(path);
  send(fs_reply("delete", trashed ? core::Result<std::string>(path) : core::fail(trashed.error())));
}

void fs_copy_job(const std::string& src, const std::string& destDir, const ReplyFn& send) {
  send(fs_reply("copy", copy_path(src, destDir)));
}

void fs_move_job(const std::string& src, const std::string& destDir, const ReplyFn& send) {
  send(fs_reply("move", move_path(src, destDir)));
}

void fs_zip_job(const std::vector<std::string>& paths, const std::string& dest, const ReplyFn& send) {
  send(fs_reply("zip", zip_path(paths, dest)));
}

void fs_unzip_job(const std::string& path, const std::string& destDir, const ReplyFn& send) {
  send(fs_reply("unzip", unzip_archive(path, destDir)));
}

void fs_read_job(const std::string& path, const ReplyFn& send) {
  core::Result<FilePreview> preview = read_file_preview(path);
  ordered_json j = preview ? to_json(*preview) : ordered_json::object();
  j["path"] = path;
  if (preview) {
    j["type"] = "fileContent";
  } else {
    j["type"] = "fileError";
    j["message"] = preview.error();
  }
  send(core::json::sorted_keys(j));
}

}  // namespace quelt_lib::fsx
