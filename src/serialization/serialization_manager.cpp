// The process-wide serialization manager and its file operations.
#include "kavil/serialization/serialization_manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "kavil/serialization/frame_serializers.hpp"
#include "kavil/serialization/memory_mapped_file.hpp"
#include "kavil/serialization/status_codes.hpp"

namespace kavil::serialization {

namespace {

// Shared by serialize and deserialize when no serializer is registered for the context's format;
// its status comes from the toStatusCode mapping.
Result<Bytes> unsupportedFormat() {
    return Result<Bytes>::failure(toStatusCode(SerializationErrorCode::UNSUPPORTED_SERIALIZATION_FORMAT),
                                  "Unsupported serialization format");
}

}  // namespace

// Starts with two serializers; registering another for one of their formats later replaces it in
// place.
SerializationManager::SerializationManager() {
    registerSerializer(makeBinaryPassthroughSerializer());
    registerSerializer(std::make_unique<FlatBuffersSerializer>());
}

// A function-local static, built on the first call; C++ guarantees that first construction happens
// once even with concurrent callers.
SerializationManager& SerializationManager::instance() {
    static SerializationManager manager;
    return manager;
}

// Takes no lock of its own: every caller in this file holds mutex_ around it, and the returned
// pointer stays owned by serializers_, so it is used only while that lock is held.
const Serializer* SerializationManager::find(SerializationFormat format) const {
    for (const auto& [f, serializer] : serializers_)
        if (f == format) return serializer.get();
    return nullptr;
}

void SerializationManager::registerSerializer(std::unique_ptr<Serializer> serializer) {
    // Checked before the lock is taken, so a null argument throws without touching the list.
    if (!serializer) throw std::invalid_argument("serializer must not be null");
    const SerializationFormat format = serializer->getFormat();
    std::unique_ptr<Serializer> replaced;  // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    // A linear search by format keeps at most one entry per format.
    auto it = std::find_if(serializers_.begin(), serializers_.end(), [&](const auto& e) { return e.first == format; });
    if (it == serializers_.end()) {
        serializers_.emplace_back(format, std::move(serializer));
    } else {
        // The new serializer takes the old one's slot, so getSupportedFormats keeps its order.
        replaced = std::exchange(it->second, std::move(serializer));
    }
}

void SerializationManager::unregisterSerializer(SerializationFormat format) {
    std::unique_ptr<Serializer> removed;
    std::lock_guard lock(mutex_);
    auto it = std::find_if(serializers_.begin(), serializers_.end(), [&](const auto& e) { return e.first == format; });
    // Removing a format that was never registered does nothing.
    if (it == serializers_.end()) return;
    removed = std::move(it->second);
    serializers_.erase(it);
}

Result<Bytes> SerializationManager::serialize(const std::string& schema_name, const uint8_t* data, size_t size,
                                              const SerializationContext& context) {
    // The lock is held through the serializer's own call, so the serializer found here cannot be
    // replaced or unregistered while it runs.
    std::lock_guard lock(mutex_);
    const Serializer* serializer = find(context.format);
    if (serializer == nullptr) return unsupportedFormat();
    // Asked of the negotiator directly: getSchemaMetadata's default record
    // would make an unregistered name look registered.
    const auto schema = negotiator_.findSchema(schema_name);
    // The checks run in a fixed order: an unsupported format is reported before the schema name is
    // looked at, and a missing schema before its version range.
    if (!schema)
        return Result<Bytes>::failure(toStatusCode(SerializationErrorCode::SCHEMA_NOT_FOUND),
                                      "Schema not found: " + schema_name);
    if (!schema->isVersionCompatible(context.schema_version))
        return Result<Bytes>::failure(toStatusCode(SerializationErrorCode::INCOMPATIBLE_SCHEMA_VERSION),
                                      "Schema version not compatible: " + schema_name);
    return serializer->serialize(data, size, context);
}

Result<Bytes> SerializationManager::deserialize(const std::string& schema_name, const Bytes& data,
                                                const SerializationContext& context) {
    std::lock_guard lock(mutex_);
    const Serializer* serializer = find(context.format);
    if (serializer == nullptr) return unsupportedFormat();
    // Unlike serialize, this reports both a missing schema and a version outside its range as
    // SCHEMA_NOT_FOUND.
    if (!negotiator_.isVersionSupported(schema_name, context.schema_version))
        return Result<Bytes>::failure(toStatusCode(SerializationErrorCode::SCHEMA_NOT_FOUND),
                                      "Schema not found or incompatible: " + schema_name);
    return serializer->deserialize(data, context);
}

Result<Bytes> SerializationManager::loadFromFile(const std::string& path, const std::string&, SerializationFormat) {
    MemoryMappedFile{path};
    // The constructor always throws; clang does not take its [[noreturn]] into account.
    __builtin_unreachable();
}

Result<bool> SerializationManager::saveToFile(const std::string& path, const std::string& schema_name,
                                              const uint8_t* data, size_t size, SerializationFormat format) {
    // Saving always uses version 1.0.0, so a schema whose range excludes it fails here with
    // INCOMPATIBLE_SCHEMA_VERSION before any file is opened.
    const SerializationContext context(format, SchemaVersion(1, 0, 0));
    auto frame = serialize(schema_name, data, size, context);
    if (!frame.isOk()) return Result<bool>::failure(frame.code(), frame.error().message);
    MemoryMappedFile{path, frame.value().size()};
    __builtin_unreachable();
}

VersionNegotiationResult SerializationManager::negotiateVersion(const std::string& schema_name,
                                                                const SchemaVersion& requested_version,
                                                                SerializationFormat format) {
    std::lock_guard lock(mutex_);
    // The format only gates the call; the negotiation itself is the negotiator's two-argument
    // form, which takes no format.
    if (find(format) == nullptr) return VersionNegotiationResult::errorResult("Unsupported serialization format");
    return negotiator_.negotiateVersion(schema_name, requested_version);
}

void SerializationManager::registerSchema(const SchemaMetadata& metadata) {
    // The manager's mutex is held while the negotiator takes its own, so on these paths the
    // manager's lock comes first.
    std::lock_guard lock(mutex_);
    negotiator_.registerSchema(metadata);
}

SchemaMetadata SerializationManager::getSchemaMetadata(const std::string& schema_name) {
    std::lock_guard lock(mutex_);
    // An unregistered name yields a default-constructed record rather than an error.
    return negotiator_.getSchemaMetadata(schema_name);
}

std::vector<SerializationFormat> SerializationManager::getSupportedFormats() const {
    std::lock_guard lock(mutex_);
    std::vector<SerializationFormat> formats;
    formats.reserve(serializers_.size());
    for (const auto& entry : serializers_) formats.push_back(entry.first);
    return formats;
}

bool SerializationManager::isFormatSupported(SerializationFormat format) const {
    std::lock_guard lock(mutex_);
    return find(format) != nullptr;
}

}  // namespace kavil::serialization
