#pragma once
// Hands memory freed inside the process back to the system.

namespace quorvel::memory {

/// The C library keeps freed heap memory for later use; after an instance with large inputs
/// is released that can be tens of megabytes. This returns what it can (glibc: malloc_trim).
/// Safe from several threads at once.
void returnFreedMemoryToSystem();

} // namespace quorvel::memory
