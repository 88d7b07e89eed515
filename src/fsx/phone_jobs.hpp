// The phone's slow file requests: each job runs one file operation and sends exactly one reply
// object. The gateway starts each job on a thread of its own with the connection's reply channel.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib::fsx {

using core::json::ordered_json;

// Delivers one reply to the phone; a send after the connection ended has no effect.
using ReplyFn = std::function<void(ordered_json)>;

// {"op","path","type":"fsOk"} on success, {"message","op","type":"fsError"} on failure; keys in
// byte order, like every phone reply.
ordered_json fs_reply(const std::string& op, const core::Result<std::string>& result);

void fs_search_job(const std::string& root, const std::string& query, const ReplyFn& send);
void fs_delete_job(const std::string& path, const ReplyFn& send);
void fs_copy_job(const std::string& src, const std::string& destDir, const ReplyFn& send);
void fs_move_job(const std::string& src, const std::string& destDir, const ReplyFn& send);
void fs_zip_job(const std::vector<std::string>& paths, const std::string& dest, const ReplyFn& send);
void fs_unzip_job(const std::string& path, const std::string& destDir, const ReplyFn& send);
void fs_read_job(const std::string& path, const ReplyFn& send);

}  // namespace quelt_lib::fsx
