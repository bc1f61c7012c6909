#pragma once
// Raw addresses cross between the memory submodule's classes and Python as
// capsules, made and read only through these.
#include <cstdint>

#include "annex/registrations.hpp"

namespace kavil::bindings {

// Who handed an address out; only that kind of object takes it back.
enum class CapsuleIssuer { PagePool, RawArrayPool, NumaAllocator, SizeClassAllocator };

// Which object handed an address out, for an issuer that can release all its
// addresses at once (RawArrayPool.reset), and how many times it had done so.
struct CapsuleStamp {
    uint64_t owner;
    uint64_t generation;
};

// An unnamed capsule without destructor holding `address`, tagged with its
// issuer in the capsule context; None for a null address.
py::object addressCapsule(void* address, CapsuleIssuer issuer);
// The same, also recording `stamp`; its destructor frees that record only.
py::object addressCapsule(void* address, CapsuleIssuer issuer, CapsuleStamp stamp);
// The address of a capsule from `issuer` (null for None).  Anything else,
// including a capsule of another issuer or one released already, raises
// TypeError naming `argument`.  Given the owner's `current` stamp, a capsule
// it stamped in an earlier generation counts as released already.
void* capsuleAddress(py::handle capsule, CapsuleIssuer issuer, const char* argument,
                     const CapsuleStamp* current = nullptr);
// Marks a capsule whose block has been released, so that it is refused from
// now on even when its address is handed out again.  None is left alone.
void retireCapsule(py::handle capsule);

// Checks the capsule, hands its address to `release`, and retires the capsule
// once `release` has returned (a refused release leaves it usable).
template <typename Release>
void releaseCapsule(py::handle capsule, CapsuleIssuer issuer, const char* argument, Release&& release,
                    const CapsuleStamp* current = nullptr) {
    release(capsuleAddress(capsule, issuer, argument, current));
    retireCapsule(capsule);
}

}  // namespace kavil::bindings
