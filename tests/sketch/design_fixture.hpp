// Design files and the stand-in toolchain: .sketch archives written with libzip, the stand-in
// sketch-to-web skill copied where discovery looks, and the records its scripts leave.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sketch_fixture.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

inline const sk_fs::path kStandinSkill = sk_fs::path(QUELT_FIXTURES) / "sketch" / "sketch-to-web";
inline const sk_fs::path kStandinPython = sk_fs::path(QUELT_FIXTURES) / "sketch" / "python";

// Members in order: name and bytes; a name ending in "/" is a folder entry.
inline void write_zip(const sk_fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  sk_fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr) << err;
  for (const auto& [name, bytes] : members) {
    if (name.ends_with("/")) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // libzip reads the buffer at close time, so each one is copied and freed by it.
    void* copy = malloc(bytes.size() + 1);
    memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(z, copy, bytes.size(), 1);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

inline nlohmann::json artboard(const std::string& name, double w, double h, nlohmann::json layers) {
  return {{"_class", "artboard"}, {"name", name}, {"frame", {{"width", w}, {"height", h}}}, {"layers", std::move(layers)}};
}

inline nlohmann::json text_layer(const std::string& font, double size, const std::string& color) {
  return {{"_class", "text"}, {"name", "t"}, {"fontName", font}, {"fontSize", size}, {"color", color}};
}

// One design page per entry: its name and artboards.
inline void write_sketch(const sk_fs::path& path, const std::vector<std::pair<std::string, nlohmann::json>>& pages,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"meta.json", R"({"version": 146, "appVersion": "99.1"})"}};
  for (size_t i = 0; i < pages.size(); ++i) {
    nlohmann::json page = {{"_class", "page"}, {"name", pages[i].first}, {"layers", pages[i].second}};
    members.emplace_back("pages/" + std::to_string(10 + i) + ".json", page.dump());
  }
  for (auto& m : extra) members.push_back(std::move(m));
  write_zip(path, members);
}

// The four-artboard design most tests use: 首页, 封面, 详情 and 后台 (a PC board).
inline void write_four_boards(const sk_fs::path& path) {
  write_sketch(path, {{"移动端", nlohmann::json::array({
                                    artboard("首页", 375, 812, {text_layer("PingFang", 16, "#111111"),
                                                                text_layer("PingFang", 14, "#111111")}),
                                    artboard("封面", 375, 812, {text_layer("PingFang", 16, "#ff0000")}),
                                    artboard("详情", 375.5, 1600, {text_layer("PingFang", 12, "#111111")}),
                                })},
                      {"PC", nlohmann::json::array({artboard("后台", 1440, 900, {{{"_class", "rectangle"}}})})}},
               {{"images/a.png", "png"}, {"images/", ""}});
}

// Copies the stand-in skill to `dest` (…/sketch-to-web), without the scripts named in `leaveOut`.
inline void install_skill(const sk_fs::path& dest, const std::vector<std::string>& leaveOut = {}) {
  sk_fs::create_directories(dest);
  sk_fs::copy(kStandinSkill, dest, sk_fs::copy_options::recursive | sk_fs::copy_options::overwrite_existing);
  for (const std::string& name : leaveOut) sk_fs::remove(dest / "scripts" / name);
}

inline std::vector<nlohmann::json> records_of(const sk_fs::path& dir, const std::string& script) {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir / (script + ".jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

// An executable shell script.
inline void write_program(const sk_fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  sk_fs::permissions(path, sk_fs::perms::owner_all);
}

}  // namespace quelt_test
