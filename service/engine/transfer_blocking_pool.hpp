#pragma once
// The blocking pools of transfers: one that every file read, write, sync and rename of a
// transfer runs on, and one that lets go of files no longer needed.

#include <functional>

#include "core/async/blocking_pool.hpp"

namespace vantorile::service::engine {

// Lives for the whole process; the file work of every transfer shares it.
core::BlockingPool& transfer_blocking_pool();

// Runs `release` (closing what a finished or dropped file kept open) on two threads of its own.
// The last close of a file removed while open is where the file system frees it (and, on a disk
// mounted with discard, waits for the device to drop its blocks): that runs neither on an I/O
// thread nor ahead of the next chunk's write. Runs it at once once the pool is gone (the process
// is ending).
void run_release(std::move_only_function<void()> release);

// Closes `fd` at once, or through `run_release` when its file was removed meanwhile (a cancelled
// file's partial file): that close frees the whole file.
void close_file(int fd);

}  // namespace vantorile::service::engine
