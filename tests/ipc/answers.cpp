/*
 * Builds invokes for the command tests and records what comes back for them. Each invoke carries a
 * resolver that appends to one mutex-guarded list and wakes the waiters. A test sends the invoke
 * off, calls wait_for with the number of answers it expects, then reads them in order of arrival
 * through all, or by label through of.
 */
#include "ipc/answers.hpp"

#include <gtest/gtest.h>

namespace quelt_test {

namespace json = quelt_lib::core::json;

namespace {

// A hung call must fail the test, not hang it; the limit is far above any real answer time.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

}  // namespace

json::Value parse_args(std::string_view text) {
  json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  quelt_lib::core::Result<json::Value> parsed = json::parse(text, options);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? std::move(*parsed) : json::Value();
}

quelt_lib::Resolver Answers::resolver(std::string label) {
  // The resolver holds its own reference to the list, so an answer that comes after the Answers
  // object is gone still has somewhere to go.
  std::shared_ptr<Shared> shared = shared_;
  return [shared, label = std::move(label)](quelt_lib::InvokeAnswer answer) {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->answers.push_back(Answered{label, std::move(answer)});
    shared->cv.notify_all();
  };
}

quelt_lib::Invoke Answers::invoke(std::string name, std::string_view args_json, std::string label) {
  quelt_lib::Invoke inv;
  inv.args = parse_args(args_json);
  // The name is read here and moved only on the next line; the other way round, the default label
  // would be taken from a moved-from string.
  inv.resolve = resolver(label.empty() ? name : std::move(label));
  inv.name = std::move(name);
  return inv;
}

quelt_lib::Invoke Answers::invoke_bytes(std::string name, std::string bytes) {
  quelt_lib::Invoke inv;
  inv.args = std::move(bytes);
  inv.resolve = resolver(name);
  inv.name = std::move(name);
  return inv;
}

bool Answers::wait_for(size_t count) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  // Answers that came before the wait count too, as the condition is checked before sleeping.
  return shared_->cv.wait_for(lock, kSafetyLimit, [&] { return shared_->answers.size() >= count; });
}

std::vector<Answered> Answers::all() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->answers;
}

std::vector<quelt_lib::InvokeAnswer> Answers::of(std::string_view label) const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  std::vector<quelt_lib::InvokeAnswer> out;
  for (const Answered& a : shared_->answers) {
    if (a.label == label) out.push_back(a.answer);
  }
  return out;
}

}  // namespace quelt_test
