// The quick check: whether the converted copy of an image is up to date,
// so that a tree converted once costs about a walk the next time.
//
// A copy is up to date when it is a regular file (not a link) with the
// image's modification time and the length the image's header gives, as
// rsync's quick check compares size and time.
//
// A file system that keeps coarser times than the image's stores the copy's
// time cut down (or rounded) to its step: whole seconds on ext4 with
// 128-byte inodes, 2 seconds on FAT, 100 nanoseconds over SMB. The times
// then need only agree within that step. The copy's status change time,
// which its file system set itself, shows the step: FAT's, in steps of
// 10 ms (or none, where it shows the modification time), stands for
// modification times in steps of 2 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "converted_file.h"
#include "file.h"

namespace mmconv {

// Whether `copy`, the modification time that a copy was given, is `image`
// as the copy's file system keeps it; `copy_changed` is the copy's status
// change time.
bool same_time(const Time& copy, const Time& copy_changed, const Time& image);

// Whether the copy `name` in the folder open as `folder` is up to date with
// the image `image`; `converted_length` gives the length of its converted
// copy and is called only when the copy's time agrees. Anything that stops
// the check (no copy, a system call failed) means it is not: converting the
// image says what is wrong. What `converted_length` throws goes through.
bool copy_is_up_to_date(int folder, const std::string& name, const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam);

// Gives the converted file `copy`, before it is named, the image's
// modification time. Throws `Failure`.
void stamp_copy(const ConvertedFile& copy, const Version& image, const FaultSeam* seam);

}  // namespace mmconv
