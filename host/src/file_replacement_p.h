// The inside of ReplacementFile that its tests reach.
#pragma once

#include <sys/types.h>

namespace file_replacement_internal {

// The call that starts or waits for the write-out of a range of a file,
// sync_file_range(2) by default; a test puts its own in its place to play a
// file system that refuses it or a disk that fails.
using SyncRange = int (*)(int fd, off_t offset, off_t count, unsigned flags);
extern SyncRange syncRange;

// Bytes written between two requests to write out.
constexpr off_t writeBackStep = off_t(8) << 20;

// The call that puts what was written out on the disk for good,
// fdatasync(2) by default; a test puts its own in its place.
using DataSync = int (*)(int fd);
extern DataSync dataSync;

// Bytes written out between two such calls on a thread of their own; a
// test makes it smaller.
extern off_t dataSyncStep;

} // namespace file_replacement_internal
