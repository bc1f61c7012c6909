// memory submodule: the capsules that carry raw addresses.
#include "annex/memory/capsules.hpp"

#include <memory>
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

// The context of a stamped capsule until it is retired.
struct StampedContext {
    void* tag;
    CapsuleStamp stamp;
};

void dropStamp(PyObject* capsule) {
    void* context = PyCapsule_GetContext(capsule);
    if (context != &gRetiredTag) delete static_cast<StampedContext*>(context);
}

// The stamped context of a capsule of ours, null for any other capsule: only
// a capsule that dropStamp frees holds one.
StampedContext* stampedContext(PyObject* capsule, void* context) {
    if (context == &gRetiredTag || PyCapsule_GetDestructor(capsule) != &dropStamp) return nullptr;
    return static_cast<StampedContext*>(context);
}

}  // namespace

py::object addressCapsule(void* address, CapsuleIssuer issuer) {
    if (address == nullptr) return py::none();
    auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(address, nullptr, nullptr));
    if (!capsule || PyCapsule_SetContext(capsule.ptr(), tagOf(issuer)) != 0) throw py::error_already_set();
    return capsule;
}

py::object addressCapsule(void* address, CapsuleIssuer issuer, CapsuleStamp stamp) {
    if (address == nullptr) return py::none();
    auto context = std::make_unique<StampedContext>(StampedContext{tagOf(issuer), stamp});
    auto capsule = py::reinterpret_steal<py::object>(PyCapsule_New(address, nullptr, &dropStamp));
    if (!capsule || PyCapsule_SetContext(capsule.ptr(), context.get()) != 0) throw py::error_already_set();
    context.release();  // the capsule frees it from here on
    return capsule;
}

void* capsuleAddress(py::handle capsule, CapsuleIssuer issuer, const char* argument, const CapsuleStamp* current) {
    if (capsule.is_none()) return nullptr;
    PyObject* object = capsule.ptr();
    const bool ours = PyCapsule_CheckExact(object) && PyCapsule_GetName(object) == nullptr;
    void* context = ours ? PyCapsule_GetContext(object) : nullptr;
    const StampedContext* stamped = ours ? stampedContext(object, context) : nullptr;
    const void* tag = stamped != nullptr ? stamped->tag : context;
    const bool voided = stamped != nullptr && current != nullptr && stamped->stamp.owner == current->owner &&
                        stamped->stamp.generation != current->generation;
    if (tag == &gRetiredTag || voided) throw py::type_error(std::string(argument) + " was released already");
    if (!ours || tag != tagOf(issuer))
        throw py::type_error(std::string(argument) + " must be a capsule from " + issuerName(issuer) + " or None");
    return PyCapsule_GetPointer(object, nullptr);
}

void retireCapsule(py::handle capsule) {
    if (capsule.is_none()) return;
    delete stampedContext(capsule.ptr(), PyCapsule_GetContext(capsule.ptr()));
    PyCapsule_SetContext(capsule.ptr(), &gRetiredTag);
}

}  // namespace kavil::bindings
