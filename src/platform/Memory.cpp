#include "platform/Memory.h"

#include <cstdlib>   // defines __GLIBC__ on glibc systems
#include <mutex>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvel::memory {

void returnFreedMemoryToSystem() {
#if defined(__GLIBC__)
    // One trim at a time. Where another allocator stands in for glibc's (AddressSanitizer's,
    // or one the host preloads), glibc's own heap is first set up by this call, and glibc does
    // that without a lock: instances released together on several threads crashed in it.
    static auto* trimming = new std::mutex();   // never destroyed: a release may come at exit
    std::lock_guard<std::mutex> lock(*trimming);
    ::malloc_trim(0);
#endif
}

} // namespace quorvel::memory
