// Row facts held in memory: each row's token count and project, read once and grown by the rows
// added since. Private to vault.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"
#include "vault/detail/search_in_parts.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib::vault::detail {

using core::sqlite::Db;

inline constexpr int kVaultColumns = 5;

using ColumnTokens = std::array<int64_t, kVaultColumns>;

// A row's token count over all columns from its size record.
std::optional<int64_t> row_tokens(std::string_view record);

struct Averages {
  int64_t rows = 0;
  ColumnTokens columns{};
  bool operator==(const Averages&) const = default;
};

struct RowFacts {
  uint64_t lineage = 0;          // the same for facts grown from one read (RowTails)
  int64_t first = 1;             // the rowid of tokens[0]
  std::vector<int32_t> tokens;   // over all columns; -1: no such row
  std::vector<int32_t> project;  // into projects; -1: not known
  std::vector<std::string> projects;
  std::vector<int64_t> project_rows;  // rows of each project
  Averages sums;                 // of the rows covered
  bool projects_complete = false;  // every row's project known

  int64_t last() const { return first + static_cast<int64_t>(tokens.size()) - 1; }
  int32_t tokens_of(int64_t rowid) const {
    return rowid < first || rowid > last() ? -1 : tokens[static_cast<size_t>(rowid - first)];
  }
  int32_t project_of(int64_t rowid) const {
    return rowid < first || rowid > last() ? -1 : project[static_cast<size_t>(rowid - first)];
  }
  int32_t project_index(const std::string& name) const {
    const auto it = std::find(projects.begin(), projects.end(), name);
    return it == projects.end() ? -1 : static_cast<int32_t>(it - projects.begin());
  }

  void cover(int64_t rowid) {
    if (tokens.empty()) first = rowid;
    if (rowid > last()) {
      tokens.resize(static_cast<size_t>(rowid - first + 1), -1);
      project.resize(tokens.size(), -1);
    }
  }
};

// The facts true of this connection's snapshot, the vault's kept ones extended when they still
// hold; nothing when they cannot be had.
std::shared_ptr<const RowFacts> row_facts(VaultConnection& vault, Db& db);

// The runs of consecutive rowids of one project (a transcript's rows are written together), or
// nothing when they are too many to seek one by one.
std::optional<RowRuns> project_runs(const RowFacts& facts, const std::string& project);

}  // namespace quelt_lib::vault::detail
