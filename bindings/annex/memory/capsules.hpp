#pragma once
// Raw addresses cross between the memory submodule's classes and Python as
// capsules, made and read only through these.
#include "annex/registrations.hpp"

namespace kavil::bindings {

// Who handed an address out; only that kind of object takes it back.
enum class CapsuleIssuer { PagePool, RawArrayPool, NumaAllocator, SizeClassAllocator };

// An unnamed capsule without destructor holding `address`, tagged with its
// issuer in the capsule context; None for a null address.
py::object addressCapsule(void* address, CapsuleIssuer issuer);
// The address of a capsule from `issuer` (null for None).  Anything else,
// including a capsule of another issuer or one released already, raises
// TypeError naming `argument`.
void* capsuleAddress(py::handle capsule, CapsuleIssuer issuer, const char* argument);
// Marks a capsule whose block has been released, so that it is refused from
// now on even when its address is handed out again.  None is left alone.
void retireCapsule(py::handle capsule);

// Checks the capsule, hands its address to `release`, and retires the capsule
// once `release` has returned (a refused release leaves it usable).
template <typename Release>
void releaseCapsule(py::handle capsule, CapsuleIssuer issuer, const char* argument, Release&& release) {
    release(capsuleAddress(capsule, issuer, argument));
    retireCapsule(capsule);
}

}  // namespace kavil::bindings
