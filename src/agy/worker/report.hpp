// The delivery report every implementer returns, and its check against the task's acceptance
// items: the summary text recorded for the implementation and one problem per item the report
// does not satisfy.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::runtime::worker {

inline constexpr const char* kReportInvalid = "交付报告格式无效：";
inline constexpr const char* kItemNotReported = "报告没有对照该验收条目：";
inline constexpr const char* kItemWithoutEvidence = "验收条目标记完成但没有给出证据：";
inline constexpr const char* kNoStructuredReport = "实现者没有返回结构化交付报告，无法逐条核对验收条目";

struct Item {
  std::string item;
  std::string status;  // only exactly "done" counts as finished
  std::string evidence;
};

struct Report {
  std::string summary;
  std::vector<Item> acceptance;
  std::vector<std::string> out_of_scope;
  std::vector<std::string> notes;
};

struct ReportCheck {
  std::string text;
  std::vector<std::string> problems;
};

core::json::ordered_json worker_report_schema();

// An object (other keys ignored) or an array of the values in key order; throws
// core::json::ReadError with the reader's text.
Report read_worker_report(const core::json::Value& value);

// Never fails: a report that cannot be read is one problem (when there are items to check).
ReportCheck check_worker_report(const core::json::Value& value, const std::vector<std::string>& items);

ReportCheck no_report_check(std::string_view text, size_t itemCount);

}  // namespace quelt_lib::runtime::worker
