// kavil_annex.cache: FeatureCache, RingBuffer and the process-wide CacheManager.
#include <pybind11/stl.h>

#include <span>
#include <tuple>
#include <vector>

#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "common/str_arg.hpp"
#include "annex/registrations.hpp"
#include "kavil/cache/cache_manager.hpp"
#include "kavil/cache/feature_cache.hpp"
#include "kavil/cache/ring_buffer.hpp"

namespace kavil::bindings {

namespace {

using cache::CacheManager;
using cache::FeatureCache;
using cache::RingBuffer;
using CacheConfig = FeatureCache::CacheConfig;
using FeatureEntry = FeatureCache::FeatureEntry;
using CacheStats = FeatureCache::CacheStats;

// Builds a Python list with one float per span element. The list is sized up front and each slot
// is filled with PyList_SET_ITEM, which takes over the new reference. If PyFloat_FromDouble fails,
// error_already_set is thrown and the py::list destructor drops the partly filled list.
py::list floatsToList(std::span<const float> values) {
    py::list out(values.size());
    for (size_t j = 0; j < values.size(); ++j) {
        // Each float is widened to double, because a Python float holds a double.
        PyObject* item = PyFloat_FromDouble(values[j]);
        if (item == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(j), item);
    }
    return out;
}

using Ids = NumberList<int64_t>;

// Turns the flat row storage into one span per row, so the cache reads each feature row without
// copying it into a separate vector.
void putFeaturesBatch(FeatureCache& self, const Ids& ids, const Ids& ts, const FlatNumberRows<float>& features) {
    std::vector<std::span<const float>> rows(features.size());
    // Each span views memory owned by features. That memory stays valid for the whole
    // putFeaturesBatch call below.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = features.row(i);
    // The ids, timestamps and rows are handed over together, and nothing here checks that their
    // lengths match.
    self.putFeaturesBatch(ids.values, ts.values, rows);
}

// Looks up every (symbol, timestamp) pair in one cache call, then returns (found, features) as two
// Python lists, each as long as symbol_ids.
py::tuple getFeaturesBatch(FeatureCache& self, const Ids& symbolIds, const Ids& ts) {
    const std::vector<int64_t>& ids = symbolIds.values;
    const FeatureCache::BatchLookup batch = self.getFeaturesBatch(ids, ts.values);
    // The size estimate is computed before any list is built. It is one fixed list cost, plus a
    // bool list of len(ids), plus one float list per looked-up entry. For two ids with 3 and 0
    // features, the total is kPythonListBytes + listBytes<bool>(2) + listBytes<float>(3) +
    // listBytes<float>(0). saturatingAdd keeps the sum from wrapping.
    uint64_t bytes = saturatingAdd(kPythonListBytes, result_lists::listBytes<bool>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i)
        bytes = saturatingAdd(bytes, result_lists::listBytes<float>(batch.features(i).size()));
    // guardedConversion receives the description and the byte estimate, and it runs the lambda
    // that builds the two lists.
    return guardedConversion("the result of FeatureCache.get_features_batch", bytes, [&] {
        py::list found(ids.size());
        py::list features(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            // Any non-zero found byte becomes True. release() gives up the reference that
            // PyList_SET_ITEM then takes over, so the item is not freed twice.
            PyList_SET_ITEM(found.ptr(), static_cast<py::ssize_t>(i), py::bool_(batch.found[i] != 0).release().ptr());
            // Each entry's features become their own list, so an entry with no features becomes an
            // empty list.
            PyList_SET_ITEM(features.ptr(), static_cast<py::ssize_t>(i),
                            floatsToList(batch.features(i)).release().ptr());
        }
        return py::make_tuple(std::move(found), std::move(features));
    });
}

// (found, features, ...more) as get_feature and get_latest_feature return it.
template <typename... More>
auto foundFeatures(std::string_view what, bool found, const std::vector<float>& features, More... more) {
    // The estimate covers two list costs and the float list of features. The extra values in more
    // (the timestamp for get_latest_feature) are not counted.
    const uint64_t bytes = saturatingAdd(kPythonListBytes * 2, result_lists::listBytes<float>(features.size()));
    // The extra values follow features in the tuple. get_feature therefore returns (found,
    // features), and get_latest_feature returns (found, features, timestamp_ns).
    return guardedConversion(what, bytes, [&] { return py::make_tuple(found, floatsToList(features), more...); });
}

// Registers CacheConfig, FeatureEntry, CacheStats and FeatureCache on the module m. The
// FeatureCache methods here convert between Python lists and the cache's vectors and spans.
void registerFeatureCache(py::module_& m) {
    auto config = constructedClass<CacheConfig>(m, "CacheConfig");
    config.def(py::init<>())
        .def_readwrite("max_entries", &CacheConfig::max_entries)
        .def_readwrite("feature_dim", &CacheConfig::feature_dim)
        .def_readwrite("ttl_ns", &CacheConfig::ttl_ns)
        .def_readwrite("eviction_threshold", &CacheConfig::eviction_threshold)
        .def_readwrite("enable_lru", &CacheConfig::enable_lru)
        .def_readwrite("enable_shared_memory", &CacheConfig::enable_shared_memory);
    // shm_name is the one string field, so it goes through defStrField after the plain attributes.
    defStrField(config, "shm_name", &CacheConfig::shm_name);

    auto entry = constructedClass<FeatureEntry>(m, "FeatureEntry");
    // FeatureEntry attributes are read-only. features is read through pricedGetter with
    // reference_internal, so the returned object keeps its FeatureEntry alive while it is in use.
    entry.def(py::init<>())
        .def_readonly("timestamp_ns", &FeatureEntry::timestamp_ns)
        .def_readonly("symbol_id", &FeatureEntry::symbol_id)
        .def_property_readonly("features", pricedGetter(entry, "features", &FeatureEntry::features),
                               py::return_value_policy::reference_internal)
        .def_readonly("access_count", &FeatureEntry::access_count)
        .def_readonly("is_valid", &FeatureEntry::is_valid);

    // Every CacheStats field is read-only; Python reads these statistics but cannot write them.
    constructedClass<CacheStats>(m, "CacheStats")
        .def(py::init<>())
        .def_readonly("total_entries", &CacheStats::total_entries)
        .def_readonly("memory_usage_bytes", &CacheStats::memory_usage_bytes)
        .def_readonly("hit_rate", &CacheStats::hit_rate)
        .def_readonly("miss_rate", &CacheStats::miss_rate)
        .def_readonly("evictions", &CacheStats::evictions)
        .def_readonly("accesses", &CacheStats::accesses);

    // Shared holder: the CacheManager keeps the very object Python created.
    constructedClass<FeatureCache, std::shared_ptr<FeatureCache>>(m, "FeatureCache")
        .def(py::init<const CacheConfig&>(), py::arg("config"))
        .def(
            "put_feature",
            [](FeatureCache& self, int64_t symbolId, int64_t timestampNs, const NumberList<float>& features) {
                // putFeature's return value is passed back to Python unchanged.
                return self.putFeature(symbolId, timestampNs, features.values);
            },
            py::arg("symbol_id"), py::arg("timestamp_ns"), py::arg("features"),
            "Store a feature vector for a symbol at a timestamp")
        .def(
            "get_feature",
            [](FeatureCache& self, int64_t symbolId, int64_t timestampNs) {
                // features starts empty and serves as getFeature's out-parameter. Whatever
                // getFeature leaves in it is converted, which is an empty list unless the call
                // writes to it.
                std::vector<float> features;
                const bool found = self.getFeature(symbolId, timestampNs, features);
                return foundFeatures("the result of FeatureCache.get_feature", found, features);
            },
            py::arg("symbol_id"), py::arg("timestamp_ns"), "Retrieve a feature vector; returns (found, features)")
        .def(
            "get_latest_feature",
            [](FeatureCache& self, int64_t symbolId) {
                // timestampNs starts at 0, so Python sees 0 unless getLatestFeature writes a
                // timestamp.
                std::vector<float> features;
                int64_t timestampNs = 0;
                const bool found = self.getLatestFeature(symbolId, features, timestampNs);
                return foundFeatures("the result of FeatureCache.get_latest_feature", found, features, timestampNs);
            },
            py::arg("symbol_id"), "Retrieve the latest feature for a symbol; returns (found, features, timestamp_ns)")
        .def("put_features_batch", &putFeaturesBatch, py::arg("symbol_ids"), py::arg("timestamps"), py::arg("features"),
             "Store multiple feature vectors")
        .def("get_features_batch", &getFeaturesBatch, py::arg("symbol_ids"), py::arg("timestamps"),
             "Retrieve multiple feature vectors")
        .def("evict_expired", &FeatureCache::evictExpired, "Evict expired entries")
        .def("evict_lru", &FeatureCache::evictLru, py::arg("target_size"), "Evict LRU entries down to target_size")
        .def("clear_symbol", &FeatureCache::clearSymbol, py::arg("symbol_id"), "Clear all entries for a symbol")
        .def("clear_all", &FeatureCache::clearAll, "Clear all cached entries")
        .def("get_stats", &FeatureCache::getStats, "Get cache statistics")
        .def("reset_stats", &FeatureCache::resetStats, "Reset cache statistics");
}

// Registers RingBuffer and the CacheManager singleton. The manager's register_cache and get_cache
// pass FeatureCache objects, which are held through the shared holder.
void registerRingBufferAndManager(py::module_& m) {
    // The capacity is fixed by the constructor. Every RingBuffer method is bound directly to its
    // member function.
    constructedClass<RingBuffer>(m, "RingBuffer")
        .def(py::init<uint64_t>(), py::arg("capacity"), "Create a ring buffer with the given capacity")
        .def("push", &RingBuffer::push, py::arg("entry"), "Push an entry; returns False if full")
        .def("size", &RingBuffer::size, "Current number of entries")
        .def("capacity", &RingBuffer::capacity, "Maximum capacity")
        .def("empty", &RingBuffer::empty, "Check if empty")
        .def("full", &RingBuffer::full, "Check if full")
        .def("clear", &RingBuffer::clear, "Clear all entries");

    // Python never owns the singleton; it only ever receives references to it.
    constructedClass<CacheManager, std::unique_ptr<CacheManager, py::nodelete>>(m, "CacheManager")
        .def_static("instance", &CacheManager::instance, py::return_value_policy::reference,
                    "Get the global CacheManager singleton")
        .def(
            "register_cache",
            [](CacheManager& manager, const Str& name, std::shared_ptr<FeatureCache> cache) {
                // .none(false) below makes pybind11 reject None before the lambda runs, so the
                // manager is never handed an empty pointer. The shared_ptr is then moved in, and
                // it shares ownership with the Python object.
                manager.registerCache(name, std::move(cache));
            },
            py::arg("name"), py::arg("cache").none(false), "Register a named cache")
        .def(
            "get_cache", [](const CacheManager& manager, const Str& name) { return manager.getCache(name); },
            py::arg("name"), "Get a registered cache by name")
        .def("cleanup_all_caches", &CacheManager::cleanupAllCaches, "Clear all registered caches")
        .def("get_cache_names", pricedResult(&CacheManager::getCacheNames, "CacheManager.get_cache_names"),
             "Get names of all registered caches");
}

}  // namespace

// FeatureCache is registered before the manager, whose register_cache and get_cache take and
// return it.
void registerCache(py::module_& m) {
    registerFeatureCache(m);
    registerRingBufferAndManager(m);
}

}  // namespace kavil::bindings
