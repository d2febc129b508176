// From an embedded member back to the record holding it: the one place this conversion is
// written. The member pointer names the member, so its type is checked and no offset is
// written by hand.
#pragma once

#include "kern/types.h"

namespace rk {

// Where `member` lies inside a T. The probe address is never read; it is aligned for any
// record so the sanitizers' member-access checks hold.
template <typename T, typename M>
inline size_t member_offset(M T::*member) {
    auto* probe = reinterpret_cast<const T*>(uintptr_t{PAGE_SIZE});
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(&(probe->*member)) - uintptr_t{PAGE_SIZE});
}

// The T whose member `member` is *p; null for null.
template <typename T, typename M>
inline T* container_of(M* p, M T::*member) {
    return p != nullptr ? reinterpret_cast<T*>(reinterpret_cast<char*>(p) - member_offset(member)) : nullptr;
}

template <typename T, typename M>
inline const T* container_of(const M* p, M T::*member) {
    return p != nullptr ? reinterpret_cast<const T*>(reinterpret_cast<const char*>(p) - member_offset(member))
                        : nullptr;
}

}  // namespace rk
