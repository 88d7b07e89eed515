// What changed in a work tree against its last commit, as the structured record that the
// desktop and the phone both render: files, hunks, numbered lines and untracked files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::gitdiff {

using core::json::ordered_json;

inline constexpr size_t kMaxDiffFiles = 300;
inline constexpr size_t kMaxFileLineBytes = 524288;
inline constexpr size_t kMaxUntrackedBytes = 262144;
inline constexpr size_t kUntrackedBinaryProbe = 8192;

struct DiffLine {
  std::string kind;  // "context", "add", "del"
  std::string content;
  std::optional<uint32_t> oldLine;
  std::optional<uint32_t> newLine;
};

struct DiffHunk {
  std::string header;
  std::vector<DiffLine> lines;
};

struct DiffFile {
  std::string path;
  std::optional<std::string> oldPath;
  uint32_t added = 0;
  uint32_t deleted = 0;
  bool isNew = false;
  bool isDeleted = false;
  bool isBinary = false;
  bool truncated = false;
  std::vector<DiffHunk> hunks;
};

struct GitDiff {
  bool isGitRepo = false;
  bool noHead = false;
  std::vector<DiffFile> files;
  std::string error;  // also set when the diff or the status command failed
};

// Never fails: every failure lands in `error`.
GitDiff diff_worktree(const std::string& dir);

// The unified diff text of `git diff` as files in diff order (no limits applied).
std::vector<DiffFile> parse_unified_diff(const std::string& text);
// Keeps lines while their content bytes (+1 each) stay within the limit; sets `truncated`.
void apply_line_limit(DiffFile& file);

ordered_json to_json(const GitDiff& diff);

// The phone's reply: {"projectPath","reqId","result","tabId","type":"gitDiff"}, keys in byte
// order at every level.
std::string git_diff_phone_message(const std::string& projectPath, const std::string& reqId,
                                   const std::string& tabId, const GitDiff& diff);
// The phone's diff job: computes the diff and hands the message to `post`, which sends it only
// while the connection's generation is still the one the job started under.
void run_phone_diff_job(const std::string& projectPath, const std::string& reqId, const std::string& tabId,
                        const std::function<void(std::string)>& post);

}  // namespace quelt_lib::gitdiff
