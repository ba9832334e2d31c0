#pragma once
// The writer's connection opens its database through this VFS. SQLite writes
// each log frame as two system calls (a 24-byte header, then the page) and a
// batch of inserts dirties a couple of hundred scattered index pages, so a
// commit cost hundreds of writes. This VFS gathers the log appends of a
// commit in memory and hands them to the kernel in one write when SQLite
// syncs the log. With synchronous=FULL SQLite syncs the log at every commit
// before it publishes the commit to other connections, so readers never look
// for a frame that is still held here; the writer's own reads, truncates and
// size queries of the log write the buffer out first. Other files pass
// straight through.
//
// Only for connections run with synchronous=FULL (or EXTRA).

namespace docstore::storage {

// Registers the VFS once (not as the default) and gives its name for
// sqlite3_open_v2; nullptr when it cannot be registered.
const char* WalAppendBufferVfs();

}  // namespace docstore::storage
