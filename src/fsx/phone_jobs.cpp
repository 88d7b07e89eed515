/*
 * Runs the phone's file requests and turns each outcome into one JSON reply. Each job first puts
 * its paths through check_outside_paths, calls the file operation only if that passes, and hands
 * the reply to `send` before it returns. Delete, copy, move, zip and unzip share fs_reply, while
 * search and read build their own objects because they return data rather than a path.
 */
#include "fsx/phone_jobs.hpp"

#include "fsx/copy.hpp"
#include "fsx/entries.hpp"
#include "fsx/paths.hpp"
#include "fsx/search.hpp"
#include "fsx/trash.hpp"
#include "fsx/zip.hpp"

namespace quelt_lib::fsx {

// The phone's replies carry their members in key order (core::json::sorted_keys). Every path from
// the phone is checked (fsx::check_outside_paths) before anything is touched.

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
  core::Status checked = check_outside_paths({root});
  // A refused path becomes a failed Result of the same type, so refusal and search failure share
  // one branch below.
  core::Result<std::vector<FsEntry>> found =
      checked ? search_file_names(root, query) : core::Result<std::vector<FsEntry>>(core::fail(checked.error()));
  ordered_json j;
  j["type"] = "searchResults";
  j["root"] = root;
  j["query"] = query;
  if (found) {
    j["entries"] = to_json(*found);
  } else {
    // A failed search still carries an empty `entries` array, so a reader of the reply can rely on
    // the key.
    j["entries"] = ordered_json::array();
    j["error"] = found.error();
  }
  send(core::json::sorted_keys(j));
}

void fs_delete_job(const std::string& path, const ReplyFn& send) {
  core::Status trashed = check_outside_paths({path});
  if (trashed) trashed = trash_path(path);
  // trash_path yields only a status, so the reply echoes the requested path.
  send(fs_reply("delete", trashed ? core::Result<std::string>(path) : core::fail(trashed.error())));
}

void fs_copy_job(const std::string& src, const std::string& destDir, const ReplyFn& send) {
  core::Status checked = check_outside_paths({src, destDir});
  // On success the reply's path is the one copy_path returns, not `destDir`.
  send(fs_reply("copy", checked ? copy_path(src, destDir) : core::fail(checked.error())));
}

void fs_move_job(const std::string& src, const std::string& destDir, const ReplyFn& send) {
  core::Status checked = check_outside_paths({src, destDir});
  send(fs_reply("move", checked ? move_path(src, destDir) : core::fail(checked.error())));
}

void fs_zip_job(const std::vector<std::string>& paths, const std::string& dest, const ReplyFn& send) {
  core::Status checked = check_outside_paths(paths);
  // Checked only when the sources passed, so a bad source is the error reported.
  if (checked) checked = check_outside_paths({dest});
  send(fs_reply("zip", checked ? zip_path(paths, dest) : core::fail(checked.error())));
}

void fs_unzip_job(const std::string& path, const std::string& destDir, const ReplyFn& send) {
  core::Status checked = check_outside_paths({path, destDir});
  send(fs_reply("unzip", checked ? unzip_archive(path, destDir) : core::fail(checked.error())));
}

void fs_read_job(const std::string& path, const ReplyFn& send) {
  core::Status checked = check_outside_paths({path});
  core::Result<FilePreview> preview =
      checked ? read_file_preview(path) : core::Result<FilePreview>(core::fail(checked.error()));
  // The preview's own members go in first; `path` and `type` are set afterwards and win over
  // members of the same name.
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
