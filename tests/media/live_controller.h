// A fixture for the shared controller over this machine's own registry and device events, on the
// real clock: the kernel's events and the mount table's changes reach it in real time, through its
// monitor thread and queues, as they reach the tool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "media/media_controller.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"

class LiveControllerTest : public ::testing::Test {
 protected:
  LiveControllerTest() {
    runtime_.emplace(platform::runtime::testing::ClockMode::real);
    KVMediaController::setEnvironmentForTesting(KVMediaDefaultEnvironment());
  }
  ~LiveControllerTest() override {
    // A parent and its children hold each other: undone, or they would outlive the test.
    if (std::shared_ptr<KVMediaController> c = KVMediaController::existingController()) {
      for (const std::shared_ptr<KVMedia>& media : c->media())
        if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
    }
    // The runtime's threads go first: the monitor thread may hold the controller.
    runtime_.reset();
    KVMediaController::resetForTesting();
  }

  // Runs the main run loop, where the controller's notices arrive, until `done` or `limit` has
  // passed; whether `done` came.
  static bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      platform::runtime::RunLoop::main()->run_for(platform::from_seconds(0.1));
    }
    return true;
  }

  std::optional<platform::runtime::testing::ScopedRuntime> runtime_;
};
