// Shared by the image tests: a task record with its required members, and the events seen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "imagen/imagen_state.hpp"
#include "imagen/upstream.hpp"
#include "imagen/worker.hpp"
#include "ipc/ui_events.hpp"
#include "platform/headless/headless_services.hpp"
#include "support/fake_image_api.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

inline quelt_lib::imagen::ImagenTask make_task(const std::string& id, const std::string& status) {
  quelt_lib::imagen::ImagenTask t;
  t.id = id;
  t.prompt = "p " + id;
  t.model = "m";
  t.size = "auto";
  t.quality = "auto";
  t.n = 1;
  t.status = status;
  t.source = "gui";
  t.createdAt = 1;
  return t;
}

// Every `imagen-task` payload sent while it lives.
class SeenEvents {
 public:
  SeenEvents() {
    quelt_lib::ipc::UiSink sink;
    sink.emit = [this](std::string name, std::string json) {
      std::lock_guard lock(mu_);
      if (name == "imagen-task") seen_.push_back(std::move(json));
    };
    quelt_lib::ipc::set_ui_sink(sink);
  }
  ~SeenEvents() { quelt_lib::ipc::set_ui_sink({}); }
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// While it lives, pauses between attempts and polls return at once, move a manual clock and are
// recorded; `on_sleep` runs on each (on the sleeping thread).
class FakeTiming {
 public:
  explicit FakeTiming(double limitScale = 1.0) {
    quelt_lib::imagen::UpstreamTiming t;
    t.clock = clock_;
    t.limitScale = limitScale;
    t.sleep = [this](std::chrono::milliseconds wait) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(wait);
        hook = on_sleep_;
      }
      clock_->advance(wait);
      if (hook) hook();
    };
    quelt_lib::imagen::set_upstream_timing(std::move(t));
  }
  ~FakeTiming() { quelt_lib::imagen::set_upstream_timing({}); }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }
  quelt_lib::core::ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<quelt_lib::core::ManualClock> clock_ = std::make_shared<quelt_lib::core::ManualClock>();
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> on_sleep_;
};

// What the provider tests share: a temporary home, no desktop proxy, instant pauses and the
// stand-in provider, with jobs aimed at it.
class ProviderTest : public testing::Test {
 protected:
  quelt_lib::imagen::ImagenJob job_for(const std::string& id, const std::string& mode = "sync") {
    quelt_lib::imagen::ImagenJob job;
    job.taskId = id;
    job.baseUrl = mode == "gemini" ? api.gemini_root() : api.base();
    job.apiKey = "sk-1";
    job.model = "m";
    job.prompt = "p";
    job.size = "1024x1024";
    job.resolvedSize = "1024x1024";
    job.mode = mode;
    job.n = 1;
    return job;
  }

  TempHome home;
  quelt_lib::platform::headless::HeadlessServices services;
  quelt_lib::platform::headless::ScopedServices installed{services};
  FakeTiming timing;
  FakeImageApi api;
};

inline std::vector<std::chrono::milliseconds> ms(std::initializer_list<int> values) {
  std::vector<std::chrono::milliseconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

}  // namespace quelt_test
