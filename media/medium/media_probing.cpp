#include <atomic>
#include <stdexcept>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_services.h"
#include "media/medium/media_log.h"
#include "media/medium/probe_program.h"

using namespace KVMediaAttributes;

namespace {

// Numbers the probes of the process, for the records only.
std::atomic<int64_t> probeSequence{0};

// The file-system code of an answer: "fstype" when it holds one of the codes (those of a file
// system, 0x7fff unknown, 0x8000 none); unknown when it is absent or anything else.
int32_t answeredFileSystem(const platform::Dictionary& answer) {
  const platform::Value* value = platform::find(answer, "fstype");
  const std::optional<int64_t> code = value && value->is_number() ? value->as_int() : std::nullopt;
  if (!code || *code < 0 || *code > KVMediaFSType::NoFileSystem) return KVMediaFSType::Unknown;
  return static_cast<int32_t>(*code);
}

// A flag of an answer; false when it is absent.
bool answeredFlag(const std::optional<platform::Dictionary>& answer, std::string_view key) {
  const platform::Value* value = answer ? platform::find(*answer, key) : nullptr;
  return value && value->bool_or(false);
}

std::optional<std::string> answeredText(const platform::Dictionary& answer, std::string_view key) {
  const platform::Value* value = platform::find(answer, key);
  if (!value || !value->as_string()) return std::nullopt;
  return *value->as_string();
}

// The records of exceptions that a probe meets name the operation as its callers know it.
void recordException(unsigned line, const std::exception& exception) {
  KVMediaLog(1, "%s::%u Exception: %@", "-[KVMedia probe:]", line, std::string(exception.what()));
}

}  // namespace

bool KVMedia::shouldProbe_() const { return !isDiskImage() && !isOptical(); }

std::optional<platform::Dictionary> KVMedia::runProbe() {
  const std::shared_ptr<KVMediaServices> services = KVMediaExistingServices();
  const std::string program = services ? services->probeProgramPath() : std::string();
  if (program.empty() || !shouldProbe_()) return std::nullopt;
  if (e_bsdName.empty()) throw std::invalid_argument("nil @ " + std::to_string(__LINE__) + "!");

  const KVProbeRun run = KVRunProbeProgram(program, e_bsdName, services->probeTimeLimit());
  bool failed = run.status != 0;
  std::optional<platform::Dictionary> answer;
  if (!failed) {
    // The answer of a medium that went while it was probed is dropped.
    const std::shared_ptr<KVMediaProvider> registry = provider();
    if (registry && registry->mediaWithBSDName(e_bsdName)) {
      std::optional<platform::Value> parsed =
          run.output.empty() ? std::nullopt : platform::parse_property_list(run.output, KVProbeOutputLimit);
      if (parsed && parsed->as_dictionary()) answer = *parsed->as_dictionary();
    } else {
      failed = true;
    }
  }
  if (failed) KVMediaLog(5, "%@ probe failed with '%d'", e_bsdName, run.status);
  if (run.status == 1 || run.status == 13) {
    WriteLock guard = writeLock();
    state_.e_attributeFlags |= Restricted;
    guard.unlock();
    KVMediaLog(6, "%@ probe set assumed restricted device", e_bsdName);
  }
  return answer;
}

