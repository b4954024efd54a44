// Fakes and fixtures of the media tests: media whose fields a test sets directly (the writers
// of those fields belong to other parts of the framework), a provider of a test's own, a
// scripted event source, a recorder of the notifications the main thread delivers, and a fixture
// that gives each test a fresh runtime on the fake clock and a fresh shared controller.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/registry/media_controller.h"
#include "platform/diskarb/disk_operations.h"
#include "platform/runtime/notification_center.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/testing.h"
#include "platform/runtime/thread.h"
#include "tests/support/sysfs_fixture_registry.h"

// The friend of KVMedia that seeds a medium's state the way its writers would.
class KVMediaTesting {
 public:
  using State = KVMedia::State;

  // A medium named `name` whose registry properties hold only its name.
  static std::shared_ptr<KVMedia> make(const std::string& name, std::weak_ptr<KVMediaProvider> provider = {}) {
    return KVMedia::initWithIORegProperties({{"BSD Name", name}}, std::move(provider));
  }
  // A medium as make() gives it, but as if its registry had named a file-system partition type:
  // nothing derived from the missing content says that it holds nothing to mount, so tests that
  // seed the type code and attributes by hand see only what they set.
  static std::shared_ptr<KVMedia> makeVolume(const std::string& name, std::weak_ptr<KVMediaProvider> provider = {}) {
    std::shared_ptr<KVMedia> media = make(name, std::move(provider));
    setAttributes(*media, 0, KVMediaAttributes::NoFileSystem | KVMediaAttributes::NoContentInformation);
    return media;
  }
  // Changes the state under the medium's exclusive lock.
  static void edit(KVMedia& media, const std::function<void(State&)>& change) {
    auto guard = media.writeLock();
    change(media.state_);
  }
  static void setAttributes(KVMedia& media, uint64_t set, uint64_t clear = 0) {
    edit(media, [&](State& s) { s.e_attributeFlags = (s.e_attributeFlags & ~clear) | set; });
  }
  // A copy of the state, taken under the medium's shared lock.
  static State snapshot(const KVMedia& media) {
    auto guard = media.readLock();
    return media.state_;
  }
  static uint64_t attributes(const KVMedia& media) {
    auto guard = media.readLock();
    return media.state_.e_attributeFlags;
  }
  static void setTransport(KVMedia& media, uint32_t transport) {
    auto guard = media.writeLock();
    media.e_ioTransport.store(transport, std::memory_order_relaxed);
  }
  static void setOpticalType(KVMedia& media, uint32_t type) {
    auto guard = media.writeLock();
    media.e_opticalType.store(type, std::memory_order_relaxed);
  }
  static void setParent(KVMedia& child, std::shared_ptr<KVMedia> parent) {
    edit(child, [&](State& s) { s.e_parent = std::move(parent); });
  }
  static const platform::Dictionary& registryProperties(const KVMedia& media) { return media.state_.e_media; }
};

// A registry of a test's own, for media that ask their provider: it knows the media added to it,
// finds services in the plane it is given (the machine's by default), and has the disk service
// describe the disks it is told of.
class FakeProvider : public KVMediaProvider {
 public:
  void setPlane(std::shared_ptr<const KVIOServicePlane> plane) {
    std::lock_guard guard(lock_);
    plane_ = std::move(plane);
  }
  std::shared_ptr<const KVIOServicePlane> ioServicePlane() const override {
    std::lock_guard guard(lock_);
    return plane_ ? plane_ : KVSystemIOServicePlane();
  }
  void setDisk(KVDiskArbitrationDisk disk) {
    std::lock_guard guard(lock_);
    disks_[disk.bsdName] = std::move(disk);
  }
  std::optional<KVDiskArbitrationDisk> diskArbitrationDisk(std::string_view name) const override {
    std::lock_guard guard(lock_);
    auto found = disks_.find(std::string(name));
    if (found == disks_.end()) return std::nullopt;
    return found->second;
  }

