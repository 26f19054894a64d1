// A byte vector that grows without setting its new bytes: for memory that a read fills
// right afterwards, where zeroing it first would cost about as much as the read.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

template <typename T>
class UnsetAllocator : public std::allocator<T> {
  public:
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}

    // Value-initialisation (resize, the size constructor) leaves the new elements unset.
    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

// Only the bytes a caller has written are ever read: resize() up, fill, resize() down to
// what was filled.
using ByteBuffer = std::vector<unsigned char, UnsetAllocator<unsigned char>>;
