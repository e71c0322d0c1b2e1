#pragma once

#include <cstddef>

namespace base {

// Maps the pages of a block that is about to be written, in one call, instead of one page fault at
// a time as the writes reach them. Under some hypervisors each fault costs ten times as much as
// mapping the same page this way. Blocks under 64 KiB are left alone; a kernel without the call
// (before Linux 5.14) just faults as usual.
void prefaultForWriting(void* block, std::size_t size) noexcept;

}  // namespace base
