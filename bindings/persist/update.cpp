// update_persistence: simplex events read from Python, each added simplex
// filtered at its dimension, and the persistence of the result.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "kavil/persistence/events/events.hpp"
#include "persist/conversions.hpp"
#include "persist/memory_error.hpp"
#include "persist/registrations.hpp"

namespace kavil::bindings {

namespace {
using persistence::PersistenceEvent;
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
        py::detail::make_caster<int32_t> vertex;
        if (!vertex.load(item, /*convert=*/false))
            throw py::cast_error("event simplex must be a sequence of int32 vertex numbers");
        simplex.push_back(py::detail::cast_op<int32_t>(vertex));
    }
    return persistence::canonicalSimplex(std::move(simplex));
}
}  // namespace

std::vector<PersistenceEvent> parsePersistenceEvents(const py::iterable& events) {
    std::vector<PersistenceEvent> parsed;
    for (py::handle item : events) {
        const py::tuple event = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                                : py::tuple(py::reinterpret_borrow<py::object>(item));
        if (event.size() != 2) throw std::invalid_argument("each event must be a tuple: (type, simplex)");
        const auto type = py::cast<std::string>(event[0]);
        PersistenceEvent e;
        if (type == "add") {
            e.type = PersistenceEventType::ADD;
        } else if (type == "remove") {
            e.type = PersistenceEventType::REMOVE;
        } else {
            throw std::invalid_argument("event type must be 'add' or 'remove'");
        }
        e.simplex = castSimplex(event[1]);
        parsed.push_back(std::move(e));
    }
    return parsed;
}

py::dict updateBindingBody(const py::iterable& events, const persistence::PersistenceOptions& options) {
    checkPersistenceOptions(options);
    const auto parsed = parsePersistenceEvents(events);
    auto result = persistence::updatePersistence(parsed, options);
    if (!result.isOk()) throwPersistenceFailure(result.error());
    return persistenceResultToDict(result.value());
}

void registerUpdatePersistence(py::module_& m, const py::object& defaultOptions) {
    m.def("update_persistence", &updateBindingBody, py::arg("events"),
          py::arg_v("options", defaultOptions, "PersistenceOptions()"));
}

}  // namespace kavil::bindings
