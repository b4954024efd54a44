// The persistent identifier of a medium and the lookup by it. The digest itself, with its input
// order, is in persistent_identifier_digest.cpp; this file gathers the inputs from the medium and
// its whole disk.
#include "media/medium/media.h"
#include "media/medium/media_services.h"
#include "media/medium/persistent_identifier_digest.h"

namespace {

// The text under `key` of a store entry; nothing for an entry that holds no text.
std::optional<std::string> textOf(const std::optional<KVMediaStoreValue>& stored) {
  const platform::Value* value = stored ? std::get_if<platform::Value>(&*stored) : nullptr;
  const std::string* text = value ? value->as_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

std::optional<std::string> KVMedia::serialNumber() const {
  return textOf(valueForUndefinedKey(KVMediaSerialNumberKey));
}

std::optional<std::string> KVMedia::probedIdentifier() const {
  ReadLock guard = readLock();
  if (!state_.e_probedAttributes) return std::nullopt;
  const platform::Value* genuuid = platform::find(*state_.e_probedAttributes, "genuuid");
  const std::string* text = genuuid ? genuuid->as_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

KV::PersistentIdentifierSource KVMedia::persistentIdentifierSource() {
  KV::PersistentIdentifierSource source;
  source.size = size();
  source.uuid = uuidString();
  source.serial_number = serialNumber();
  source.probed_uuid = probedIdentifier();
  return source;
}

std::string KVMedia::generatePersistentID() {
  const std::shared_ptr<KVMedia> disk = progenitor();
  const KV::PersistentIdentifierSource own = persistentIdentifierSource();
  std::optional<KV::PersistentIdentifierSource> whole;
  if (disk && disk.get() != this) whole = disk->persistentIdentifierSource();
  const std::string identifier =
      KV::persistent_identifier_digest(own, disk ? disk->ioRegistryName() : ioRegistryName(), whole ? &*whole : nullptr);
  setValueForUndefinedKey(KVMediaStoreValue(platform::Value(identifier)), KVMediaPersistentIDKey);
  return identifier;
}

std::string KVMedia::persistentID() {
  if (std::optional<std::string> stored = textOf(valueForUndefinedKey(KVMediaPersistentIDKey))) return *stored;
  return generatePersistentID();
}

void KVMedia::probeDidFinish() {
  generatePersistentID();
  for (const std::shared_ptr<KVMedia>& child : children().value_or(KVMediaList())) {
    // A child that never had an identifier keeps none: nobody can have remembered it.
    const std::optional<std::string> before = textOf(child->valueForUndefinedKey(KVMediaPersistentIDKey));
    if (!before) continue;
    if (child->generatePersistentID() != *before) KVPostMediaNotification(KVMediaNotificationProbed, child);
  }
}

std::shared_ptr<KVMedia> KVMedia::mediaWithPersistentID(std::string_view identifier) {
  const std::shared_ptr<KVMediaServices> services = KVMediaProcessServices();
  if (!services) return nullptr;
  for (const std::shared_ptr<KVMedia>& media : services->media()) {
    const std::optional<std::string> stored = textOf(media->valueForUndefinedKey(KVMediaPersistentIDKey));
    if (stored && *stored == identifier) return media;
  }
  return nullptr;
}
