// The walk of the project folder: the files the scan indexes, in the order that gives them their
// ids. Private to index.
#pragma once

#include <string>
#include <vector>

namespace quelt_lib::index::detail {

struct WalkedFile {
  std::string abs;
  std::string rel;
  std::string extension;
};

// Depth first, each folder's entries in byte order of their names, skipped folders not entered:
// the order that gives the files their ids.
std::vector<WalkedFile> walk_project(const std::string& project);

}  // namespace quelt_lib::index::detail
