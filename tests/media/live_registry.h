// A fixture for tests of the registry over this machine's devices and events: a fresh runtime on
// the real clock (devices and processes hold the fake one still), the machine's environment, and
// a run of the main run loop until something has happened.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "media/registry/media_controller.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "tests/media/media_fakes.h"

class LiveRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.emplace(platform::runtime::testing::ClockMode::real);
    KVMediaController::setEnvironmentForTesting(KVMediaDefaultEnvironment());
  }
  void TearDown() override {
    // A parent and its children hold each other: undone, or they would outlive the test.
    if (std::shared_ptr<KVMediaController> c = KVMediaController::existingController()) {
      for (const std::shared_ptr<KVMedia>& media : c->media())
        if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
    }
    controller_.reset();
    // The runtime's threads go first: the monitor thread may hold the controller.
    runtime_.reset();
    KVMediaController::resetForTesting();
  }

  // The shared controller, and the medium `name` once it has been registered (10 s at most).
  std::shared_ptr<KVMedia> registeredMedium(const std::string& name) {
    if (!controller_) controller_ = KVMediaController::mediaController();
    if (!controller_) return nullptr;
    runUntil([&] { return controller_->mediaWithBSDName(name) != nullptr; }, std::chrono::seconds(10));
    return controller_->mediaWithBSDName(name);
  }

  // Runs the main run loop until `done` or `limit` has passed; whether `done` answered true.
  static bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      platform::runtime::RunLoop::main()->run_for(platform::from_seconds(0.05));
    }
    return true;
  }
  // Runs the main run loop for a while: information notices wait a moment for their like.
  static void settle() { runUntil([] { return false; }, std::chrono::seconds(1)); }

  // The names of the notices about medium `name`, in order.
  static std::vector<std::string> noticesOf(const NotificationRecorder& recorder, const std::string& name) {
    std::vector<std::string> names;
    for (const std::string& line : recorder.summary())
      if (line.size() > name.size() && line.substr(line.size() - name.size() - 1) == " " + name)
        names.push_back(line.substr(0, line.find(' ')));
    return names;
  }
  // Whether notice `later` about medium `name` came after its first notice `first`. Information
  // notices wait until the medium has been quiet for a moment; with other tests mounting beside
  // this one that moment may be a while in coming, so tests wait for this rather than settle.
  static bool noticedAfter(const NotificationRecorder& recorder, const std::string& name, const std::string& first,
                           const std::string& later) {
    const std::vector<std::string> notices = noticesOf(recorder, name);
    const auto from = std::find(notices.begin(), notices.end(), first);
    return from != notices.end() && std::find(from, notices.end(), later) != notices.end();
  }
  // The names of the notices about the medium object `medium`, in order: unlike its BSD name, which
  // a loop device attached by another test meanwhile may take again, the object is this medium's.
  static std::vector<std::string> noticesOf(const NotificationRecorder& recorder, const std::shared_ptr<KVMedia>& medium) {
    std::vector<std::string> names;
    for (const NotificationRecorder::Delivery& d : recorder.deliveries())
      if (auto object = d.notification.object.get<KVMedia>(); object && object.get() == medium.get())
        names.push_back(d.notification.name);
    return names;
  }
  static size_t count(const std::vector<std::string>& names, std::string_view name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }

  std::optional<platform::runtime::testing::ScopedRuntime> runtime_;
  std::shared_ptr<KVMediaController> controller_;
};
