/*
 * Serves a phone's text reads, folder watch, downloads, saved pictures and starting folders. The
 * watch has two halves sharing an atomic counter: the watcher's callback only raises it, and
 * poll_phone_watch, run from the session loop, compares it with the last count and lets
 * QuietNotice decide when to queue a frame. A download writes through an OutboundSender rather
 * than the session. Text reads and picture saves return failures as a Result, while the watch and
 * the download send theirs as frames.
 */
#include "mobile/phone_files.hpp"

#include <cerrno>

#include "core/clock.hpp"
#include "core/exclusive_file.hpp"
#include "core/fd_io.hpp"
#include "core/fs.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "mobile/frames.hpp"
#include "mobile/session.hpp"

namespace quelt_lib::mobile {

namespace {

// For a check other than Ok: a non-regular file has its own wording, the rest use the error kept
// in f.
std::string check_text(const core::OpenedFile& f) {
  return f.check == core::FileCheck::NotRegular ? std::string(kNotRegular) : core::os_error_text(f.error);
}

}  // namespace

core::Result<EditText> mobile_read_text(const std::string& path) {
  core::BoundedRead read = core::read_regular_file(path, kEditLimit);
  switch (read.check) {
    case core::FileCheck::Ok: break;
    case core::FileCheck::TooLarge: return core::fail(kEditTooLarge);
    case core::FileCheck::NotRegular: return core::fail(kNotRegular);
    default: return core::fail(core::os_error_text(read.error));
  }
  // Only the first 8192 bytes are searched for a NUL; a shorter text is searched whole and an
  // empty one passes.
  const std::string_view probe = std::string_view(read.bytes).substr(0, kEditProbeBytes);
  if (probe.find('\0') != std::string_view::npos) return core::fail(kEditBinary);
  return EditText{core::text::from_utf8_lossy(read.bytes), fsx::file_mtime_ms(path)};
}

// With arrivals at 0 and 300 ms, a pass at 600 returns false (300 < 500), one at 800 returns true
// and clears pending_, and later passes return false until something arrives again.
bool QuietNotice::pass(bool arrived, std::chrono::steady_clock::time_point now) {
  if (arrived) last_ = now;
  if (!arrived && !pending_) return false;
  pending_ = true;
  if (now - last_ < kQuiet) return false;
  pending_ = false;
  return true;
}

void start_phone_watch(PhoneSession& session, const std::string& path, bool fsEnabled) {
  session.watch.reset();
  if (!fsEnabled) {
    session.queue(fs_error_frame("watch", kFsSwitchOff));
    return;
  }
  auto watch = std::make_shared<PhoneWatch>();
  watch->path = path;
  std::error_code ec;
  // A path that exists but is no folder leaves ec clear, so ENOTDIR supplies the text.
  if (!std::filesystem::is_directory(path, ec)) {
    session.queue(fs_error_frame("watch", ec ? ec.message() : core::os_error_text(ENOTDIR)));
    return;
  }
  // The folder's own entries only: every subfolder's contents are skipped.
  auto got = platform::services().file_watcher().watch(
      path, [](std::string_view) { return true; },
      [events = watch->events](const platform::WatchEvent&) { events->fetch_add(1); });
  if (!got) {
    session.queue(fs_error_frame("watch", got.error()));
    return;
  }
  watch->watch = std::move(*got);
  session.watch = std::move(watch);
}

void poll_phone_watch(PhoneSession& session, std::chrono::steady_clock::time_point now) {
  PhoneWatch& w = *session.watch;
  // Loaded once, so an event landing after this line still differs from seen on the next pass.
  const uint64_t events = w.events->load();
  const bool arrived = events != w.seen;
  w.seen = events;
  if (w.notice.pass(arrived, now)) session.queue(fs_changed_frame(w.path));
}

void mobile_download_job(const std::string& path, const std::string& reqId, const OutboundSender& sender) {
  core::OpenedFile f = core::open_regular_file(path);
  if (f.check == core::FileCheck::NotRegular && S_ISDIR(f.st.st_mode)) {
    // A folder opens but cannot be read, as the phone has always been told.
    if (sender->send_text(dl_start_frame(reqId, path, 0))) {
      sender->send_text(dl_error_frame(reqId, path, "读取失败：" + core::os_error_text(EISDIR)));
    }
    return;
  }
  if (f.check != core::FileCheck::Ok) {
    sender->send_text(dl_error_frame(reqId, path, "打开失败：" + check_text(f)));
    return;
  }
  if (!sender->send_text(dl_start_frame(reqId, path, static_cast<uint64_t>(f.st.st_size)))) return;
  std::string buffer(kDownloadChunk, '\0');
  for (;;) {
    size_t got = 0;
    // A read may return less than asked, so the buffer is filled before sending: 2621440 bytes go
    // as 1048576, 1048576 and 524288, then a round that gets 0 ends the download.
    while (got < buffer.size()) {
      const ssize_t n = ::read(f.fd.get(), buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        // Bytes gathered before the error go out first; the next round reads again and reports an
        // error met with nothing gathered.
        if (got > 0) break;
        sender->send_text(dl_error_frame(reqId, path, "读取失败：" + core::os_error_text(err)));
        return;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) {
      sender->send_text(dl_end_frame(reqId, path));
      return;
    }
    if (!sender->wait_at_most(kDownloadQueued)) return;
    if (!sender->send_text(dl_chunk_frame(reqId, path, std::string_view(buffer).substr(0, got)))) return;
  }
}

const char* mobile_image_extension(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  if (b.size() >= 4 && b.substr(0, 4) == "RIFF") return "webp";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "bmp";
  return "png";
}

core::Result<std::string> save_mobile_image(std::string_view bytes) {
  auto folder = core::private_temp_dir();
  if (!folder) return core::fail(folder.error());
  const std::string stem = "mobile-" + std::to_string(core::now_ms());
  const std::string ext = mobile_image_extension(bytes);
  for (unsigned n = 0;; ++n) {
    const std::filesystem::path file = *folder / (n == 0 ? stem + "." + ext : stem + "-" + std::to_string(n) + "." + ext);
    core::UniqueFd fd = core::create_exclusive_file(file);
    if (!fd.open()) {
      // Only a taken name is retried: mobile-5.png, then mobile-5-1.png, up to mobile-5-1000.png,
      // after which EEXIST is returned like other errors.
      if (errno == EEXIST && n < 1000) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (const int err = core::write_all(fd.get(), bytes); err != 0) {
      std::filesystem::remove(file);
      return core::fail(core::os_error_text(err));
    }
    return core::text::from_utf8_lossy(file.string());
  }
}

std::vector<fsx::FsEntry> mobile_roots() {
  std::vector<fsx::FsEntry> roots{{"/", "/", true, 0, fsx::file_mtime_ms("/")}};
  if (auto home = core::home_dir()) {
    const std::string path = core::text::from_utf8_lossy(home->string());
    roots.push_back({"主目录", path, true, 0, fsx::file_mtime_ms(path)});
  }
  return roots;
}

}  // namespace quelt_lib::mobile