void KVMedia::probe(bool force) {
  const int64_t sequence = ++probeSequence;
  KVMediaLog(6, "%@ probe (%ld)", self(), sequence);
  uint64_t flags = 0;
  {
    ReadLock guard = readLock();
    flags = state_.e_attributeFlags;
  }
  if (flags & Restricted) {
    KVMediaLog(6, "%@ probe ignored restricted device", self());
    return;
  }

  // A claimed medium (by this process, or by any owner the disk service knows, of it or of its
  // disk) is left to its owner unless the probe is forced.
  bool allowed = force ? !(flags & ProbeBarred) : !(flags & (Private | ProbeBarred)) && !claimedExclusive();
  // What declares no file system is looked at only when asked to, unless it is a whole disk or
  // may belong to a RAID set.
  if (allowed && !force && !(flags & (WholeDisk | RAIDMember)) && (flags & NoFileSystem)) allowed = false;

  bool started = false;
  if (allowed) {
    // The barred bit is this medium's probe lock: a second probe that comes meanwhile gives up.
    WriteLock guard = writeLock();
    if (!(state_.e_attributeFlags & ProbeBarred)) {
      state_.e_attributeFlags |= ProbeBarred;
      started = true;
    }
  }

  if (started) {
    std::optional<platform::Dictionary> answer;
    try {
      answer = runProbe();
    } catch (const std::exception& exception) {
      recordException(__LINE__, exception);
    }
    bool taken = false;
    if (answer) {
      try {
        const int32_t fsType = answeredFileSystem(*answer);
        const bool journaled = answeredFlag(answer, "journaled");
        std::optional<std::string> uuid = answeredText(*answer, "uuid");
        std::optional<std::string> name = answeredText(*answer, "name");
        std::optional<KVMediaStoreValue> previousName;  // released after the lock
        WriteLock guard = writeLock();
        const uint32_t journalBits = KVMediaVolumeCaps::JournalSupported | KVMediaVolumeCaps::JournalActive;
        state_.e_volCaps = journaled ? state_.e_volCaps | journalBits : state_.e_volCaps & ~journalBits;
        if (fsType == KVMediaFSType::NoFileSystem) {
          state_.e_attributeFlags |= NoFileSystem | RAIDMember;
        } else {
          state_.e_fsType = fsType;
        }
        if (state_.e_attributeFlags & NoContentInformation) {
          if (state_.e_fsType >= KVMediaFSType::Unknown) {
            state_.e_attributeFlags |= NoFileSystem;
          } else {
            state_.e_attributeFlags &= ~NoFileSystem;
          }
        }
        if (uuid) state_.e_uuid = std::move(uuid);
        if (name) {
          KVMediaStoreValue& slot = state_.e_values[std::string(KVMediaProbedNameKey)];
          previousName = std::move(slot);
          slot = platform::Value(std::move(*name));
        }
        state_.e_probedAttributes = std::move(answer);
        state_.e_attributeFlags &= ~ProbeBarred;
        taken = true;
      } catch (const std::exception& exception) {
        recordException(__LINE__, exception);
      }
    }
    if (taken) {
      try {
        probeDidFinish();
      } catch (const std::exception& exception) {
        recordException(__LINE__, exception);
      }
      KVPostMediaNotification(KVMediaNotificationProbed, self());
      KVPostMediaNotification(KVMediaNotificationUpdatedInfo, self());
    } else {
      WriteLock guard = writeLock();
      state_.e_attributeFlags &= ~ProbeBarred;
    }
  }
  KVMediaLog(6, "%@ probe %s (%ld)", self(), started ? "completed" : "abandoned", sequence);
}

void KVMedia::probe() {
  const std::shared_ptr<KVMediaProvider> registry = provider();
  if (registry && registry->mediaWithBSDName(e_bsdName)) probe(false);
}

void KVMedia::forceProbe() {
  const std::shared_ptr<KVMediaProvider> registry = provider();
  if (registry && registry->mediaWithBSDName(e_bsdName)) probe(true);
}

void KVMedia::forceProbeChildren() {
  const std::shared_ptr<KVMediaProvider> registry = provider();
  if (!registry || !registry->mediaWithBSDName(e_bsdName)) return;
  for (const std::shared_ptr<KVMedia>& child : children().value_or(KVMediaList())) child->probe(true);
}

bool KVMedia::isEmbeddedHFSPlus() const {
  lock(false);
  const bool embedded = answeredFlag(state_.e_probedAttributes, "embedded");
  unlock();
  return embedded && isHFSPlus();
}

bool KVMedia::lockedByHardware() const {
  lock(false);
  const bool locked = answeredFlag(state_.e_probedAttributes, "hLocked");
  unlock();
  return locked;
}

bool KVMedia::lockedBySoftware() const {
  lock(false);
  const bool locked = answeredFlag(state_.e_probedAttributes, "sLocked");
  unlock();
  return locked;
}

bool KVMedia::isBlessed() const {
  lock(false);
  const bool blessed = answeredFlag(state_.e_probedAttributes, "blessed");
  unlock();
  return blessed;
}