  void add(const std::shared_ptr<KVMedia>& media) {
    std::lock_guard guard(lock_);
    media_[media->bsdName()] = media;
  }
  std::shared_ptr<KVMedia> mediaWithBSDName(std::string_view name) const override {
    std::lock_guard guard(lock_);
    auto found = media_.find(std::string(name));
    return found != media_.end() ? found->second : nullptr;
  }
  KVMediaList media() const override {
    std::lock_guard guard(lock_);
    KVMediaList list;
    for (const auto& [name, media] : media_) list.push_back(media);
    return list;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<KVMedia>> media_;
  std::shared_ptr<const KVIOServicePlane> plane_;
  std::map<std::string, KVDiskArbitrationDisk> disks_;
};

// A plane of hand-made services, for registries that this system's never makes (volume pools,
// logical volume groups, optical drives, long chains).
class FakePlane : public KVIOServicePlane {
 public:
  // A service of class `className` named `name` above `parent`; a medium when its class is
  // "IOMedia" and its properties name a BSD name, findable by that name.
  KVIOService add(std::string_view className, const std::string& name, platform::Dictionary properties,
                  const KVIOService& parent = nullptr, std::string deviceNode = {}) {
    const platform::Value* bsd = platform::find(properties, "BSD Name");
    const std::string bsdName = bsd ? bsd->string_or("") : std::string();
    const bool medium = className == platform::iokit::class_media;
    auto entry = std::make_shared<const platform::iokit::RegistryEntry>(
        medium ? (platform::find(properties, "Whole") && properties.at("Whole").bool_or(false)
                      ? platform::iokit::EntryKind::whole_disk
                      : platform::iokit::EntryKind::partition)
               : platform::iokit::EntryKind::device,
        className, name, bsdName, std::move(properties), parent, std::move(deviceNode));
    if (!bsdName.empty()) byName_[bsdName] = entry;
    if (parent) children_[parent.get()].push_back(entry);
    return entry;
  }
  void setBackingStore(const std::string& name, std::vector<std::string> members) { stores_[name] = std::move(members); }

  KVIOService serviceForBSDName(std::string_view name) const override {
    auto found = byName_.find(std::string(name));
    return found != byName_.end() ? found->second : nullptr;
  }
  std::vector<KVIOService> childrenOf(const KVIOService& service) const override {
    auto found = children_.find(service.get());
    return found != children_.end() ? found->second : std::vector<KVIOService>{};
  }
  std::vector<std::string> backingStoreNames(std::string_view name) const override {
    auto found = stores_.find(std::string(name));
    return found != stores_.end() ? found->second : std::vector<std::string>{};
  }

 private:
  std::map<std::string, KVIOService> byName_;
  std::map<const platform::iokit::RegistryEntry*, std::vector<KVIOService>> children_;
  std::map<std::string, std::vector<std::string>> stores_;
};

// An event source whose set-up succeeds or fails as the test says, and which notes what the
// monitor thread saw when it attached it.
struct FakeEventSourceScript {
  std::mutex lock;
  std::vector<bool> openResults;  // one per source made, in order; true when it runs out
  int made = 0;
  int attached = 0;
  const KVMediaController* seenByMonitor = nullptr;  // the shared controller, as the monitor thread read it
  bool attachedOnMonitorThread = false;
};

class FakeEventSource : public KVMediaEventSource {
 public:
  FakeEventSource(std::shared_ptr<FakeEventSourceScript> script, bool opens) : script_(std::move(script)), opens_(opens) {}
  bool open() override { return opens_; }
  void attach(platform::runtime::RunLoop& loop) override {
    std::shared_ptr<KVMediaController> seen = KVMediaController::existingController();
    std::lock_guard guard(script_->lock);
    ++script_->attached;
    script_->seenByMonitor = seen.get();
    script_->attachedOnMonitorThread =
        loop.is_current() && platform::runtime::current_thread_name() == "kv.dm.diskeventmonitor";
  }

 private:
  std::shared_ptr<FakeEventSourceScript> script_;
  bool opens_;
};

// Every notification the main thread delivers while it lives, in order.
class NotificationRecorder {
 public:
  struct Delivery {
    platform::runtime::Notification notification;
    platform::Clock::time_point when;
    bool onMainThread;
  };

  NotificationRecorder() {
    id_ = platform::runtime::NotificationCenter::default_center().add_observer(
        "", nullptr, [this](const platform::runtime::Notification& n) {
          std::lock_guard guard(lock_);
          deliveries_.push_back({n, platform::Clock::now(), platform::runtime::is_main_thread()});
        });
  }
  ~NotificationRecorder() { platform::runtime::NotificationCenter::default_center().remove_observer(id_); }

