// update_persistence: simplex events read from Python, each added simplex
// filtered at its dimension, and the persistence of the result.
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/item_conversion.hpp"
#include "common/signal_hook.hpp"
#include "kavil/persistence/events/events.hpp"
#include "persist/conversions.hpp"
#include "persist/memory_error.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

namespace {
using persistence::PersistenceEvent;

constexpr uint64_t kAnswerEveryEvents = uint64_t{1} << 16;  // events read between two asks for signals

using persistence::PersistenceEventType;
using persistence::Simplex;

// The list conversion's container rules (sequences other than str and bytes,
// sets, generators, dict views), but each vertex must be a Python int or have
// __index__: a float is never truncated into a vertex number.
Simplex castSimplex(py::handle obj) {
    if (!py::detail::object_is_convertible_to_std_vector(obj))
        throw py::cast_error("event simplex must be a sequence of int32 vertex numbers");
    // Non-sequences (generators) are drained into a tuple first, as the list conversion does.
    const py::object items = py::isinstance<py::sequence>(obj) ? py::reinterpret_borrow<py::object>(obj)
                                                               : py::tuple(py::reinterpret_borrow<py::object>(obj));
    Simplex simplex;
    for (py::handle item : items) {
        int32_t vertex;
        if (!loadNumber(item.ptr(), /*convert=*/false, vertex))
            throw py::cast_error("event simplex must be a sequence of int32 vertex numbers");
        simplex.push_back(vertex);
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
    PythonSignalPoll poll(kAnswerEveryEvents);  // millions of events take seconds to read
    for (py::handle item : events) {
        poll.step();
        const py::tuple event = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                                : py::tuple(py::reinterpret_borrow<py::object>(item));
        if (event.size() != 2) throw std::invalid_argument("each event must be a tuple: (type, simplex)");
        PersistenceEvent e;
        e.type = castEventType(event[0]);
        e.simplex = castSimplex(event[1]);
        parsed.push_back(std::move(e));
    }
    return parsed;
}

py::dict updateBindingBody(const py::iterable& events, const persistence::PersistenceOptions& options) {
    checkPersistenceOptions(options);
    const auto parsed = parsePersistenceEvents(events);
    auto result = answeringSignals([&] { return persistence::updatePersistence(parsed, options); });
    if (!result.isOk()) throwPersistenceFailure(result.error());
    return persistenceResultToDict(result.value());
}

void registerUpdatePersistence(py::module_& m, const py::object& defaultOptions) {
    m.def("update_persistence", &updateBindingBody, py::arg("events"),
          py::arg_v("options", defaultOptions, "PersistenceOptions()"));
}

}  // namespace kavil::bindings
