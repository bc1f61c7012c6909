// serialization submodule: the format enumeration, the context record and
// the two format text conversions.
#include "annex/serialization/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/str_arg.hpp"
#include "common/str_map.hpp"
#include "kavil/serialization/serialization_context.hpp"
#include "kavil/serialization/serialization_format.hpp"

namespace kavil::bindings {

using serialization::SchemaVersion;
using serialization::SerializationContext;
using serialization::SerializationFormat;

void registerSerializationContext(py::module_& m) {
    // Any number that fits the underlying byte converts (SerializationFormat(9)
    // has no name); 256 or a negative number raises TypeError.
    py::enum_<SerializationFormat>(m, "SerializationFormat")
        .value("FLATBUFFERS", SerializationFormat::FLATBUFFERS)
        .value("ARROW", SerializationFormat::ARROW)
        .value("JSON", SerializationFormat::JSON)
        .value("BINARY", SerializationFormat::BINARY)
        .value("PROTOBUF", SerializationFormat::PROTOBUF)
        .export_values();

    // The version default is converted once here; each call copies it, so
    // contexts never share a version.
    auto context = constructedClass<SerializationContext>(m, "SerializationContext");
    context
        .def(py::init<SerializationFormat, const SchemaVersion&>(),
             py::arg("format") = SerializationFormat::FLATBUFFERS, py::arg("version") = SchemaVersion(1, 0, 0),
             "Create a serialization context")
        // By value: a format read from a context must not follow later
        // assignments to the context.
        .def_property(
            "format", [](const SerializationContext& c) { return c.format; },
            [](SerializationContext& c, SerializationFormat format) { c.format = format; })
        .def_readwrite("schema_version", &SerializationContext::schema_version);
    defStrMapField(context, "options", &SerializationContext::options);
}

void registerSerializationFormatFunctions(py::module_& m) {
    m.def("serialization_format_to_string", &serialization::serializationFormatToString, py::arg("format"),
          "Convert a SerializationFormat to its string representation");
    m.def(
        "string_to_serialization_format",
        [](const Str& text) { return serialization::stringToSerializationFormat(text.value); },
        py::arg("format_str"), "Parse a string into a SerializationFormat");
}

}  // namespace kavil::bindings