  std::vector<Delivery> deliveries() const {
    std::lock_guard guard(lock_);
    return deliveries_;
  }
  // The names delivered, in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Delivery& d : deliveries()) out.push_back(d.notification.name);
    return out;
  }
  // "NAME OBJECT" for each delivery: the object's BSD name, its text for a string, "-" for none.
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    for (const Delivery& d : deliveries()) {
      std::string object = "-";
      if (auto media = d.notification.object.get<KVMedia>()) object = media->bsdName();
      if (auto text = d.notification.object.get<std::string>()) object = "'" + *text + "'";
      out.push_back(d.notification.name + " " + object);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Delivery> deliveries_;
  platform::runtime::ObserverId id_ = 0;
};

// A fresh runtime on the fake clock and a fresh shared controller for each test; the controller
// is set up by the first controller() call, with an event source that opens.
class MediaControllerTest : public ::testing::Test {
 protected:
  MediaControllerTest() : script_(std::make_shared<FakeEventSourceScript>()) {
    runtime_.emplace(platform::runtime::testing::ClockMode::fake);
    KVMediaController::setEnvironmentForTesting(environment());
  }
  ~MediaControllerTest() override {
    // A parent and its children hold each other: the links of registered media are undone, or
    // they would outlive the test.
    if (std::shared_ptr<KVMediaController> c = KVMediaController::existingController()) {
      for (const std::shared_ptr<KVMedia>& media : c->media()) {
        if (std::shared_ptr<KVMedia> parent = media->parent()) parent->remChild(media);
        KVMediaTesting::setParent(*media, nullptr);
      }
    }
    // The runtime's threads go first: the monitor thread may hold the controller.
    runtime_.reset();
    KVMediaController::resetForTesting();
  }

  // The environment the controller is made with; tests change it before the first controller().
  KVMediaControllerEnvironment environment() {
    KVMediaControllerEnvironment env;
    std::shared_ptr<FakeEventSourceScript> script = script_;
    env.makeEventSource = [script]() -> std::unique_ptr<KVMediaEventSource> {
      std::lock_guard guard(script->lock);
      const size_t index = static_cast<size_t>(script->made++);
      const bool opens = index < script->openResults.size() ? script->openResults[index] : true;
      return std::make_unique<FakeEventSource>(script, opens);
    };
    return env;
  }

  std::shared_ptr<KVMediaController> controller() {
    std::shared_ptr<KVMediaController> c = KVMediaController::mediaController();
    EXPECT_NE(c, nullptr);
    return c;
  }

  // The media of every service of `registry`, made by the shared controller as the registry's own
  // walk makes them (a parent before its children), in the registry's order.
  KVMediaList mediaOfRegistry(const platform::iokit::Registry& registry) {
    std::shared_ptr<KVMediaController> c = controller();
    KVMediaList made;
    std::error_code ec;
    for (const platform::iokit::Entry& entry : registry.media_entries(ec)) {
      std::shared_ptr<KVMedia> media = c->mediaWithBSDName(entry->kernel_name());
      if (!media) media = c->createMediaWithIOService(entry, entry->properties());
      EXPECT_NE(media, nullptr) << entry->kernel_name();
      if (media) made.push_back(media);
    }
    EXPECT_FALSE(ec) << ec.message();
    return made;
  }

  // A medium registered with the shared controller.
  std::shared_ptr<KVMedia> registered(const std::string& name) {
    std::shared_ptr<KVMediaController> c = controller();
    std::shared_ptr<KVMedia> media = KVMediaTesting::makeVolume(name, c);
    c->insertMedia(media);
    return media;
  }

  // Runs the main run loop for `seconds` of (virtual) time.
  static void runMainLoop(double seconds) {
    platform::runtime::RunLoop::main()->run_for(platform::from_seconds(seconds));
  }

  std::shared_ptr<FakeEventSourceScript> script_;
  std::optional<platform::runtime::testing::ScopedRuntime> runtime_;
};

// A shared controller whose media find their services in the registry of a hand-made sysfs tree
// (tests/fixtures/sysfs).
class FixtureTreeTest : public MediaControllerTest {
 protected:
  // Builds the tree `name`; the controller, when it is made from now on, reads that tree's registry.
  void useTree(const std::string& name) {
    tree_.emplace(name);
    KVMediaControllerEnvironment env = environment();
    env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree_->registry);
    KVMediaController::setEnvironmentForTesting(env);
  }
  // useTree, then the media of every service of the tree.
  KVMediaList makeMedia(const std::string& name) {
    useTree(name);
    return mediaOfRegistry(*tree_->registry);
  }

