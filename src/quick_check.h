// The quick check: whether the converted copy of an image is up to date,
// so that a tree converted once costs about a walk the next time.
//
// A copy is up to date when it is a regular file (not a link) with the
// image's modification time and the length the image's header gives, as
// rsync's quick check compares size and time, and when it says it was made
// from this very version of the image. Each copy says so in the extended
// attribute user.mmconv.image, given to it before it is named: the image's
// inode number, size, modification time and status change time when the
// copy was made from it, and the copy's length, 48 bytes, little-endian:
//   0  inode number          8 bytes
//   8  size                  8 bytes, signed
//  16  modified, seconds     8 bytes, signed, since the epoch (rounded down)
//  24  modified, nanoseconds 4 bytes
//  28  changed, seconds      8 bytes, signed
//  36  changed, nanoseconds  4 bytes
//  40  the copy's length     8 bytes
// Small enough to stay in an ext4 inode of 256 bytes. So a file that was
// not made by mmconv-tree (the images themselves, copied by cp -a), one
// made from another image of the same size and time, and one whose image
// was rewritten or replaced and given its old time back (which moves the
// status change time) are converted again. The device is left out: it may
// change when the file system is mounted again. Where the copy's file
// system keeps no user attributes, size and time alone decide.
//
// The length the record gives is the one the image's header gave when the
// copy was made, from this very version of the image: so the check needs
// the status of the image and of the copy and the record, and never opens
// the image; the record is read by the copy's name in its folder
// (getxattrat, Linux 6.13) or, before, through /proc. A record of the
// first 40 bytes alone, as copies made before the length was recorded
// have, and a file system without records, leave the length to the
// image's header.
//
// A file system that keeps coarser times than the image's stores the copy's
// time cut down (or rounded) to its step: whole seconds on ext4 with
// 128-byte inodes, 2 seconds on FAT, 100 nanoseconds over SMB. The times
// then need only agree within that step. The copy's status change time,
// which its file system set itself, shows the step: FAT's, in steps of
// 10 ms (or none, where it shows the modification time), stands for
// modification times in steps of 2 seconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "converted_file.h"
#include "file.h"

namespace mmconv {

inline constexpr const char* kRecordAttribute = "user.mmconv.image";
inline constexpr std::size_t kRecordSize = 40;
inline constexpr std::size_t kRecordWithLengthSize = kRecordSize + 8;

// What a copy made from `image` records of it: the first 40 bytes.
std::array<std::uint8_t, kRecordSize> record_of(const Version& image);

// The whole record of a copy `length` bytes long made from `image`.
std::array<std::uint8_t, kRecordWithLengthSize> record_of(const Version& image,
                                                          std::uint64_t length);

// Whether `copy`, the modification time that a copy was given, is `image`
// as the copy's file system keeps it; `copy_changed` is the copy's status
// change time.
bool same_time(const Time& copy, const Time& copy_changed, const Time& image);

// Whether the copy `name` in the folder open as `folder` is up to date with
// the image `image`; `converted_length` gives the length of its converted
// copy and is called only when the copy's time agrees and its record does
// not give its length. Anything that stops the check (no copy, a system
// call failed) means it is not: converting the image says what is wrong.
// What `converted_length` throws goes through.
bool copy_is_up_to_date(int folder, const std::string& name, const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam);

// The same where `copy` is what a look at the name, links not followed,
// just found.
bool copy_is_up_to_date(int folder, const std::string& name, const TargetStatus& copy,
                        const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam);

// Whether the file open as `fd` is a whole copy of `image` as the quick
// check takes one: a regular file, not the image itself, with the image's
// time, whose record says it was made from this very version of the image
// and gives the file's own length. A record of the first 40 bytes alone,
// none, and a system call that fails do not tell: false.
bool is_whole_copy_of(int fd, const Version& image, const FaultSeam* seam);

// Whether this process reads records by the copy's name in its folder:
// false once the system has said it cannot (before Linux 6.13, or a
// sandbox that forbids the call), and the reads go through /proc.
bool reads_records_by_name();

// Gives the converted file `copy`, `length` bytes long, before it is named,
// the image's modification time and the record of `image`. Throws
// `Failure`.
void stamp_copy(ConvertedFile& copy, const Version& image, std::uint64_t length,
                const FaultSeam* seam);

}  // namespace mmconv
