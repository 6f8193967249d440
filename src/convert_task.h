// One image file of a batch, converted by a worker.
#pragma once

#include "batch.h"
#include "group_commit.h"

namespace mmconv {

// Converts the image file of `task` into `item` as `settings` ask: returns
// true when `item` holds a whole converted file to put in place, false
// when `item.result` is final (up to date, busy, to convert, or failed).
// The converted file's folders are made only for an image whose header
// holds. Does not throw but for out of memory, which stops the batch:
// what was made for the file is removed first.
bool convert_task(const Task& task, const BatchSettings& settings, Converted& item);

}  // namespace mmconv
