// memory submodule: the capsules that carry raw addresses.
#include "annex/memory/capsules.hpp"

#include <string>

namespace kavil::bindings {

namespace {

// The tags are the addresses of these bytes, so no other extension's capsule
// can carry one by accident.
char gIssuerTags[4];
char gRetiredTag;

void* tagOf(CapsuleIssuer issuer) { return &gIssuerTags[static_cast<int>(issuer)]; }

const char* issuerName(CapsuleIssuer issuer) {
    switch (issuer) {
        case CapsuleIssuer::PagePool: return "GlobalPagePool.allocate_page";
        case CapsuleIssuer::RawArrayPool: return "RawArrayPool.allocate";
        case CapsuleIssuer::NumaAllocator: return "NumaAwareAllocator.allocate";
        case CapsuleIssuer::SizeClassAllocator: return "SizeClassAllocator.allocate";
    }
    return "";
}

}  // namespace

py::object addressCapsule(void* address, CapsuleIssuer issuer) {
    if (address == nullptr) return py::none();
    auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(address, nullptr, nullptr));
    if (!capsule || PyCapsule_SetContext(capsule.ptr(), tagOf(issuer)) != 0) throw py::error_already_set();
    return capsule;
}

void* capsuleAddress(py::handle capsule, CapsuleIssuer issuer, const char* argument) {
    if (capsule.is_none()) return nullptr;
    PyObject* object = capsule.ptr();
    const bool ours = PyCapsule_CheckExact(object) && PyCapsule_GetName(object) == nullptr;
    void* context = ours ? PyCapsule_GetContext(object) : nullptr;
    if (context == &gRetiredTag)
        throw py::type_error(std::string(argument) + " was released already");
    if (!ours || context != tagOf(issuer))
        throw py::type_error(std::string(argument) + " must be a capsule from " + issuerName(issuer) + " or None");
    return PyCapsule_GetPointer(object, nullptr);
}

void retireCapsule(py::handle capsule) {
    if (!capsule.is_none()) PyCapsule_SetContext(capsule.ptr(), &gRetiredTag);
}

}  // namespace kavil::bindings
