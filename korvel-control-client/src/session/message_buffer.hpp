#pragma once
// The buffer a session's reader assembles each message in. Its large blocks are mapped from
// the system and unmapped when freed, so that a session that ends gives back at once what it
// had assembled, whole or in part.
//
// Through malloc they would not come back: once a large block has been freed, the C library
// raises its threshold for mapping blocks of their own, up to 32 MiB, and later blocks below
// it are carved from the arena of the lane thread that read them, whose top no malloc_trim
// returns. Every session that ended with a large message under way then left about that
// message's size resident in the process for good, one such block per lane.

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>

#include <boost/beast/core/flat_buffer.hpp>

namespace korvel::control {

template <class T>
class MappedLargeBlocks {
  public:
    using value_type = T;

    MappedLargeBlocks() = default;
    template <class U>
    MappedLargeBlocks(const MappedLargeBlocks<U>&) noexcept {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from) return std::allocator<T>().allocate(count);
        void* block =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(block);
    }

    void deallocate(T* block, std::size_t count) noexcept {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from) return std::allocator<T>().deallocate(block, count);
        ::munmap(block, bytes);
    }

    template <class U>
    bool operator==(const MappedLargeBlocks<U>&) const noexcept {
        return true;
    }

  private:
    // Where the C library maps blocks of their own before any free has raised its threshold.
    static constexpr std::size_t mapped_from = 128 * 1024;
};

using MessageBuffer = boost::beast::basic_flat_buffer<MappedLargeBlocks<char>>;

}  // namespace korvel::control