  std::optional<qmtest::SysfsFixtureRegistry> tree_;
};

// Links children to parents the way the registry does, and undoes the links when it goes: a
// parent holds its children and a child its parent, both strongly, so that links left in place
// would keep a test's media alive after it.
class TreeLinks {
 public:
  TreeLinks() = default;
  TreeLinks(const TreeLinks&) = delete;
  TreeLinks& operator=(const TreeLinks&) = delete;
  ~TreeLinks() {
    for (const auto& [parent, child] : links_) {
      parent->remChild(child);
      KVMediaTesting::setParent(*child, nullptr);
    }
    for (const auto& child : adopted_) {
      if (std::shared_ptr<KVMedia> parent = child->parent()) parent->remChild(child);
      KVMediaTesting::setParent(*child, nullptr);
    }
  }
  void link(const std::shared_ptr<KVMedia>& parent, const std::shared_ptr<KVMedia>& child) {
    KVMediaTesting::setParent(*child, parent);
    parent->addChild(child);
    links_.emplace_back(parent, child);
  }
  // Undoes, when it goes, whatever parent link `child` has by then: links that the code under
  // test made.
  void undoLinkOf(const std::shared_ptr<KVMedia>& child) { adopted_.push_back(child); }

 private:
  std::vector<std::pair<std::shared_ptr<KVMedia>, std::shared_ptr<KVMedia>>> links_;
  std::vector<std::shared_ptr<KVMedia>> adopted_;
};

// The text stored under `key` in the medium's key-value store; nothing when it holds no text.
inline std::optional<std::string> storedText(const KVMedia& media, std::string_view key) {
  std::optional<KVMediaStoreValue> value = media.valueForUndefinedKey(key);
  const platform::Value* text = value ? std::get_if<platform::Value>(&*value) : nullptr;
  if (!text || !text->as_string()) return std::nullopt;
  return *text->as_string();
}

// The BSD names of media, in their order.
template <typename Media>
std::vector<std::string> namesOf(const Media& media) {
  std::vector<std::string> names;
  for (const auto& m : media) names.push_back(m ? m->bsdName() : "(null)");
  return names;
}

// What the disk service does in these tests: every medium of the tree is known until a test
// says it is gone; operations succeed unless the test gives them another answer, and each call is
// noted ("unmount sdb1 force whole", "mount sdb1 ro", "eject sdb", "rename sdb1 NEW").
class ScriptedDiskOperations final : public platform::diskarb::DiskOperations {
 public:
  bool has_disk(const std::string& name) const override {
    std::lock_guard guard(lock_);
    ++asked_;
    return !gone_.count(name);
  }
  // How often the registry asked whether a disk is known.
  int asked() const {
    std::lock_guard guard(lock_);
    return asked_;
  }
  int mount(const std::string& name, const std::string&, bool readOnly, std::string*) override {
    if (hold) hold(name);
    note("mount " + name + (readOnly ? " ro" : ""));
    return mountResult;
  }
  int unmount(const std::string& name, bool force, bool wholeDisk) override {
    if (hold) hold(name);
    note("unmount " + name + (force ? " force" : "") + (wholeDisk ? " whole" : ""));
    std::lock_guard guard(lock_);
    ++unmounts_;
    if (goneAfterUnmount) gone_.insert(name);
    return unmountResult;
  }
  int eject(const std::string& name) override {
    note("eject " + name);
    return ejectResult;
  }
  int rename(const std::string& name, const std::string& newName) override {
    note("rename " + name + " " + newName);
    return renameResult;
  }
  int unmounts() const {
    std::lock_guard guard(lock_);
    return unmounts_;
  }
  // The calls so far, in order.
  std::vector<std::string> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }
  // The disk service no longer knows the medium.
  void forget(const std::string& name) {
    std::lock_guard guard(lock_);
    gone_.insert(name);
  }

  bool goneAfterUnmount = false;         // the disk leaves with its volume (set before use)
  std::function<void(const std::string&)> hold;  // runs on the disk service's queue before each mount and unmount
  // The answers of the operations (set before use).
  int mountResult = 0, unmountResult = 0, ejectResult = 0, renameResult = 0;

 private:
  void note(std::string call) {
    std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex lock_;
  std::set<std::string> gone_;
  std::vector<std::string> calls_;
  int unmounts_ = 0;
  mutable int asked_ = 0;
};

