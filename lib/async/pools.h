#pragma once
// The process's pools for blocking calls, one per dependency, so that a
// dependency that hangs holds only its own pool's threads. Each is created
// on first use and lives as long as the process.
#include <chrono>
#include <cstddef>

#include "lib/async/worker_pool.h"

namespace tv::async {

// Share kinds of the pools that check passwords: the account, the source
// address, and the two together.
inline constexpr size_t kShareAccount = 0;
inline constexpr size_t kShareSource = 1;
inline constexpr size_t kShareAccountSource = 2;

// The database: 32 threads, under the 50 connections of the store's pool;
// at most 16 long jobs (whole lists, imports) at once, so short ones (the
// console token check, one-page lists) always find a thread.
WorkerPool& StorePool();
// LDAP directories: 8 threads. Password checks share them by account (1
// running, up to 2 more on threads no other check wants; as many waiting as
// sources ask for it, in the order they came), by source address (2
// running, 32 waiting) and by account and source (1 running, 1 waiting): a
// source guessing an account waits behind its own checks and the other
// sources' one each, never refusing a fresh source. A check's rank is its
// source's recent failures for the account, so a guessing source goes
// behind those that have not failed.
WorkerPool& DirectoryPool();
// Password hashing: 4 threads (a hash holds 32 MiB), shared as the
// directory's password checks are.
WorkerPool& HashPool();
// Shell commands and other local system calls (TUN set-up, files, memory
// release): 8 threads.
WorkerPool& CommandPool();

// Waits until every pool is idle, at most `limit` in all; tests call it
// before tearing down the io_context their jobs complete on.
bool WaitAllIdle(std::chrono::milliseconds limit);

}  // namespace tv::async
