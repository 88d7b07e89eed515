// The phone's file requests that are more than a call of fsx: the text opened for editing, the
// folder the phone looks at (one watch per connection, quiet for 500 ms before it tells), the
// download paced by what still waits for the phone, pictures saved for a prompt, the roots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "fsx/entries.hpp"
#include "mobile/mobile_state.hpp"
#include "platform/services.hpp"

namespace quelt_lib::mobile {

struct PhoneSession;

inline constexpr uint64_t kEditLimit = 2097152;
inline constexpr size_t kEditProbeBytes = 8192;
inline constexpr const char* kEditTooLarge = "文件超过 2MB，不适合在手机上编辑";
inline constexpr const char* kEditBinary = "二进制文件不能编辑";
inline constexpr const char* kNotRegular = "不是普通文件";
inline constexpr const char* kFsSwitchOff = "移动端文件管理未开启，请在电脑端「设置 → 移动端」中打开";

struct EditText {
  std::string content;  // invalid UTF-8 replaced
  uint64_t mtimeMs = 0;
};
// Only a regular file, opened without following a link or waiting on a FIFO, and read no further
// than the limit and one byte.
core::Result<EditText> mobile_read_text(const std::string& path);

// A burst of changes makes one notice, once nothing has changed for the quiet time.
class QuietNotice {
 public:
  static constexpr std::chrono::milliseconds kQuiet{500};
  // One pass of the loop; true when the notice is due now.
  bool pass(bool arrived, std::chrono::steady_clock::time_point now);

 private:
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_{};
};

struct PhoneWatch {
  std::string path;
  std::shared_ptr<std::atomic<uint64_t>> events = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t seen = 0;
  QuietNotice notice;
  std::unique_ptr<platform::FileWatch> watch;  // last: it stops before the counter goes
};

// Ends the connection's watch, then (with the switch on) watches `path` without its subfolders'
// contents; a failure answers `fsError` "watch".
void start_phone_watch(PhoneSession& session, const std::string& path, bool fsEnabled);
// Run on every pass while a watch exists: queues `fsChanged` when a burst has gone quiet.
void poll_phone_watch(PhoneSession& session, std::chrono::steady_clock::time_point now);

inline constexpr size_t kDownloadChunk = 1048576;
// A download pauses while more than this waits for its phone, so a large file never sits in memory.
inline constexpr size_t kDownloadQueued = 8 * kDownloadChunk;
// dlStart, dlChunk …, dlEnd, or dlError; ends at the first frame the phone can no longer take.
void mobile_download_job(const std::string& path, const std::string& reqId, const OutboundSender& sender);

// "png", "jpg", "gif", "webp" or "bmp" from the first bytes.
const char* mobile_image_extension(std::string_view bytes);
// "mobile-<ms>.<ext>" (or "mobile-<ms>-<n>.<ext>" when that name is taken) in the private temporary
// folder, created new and never over anything already there.
core::Result<std::string> save_mobile_image(std::string_view bytes);

// "/" and the home folder, labelled "主目录".
std::vector<fsx::FsEntry> mobile_roots();

}  // namespace quelt_lib::mobile
