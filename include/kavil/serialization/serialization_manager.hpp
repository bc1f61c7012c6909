#pragma once
// The process-wide serialization manager: one serializer per format and the
// registered schemas, checked before data are serialized or read back on a
// schema's behalf.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kavil/serialization/serializer.hpp"
#include "kavil/serialization/version_negotiator.hpp"

namespace kavil::serialization {

// Every operation except instance(), loadFromFile and saveToFile holds the
// manager's mutex throughout, the call into a serializer included; schema
// look-ups then take the negotiator's own mutex inside it.  A serializer held
// here must not call back into the manager.
class SerializationManager {
public:
    // Created on the first call with the pass-through serializer (BINARY) and
    // the FlatBuffers one, in that order, and no schema.
    static SerializationManager& instance();

    SerializationManager(const SerializationManager&) = delete;
    SerializationManager& operator=(const SerializationManager&) = delete;

    // Stored under serializer->getFormat(): a replaced serializer keeps its
    // format's place in the order, a new format goes last.
    void registerSerializer(std::unique_ptr<Serializer> serializer);
    // An absent format is no error.
    void unregisterSerializer(SerializationFormat format);

    // The serializer of context.format, for a registered schema whose range
    // holds context.schema_version; the serializer's own failures pass through.
    Result<Bytes> serialize(const std::string& schema_name, const uint8_t* data, size_t size,
                            const SerializationContext& context);
    Result<Bytes> deserialize(const std::string& schema_name, const Bytes& data, const SerializationContext& context);

    // Both go through MemoryMappedFile, which this build does not support:
    // they throw std::runtime_error "mmap not supported on this platform" and
    // touch no file.  saveToFile first serializes under version 1.0.0 and
    // returns that failure, message kept, when it fails.
    Result<Bytes> loadFromFile(const std::string& path, const std::string& schema_name, SerializationFormat format);
    Result<bool> saveToFile(const std::string& path, const std::string& schema_name, const uint8_t* data, size_t size,
                            SerializationFormat format);

    // The negotiator's answer against the registered schema, once a
    // serializer exists for format.
    VersionNegotiationResult negotiateVersion(const std::string& schema_name, const SchemaVersion& requested_version,
                                              SerializationFormat format);

    void registerSchema(const SchemaMetadata& metadata);
    // A copy; a fresh default record for an unregistered name.
    SchemaMetadata getSchemaMetadata(const std::string& schema_name);

    std::vector<SerializationFormat> getSupportedFormats() const;
    bool isFormatSupported(SerializationFormat format) const;

private:
    SerializationManager();

    // The serializer of format, or null; the caller holds mutex_.
    const Serializer* find(SerializationFormat format) const;

    // In the order formats were first registered (at most 256 of them).
    std::vector<std::pair<SerializationFormat, std::unique_ptr<Serializer>>> serializers_;
    VersionNegotiator negotiator_;
    mutable std::mutex mutex_;
};

}  // namespace kavil::serialization
