#pragma once
// Persistence of a simplicial complex described as a stream of add and remove
// events.  Every call starts from an empty complex.
#include <cstdint>
#include <vector>

#include "kavil/persistence/events/simplicial_complex.hpp"
#include "kavil/persistence/types.hpp"

namespace kavil::persistence {

enum class PersistenceEventType : int32_t { ADD = 0, REMOVE = 1 };

struct PersistenceEvent {
    PersistenceEventType type = PersistenceEventType::ADD;
    Simplex simplex;  // canonical when the event comes from Python
};

// Each added simplex gets its dimension as filtration value.  Invalid options
// or events give code PH_INVALID_INPUT; a standard exception while an event is
// applied, or a refusal of memory by the reduction, gives PH_ABORT.
Result<PersistenceResult> updatePersistence(const std::vector<PersistenceEvent>& events,
                                            const PersistenceOptions& options);

}  // namespace kavil::persistence