// An event source that hands the registry the media of a fixture tree at the (virtual) times a
// test gives, on the monitor thread, then says that discovery is over.
class ScriptedEventSource final : public KVMediaEventSource {
 public:
  struct Step {
    double at;                 // seconds after attach
    std::vector<std::string> names;  // media to hand over ("-name": its termination); none: the end of the discovery
  };
  ScriptedEventSource(std::shared_ptr<const platform::iokit::Registry> registry, std::vector<Step> steps)
      : registry_(std::move(registry)), steps_(std::move(steps)) {}
  bool open() override { return true; }
  void attach(platform::runtime::RunLoop& loop) override {
    // As the machine's source does: the disk service opens on the monitor thread.
    if (std::shared_ptr<KVMediaController> controller = KVMediaController::existingController())
      controller->openDiskArbSession(platform::runtime::RunLoop::current());
    for (const Step& step : steps_) {
      loop.perform_after(platform::from_seconds(step.at), [registry = registry_, step] {
        std::shared_ptr<KVMediaController> controller = KVMediaController::existingController();
        if (!controller) return;
        if (step.names.empty()) {
          controller->queueDiscoveryDone();
          return;
        }
        std::vector<platform::Dictionary> batch, removals;
        for (const std::string& name : step.names)
          if (name[0] == '-') removals.push_back({{std::string(KVMediaBSDNameProperty), name.substr(1)}});
        std::error_code ec;
        for (const platform::iokit::Entry& entry : registry->media_entries(ec))
          for (const std::string& name : step.names)
            if (entry->kernel_name() == name) batch.push_back(entry->properties());
        EXPECT_FALSE(ec) << ec.message();
        if (!removals.empty()) controller->queueRemovalBatch(std::move(removals));
        if (!batch.empty()) controller->queueMediaBatch(std::move(batch));
      });
    }
  }
  // The mount table re-read: a mount that another program made a moment ago reaches the
  // registry's queue only now.
  void refreshMounts() override {
    if (std::shared_ptr<KVMediaController> controller = KVMediaController::existingController()) {
      controller->diskEventProcessor()->async([controller] {
        std::shared_ptr<KVMedia> volume = controller->mediaWithBSDName("sdb2");
        if (!volume || volume->isMounted()) return;
        KVMediaTesting::edit(*volume, [](KVMediaTesting::State& s) {
          s.e_attributeFlags |= KVMediaAttributes::Mounted;
          s.e_where = "/media/DATA";
        });
      });
    }
  }

 private:
  std::shared_ptr<const platform::iokit::Registry> registry_;
  std::vector<Step> steps_;
};

// A shared controller over a fixture tree whose media a scripted source hands over, with a disk
// service of the test's own.
class ScriptedRegistryTest : public FixtureTreeTest {
 protected:
  // The tree `name`, its media handed over as `steps` say; `adjust` changes the rest of the
  // environment.
  void script(const std::string& name, std::vector<ScriptedEventSource::Step> steps,
              const std::function<void(KVMediaControllerEnvironment&)>& adjust = {}) {
    useTree(name);
    KVMediaControllerEnvironment env = environment();
    // The tree's kernel names are not this machine's devices: none has a node to read.
    env.deviceNumber = [](const std::string&) -> std::optional<uint64_t> {
      errno = ENOENT;
      return std::nullopt;
    };
    env.claims = claims_;
    if (adjust) adjust(env);
    env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree_->registry);
    env.diskOperations = operations_;
    std::shared_ptr<const platform::iokit::Registry> registry = tree_->registry;
    env.makeEventSource = [registry, steps]() -> std::unique_ptr<KVMediaEventSource> {
      return std::make_unique<ScriptedEventSource>(registry, steps);
    };
    KVMediaController::setEnvironmentForTesting(env);
  }

  std::shared_ptr<ScriptedDiskOperations> operations_ = std::make_shared<ScriptedDiskOperations>();
  // The claims of the disk service; null: a table of this machine's media.
  std::shared_ptr<platform::diskarb::ClaimTable> claims_;
};
