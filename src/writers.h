// Whether some process holds a file open for writing.
//
// The kernel refuses a read lease on a file that any process holds open for
// writing, and so tells at once; but only the file's owner, or a process
// with CAP_LEASE, may ask for one, and not every file system grants them.
// Where the lease is refused for any other reason, the open files of every
// process are looked at in /proc: a descriptor of the same file (device and
// inode) whose flags in fdinfo are O_WRONLY or O_RDWR is a writer. A process
// whose open files cannot be seen (another user's, to an account without
// privileges, or any outside this process's namespace of processes) may be
// a writer too.
#pragma once

#include "file.h"

namespace mmconv {

// Whether a writer of `image`, a file open for reading, cannot be ruled
// out: some process holds it open for writing, or may.
bool held_for_writing(const File& image, const FaultSeam* seam);

}  // namespace mmconv
