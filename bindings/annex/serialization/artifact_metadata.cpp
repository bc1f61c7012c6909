// serialization submodule: PH5/PH6 artifact metadata.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "annex/serialization/groups.hpp"
#include "annex/serialization/results.hpp"
#include "common/constructed_class.hpp"
#include "common/item_list.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "common/str_list.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/serialization/ph5ph6_artifact_metadata.hpp"

namespace kavil::bindings {

using serialization::PH5PH6ArtifactMetadata;

namespace {

// Binds a std::string member as a str property through RawText in both directions; the setter
// moves the converted text into the record instead of copying it again.
template <typename Class>
void defRawTextField(Class& cls, const char* name, std::string PH5PH6ArtifactMetadata::* member) {
    cls.def_property(
        name, [member](const PH5PH6ArtifactMetadata& m) { return RawText{m.*member}; },
        [member](PH5PH6ArtifactMetadata& m, RawText text) { m.*member = std::move(text.value); });
}

// Item price for ItemList when a whole list is assigned: the heap bytes a string of that many
// characters needs.
struct TextHeld {
    uint64_t operator()(const RawText& text) const noexcept { return textHeapBytes(text.value.size()); }
};

// A list of str, handed out as a copy (priced) and replaced as a whole.
template <typename Class>
void defTextListField(Class& cls, const char* name, std::vector<std::string> PH5PH6ArtifactMetadata::* member) {
    // The getter prices its copy first: one heap block of RawText slots plus each string's heap
    // bytes, with saturating sums; e.g. three 4-character strings cost heapBlockBytes(3 ×
    // sizeof(RawText)) plus three textHeapBytes(4).
    cls.def_property(
        name,
        [member, what = readingField(cls, name)](const PH5PH6ArtifactMetadata& m) {
            const std::vector<std::string>& values = m.*member;
            uint64_t bytes = heapBlockBytes(saturatingMul(values.size(), sizeof(RawText)));
            for (const auto& value : values) bytes = saturatingAdd(bytes, textHeapBytes(value.size()));
            std::vector<RawText> texts = guardedAllocation(bytes, what, [&] {
                std::vector<RawText> copy;
                copy.reserve(values.size());
                for (const auto& value : values) copy.push_back({value});
                return copy;
            });
            return PricedResult<std::vector<RawText>>{std::move(texts), what};
        },
        [member](PH5PH6ArtifactMetadata& m, ItemList<RawText, TextHeld> list) {
            std::vector<RawText>& texts = list.values;
            std::vector<std::string> values;
            values.reserve(texts.size());
            for (auto& text : texts) values.push_back(std::move(text.value));
            m.*member = std::move(values);
        });
}

}  // namespace

// Plain fields use def_readwrite; strings and string lists go through the helpers above, so list
// reads are priced and writes replace the member whole.
void registerArtifactMetadata(py::module_& m) {
    using Meta = PH5PH6ArtifactMetadata;
    auto meta = constructedClass<Meta>(m, "PH5PH6ArtifactMetadata");
    meta.def(py::init<>()).def_readwrite("schema_version", &Meta::schema_version);
    defRawTextField(meta, "artifact_type", &Meta::artifact_type);
    defRawTextField(meta, "algorithm_variant", &Meta::algorithm_variant);
    meta.def_readwrite("has_highdim_extension", &Meta::has_highdim_extension)
        .def_readwrite("max_supported_dimension", &Meta::max_supported_dimension);
    defTextListField(meta, "extension_fields", &Meta::extension_fields);
    meta.def_readwrite("min_compatible_version", &Meta::min_compatible_version);
    defTextListField(meta, "deprecated_fields", &Meta::deprecated_fields);
    defTextListField(meta, "new_fields", &Meta::new_fields);
    meta.def("serialize_metadata",
             pricedResult(
                 [](const Meta& record) {
                     // The length errors (ValueError) come before anything is built.
                     // The list holds ints below 256: shared objects, only their slots are new.
                     const size_t size = record.metadataBlockSize();
                     // Prices the block as a list of ints, one byte plus one list slot per byte,
                     // before serializeMetadata builds anything, as saveNpyToList does for NPY
                     // bytes.
                     guardAllocation(pricedBytes(size, 1 + kPythonSlotBytes, 0, 0), "the metadata block");
                     return record.serializeMetadata();
                 },
                 "PH5PH6ArtifactMetadata.serialize_metadata"),
             "Serialize metadata to bytes")
        .def(
            "deserialize_metadata",
            [](Meta& record, const py::bytes& data) { return record.deserializeMetadata(byteSpan(data)); },
            py::arg("data"), kBytesData, "Deserialize metadata from bytes")
        .def(
            "to_string", [](const Meta& record) { return RawText{record.toString()}; }, "Serialize metadata to string");
}

}  // namespace kavil::bindings
