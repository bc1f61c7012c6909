// update_persistence: simplex events read from Python, each added simplex
// filtered at its dimension, and the persistence of the result.
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/item_conversion.hpp"
#include "common/number_lists.hpp"
#include "common/signal_hook.hpp"
#include "kavil/persistence/events/events.hpp"
#include "persist/conversions.hpp"
#include "persist/memory_error.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

namespace {
using persistence::PersistenceEvent;

constexpr uint64_t kAnswerEveryEvents = uint64_t{1} << 16;  // events and vertices read between two asks for signals

using persistence::PersistenceEventType;
using persistence::Simplex;

constexpr const char* kNotVertices = "event simplex must be a sequence of int32 vertex numbers";

// The list conversion's container rules (sequences other than str and bytes,
// sets, generators, dict views), but each vertex must be a Python int or have
// __index__: a float is never truncated into a vertex number.  The vertices
// are priced with the events; an iterator's are read as it yields them, not
// gathered first, and one refused is drained, as gathering it would have
// drained it.
Simplex castSimplex(py::handle obj, number_lists::Budget& budget, PythonSignalPoll& poll) {
    namespace nl = number_lists;
    const nl::Source source = nl::sourceOf(obj, /*convert=*/true);
    if (source == nl::Source::None) throw py::cast_error(kNotVertices);
    Simplex simplex;
    // A sequence's length sizes it at once: range(10**12) is refused before it is read.
    if (source == nl::Source::Sequence) {
        const py::ssize_t length = PyObject_Size(obj.ptr());
        if (length >= 0)
            nl::reserveFor(simplex, static_cast<uint64_t>(length), budget);
        else
            clearConversionFailure();  // iterated all the same; an error of its own propagates
    }
    const py::iterator items = py::iter(obj);
    for (py::handle item : items) {
        int32_t vertex;
        if (!loadNumber(item.ptr(), /*convert=*/false, vertex)) {
            if (source == nl::Source::Iterable) nl::exhaustAndRefuse(items);
            throw py::cast_error(kNotVertices);
        }
        nl::pushBack(simplex, vertex, budget);
        poll.step();
    }
    return persistence::canonicalSimplex(std::move(simplex));
}

// The type's text, from a str, bytes or bytearray; anything else is refused
// naming its type rather than with the cast's text, which names none.
PersistenceEventType castEventType(py::handle obj) {
    std::string_view text;
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
        if (data != nullptr)
            text = {data, static_cast<size_t>(size)};
        else
            PyErr_Clear();  // lone surrogates: no UTF-8 form, so neither of the two
    } else if (PyBytes_Check(obj.ptr())) {
        text = {PyBytes_AS_STRING(obj.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()))};
    } else if (PyByteArray_Check(obj.ptr())) {
        text = {PyByteArray_AS_STRING(obj.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(obj.ptr()))};
    } else {
        throw std::runtime_error(std::string("event type must be a str, bytes or bytearray, not ") +
                                 Py_TYPE(obj.ptr())->tp_name);
    }
    if (text == "add") return PersistenceEventType::ADD;
    if (text == "remove") return PersistenceEventType::REMOVE;
    throw std::invalid_argument("event type must be 'add' or 'remove'");
}
}  // namespace

std::vector<PersistenceEvent> parsePersistenceEvents(const py::iterable& events) {
    std::vector<PersistenceEvent> parsed;
    // The events and their vertices, priced as they grow (MemoryError).
    number_lists::Budget budget("the simplex events");
    PythonSignalPoll poll(kAnswerEveryEvents);  // millions of events take seconds to read
    for (py::handle item : events) {
        poll.step();
        const py::tuple event = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                                : py::tuple(py::reinterpret_borrow<py::object>(item));
        if (event.size() != 2) throw std::invalid_argument("each event must be a tuple: (type, simplex)");
        PersistenceEvent e;
        e.type = castEventType(event[0]);
        e.simplex = castSimplex(event[1], budget, poll);
        number_lists::pushBack(parsed, std::move(e), budget);
    }
    return parsed;
}

py::dict updateBindingBody(const py::iterable& events, const persistence::PersistenceOptions& options) {
    checkPersistenceOptions(options);
    // The events are freed before the pairs become Python objects.
    auto result = [&] {
        const auto parsed = parsePersistenceEvents(events);
        return answeringSignals([&] { return persistence::updatePersistence(parsed, options); });
    }();
    if (!result.isOk()) throwPersistenceFailure(result.error());
    // A complex of a million triangles has about as many essential pairs:
    // their tuples are priced before they are made ("the persistence result").
    return persistenceResultToDict(result.value());
}

void registerUpdatePersistence(py::module_& m, const py::object& defaultOptions) {
    m.def("update_persistence", &updateBindingBody, py::arg("events"),
          py::arg_v("options", defaultOptions, "PersistenceOptions()"));
}

}  // namespace kavil::bindings
