/*
 * Wraps SQLite's default VFS so that consecutive appends to the write-ahead log collect in memory
 * and reach the kernel in larger writes. SQLite calls in through kMethods; Write adds log bytes to
 * the file's buffer, and WriteHeld empties it when it is full, when a write does not continue it,
 * or before a read, sync, truncate, size query, file control or close. Other calls go straight to
 * the real file or VFS. WalAppendBufferVfs has to run before a connection can open by the name it
 * returns.
 */
#include "docstore/storage/wal_append_buffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

namespace docstore::storage {
namespace {

constexpr char kVfsName[] = "tarnvale-wal-append";
// A commit larger than this goes out before it ends.
constexpr size_t kMaxHeld = 4 << 20;
// The unix VFS hands the kernel at most 128 KiB less a byte per call.
constexpr size_t kMaxWrite = 31 * 4096;

// Set before the VFS is registered, so it is non-null whenever SQLite calls the functions below.
sqlite3_vfs* real_vfs = nullptr;

// SQLite allocates this as raw memory, so Open constructs held and Close destroys it by hand.
struct File {
  sqlite3_file base;  // must stay first: SQLite sees this object as a sqlite3_file
  sqlite3_file* real;
  bool is_log;
  std::string held;
  // File offset of the first held byte; it means something only while held is not empty.
  sqlite3_int64 held_at;
};

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods* RealMethods(File* f) { return f->real->pMethods; }

// Goes out in pieces of at most kMaxWrite: 300000 held bytes become writes of 126976, 126976 and
// 46048. The first error stops the loop. With nothing held, as for every file but the log, it
// returns SQLITE_OK without a write.
int WriteHeld(File* f) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->held.size() && rc == SQLITE_OK; done += kMaxWrite) {
    size_t n = std::min(kMaxWrite, f->held.size() - done);
    rc = RealMethods(f)->xWrite(f->real, f->held.data() + done, static_cast<int>(n),
                                f->held_at + static_cast<sqlite3_int64>(done));
  }
  // What failed is lost either way; the failure reaches SQLite through this
  // call (a sync, read or close), and the commit it belonged to fails.
  f->held.clear();
  return rc;
}

int Close(sqlite3_file* p) {
  File* f = Of(p);
  int held_rc = WriteHeld(f);
  // The real file is closed even when the held bytes could not be written; that earlier error is
  // the one reported.
  int rc = RealMethods(f)->xClose(f->real);
  f->held.~basic_string();
  return held_rc != SQLITE_OK ? held_rc : rc;
}

int Read(sqlite3_file* p, void* buf, int amount, sqlite3_int64 offset) {
  File* f = Of(p);
  if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xRead(f->real, buf, amount, offset);
}

int Write(sqlite3_file* p, const void* buf, int amount, sqlite3_int64 offset) {
  File* f = Of(p);
  if (!f->is_log) return RealMethods(f)->xWrite(f->real, buf, amount, offset);
  // The buffer is one contiguous run. A 24-byte header at offset 32 makes 56 the only offset that
  // extends it; a write elsewhere, such as a log restarting at its beginning, sends out the old
  // run first.
  if (!f->held.empty() && offset != f->held_at + static_cast<sqlite3_int64>(f->held.size())) {
    if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  }
  if (f->held.empty()) f->held_at = offset;
  try {
    f->held.append(static_cast<const char*>(buf), static_cast<size_t>(amount));
  } catch (const std::bad_alloc&) {
    // A failed append leaves held as it was, so the older bytes go out first and this write
    // follows directly, keeping the order.
    if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
    return RealMethods(f)->xWrite(f->real, buf, amount, offset);
  }
  return f->held.size() >= kMaxHeld ? WriteHeld(f) : SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = Of(p);
  // Held bytes written after the truncate could make the file grow again.
  if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xTruncate(f->real, size);
}

int Sync(sqlite3_file* p, int flags) {
  File* f = Of(p);
  // A sync covers only what the real file has been given, so the held bytes must go first.
  if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xSync(f->real, flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  File* f = Of(p);
  // Without this the size would leave out appends SQLite has already been told succeeded.
  if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xFileSize(f->real, size);
}

int Lock(sqlite3_file* p, int level) { return RealMethods(Of(p))->xLock(Of(p)->real, level); }
int Unlock(sqlite3_file* p, int level) { return RealMethods(Of(p))->xUnlock(Of(p)->real, level); }
int CheckReservedLock(sqlite3_file* p, int* out) {
  return RealMethods(Of(p))->xCheckReservedLock(Of(p)->real, out);
}

int FileControl(sqlite3_file* p, int op, void* arg) {
  File* f = Of(p);
  if (int rc = WriteHeld(f); rc != SQLITE_OK) return rc;
  return RealMethods(f)->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* p) { return RealMethods(Of(p))->xSectorSize(Of(p)->real); }
int DeviceCharacteristics(sqlite3_file* p) { return RealMethods(Of(p))->xDeviceCharacteristics(Of(p)->real); }

int ShmMap(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
  return RealMethods(Of(p))->xShmMap(Of(p)->real, region, size, extend, out);
}
int ShmLock(sqlite3_file* p, int offset, int n, int flags) {
  return RealMethods(Of(p))->xShmLock(Of(p)->real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* p) { RealMethods(Of(p))->xShmBarrier(Of(p)->real); }
int ShmUnmap(sqlite3_file* p, int delete_flag) { return RealMethods(Of(p))->xShmUnmap(Of(p)->real, delete_flag); }
int Fetch(sqlite3_file* p, sqlite3_int64 offset, int amount, void** out) {
  return RealMethods(Of(p))->xFetch(Of(p)->real, offset, amount, out);
}
int Unfetch(sqlite3_file* p, sqlite3_int64 offset, void* page) {
  return RealMethods(Of(p))->xUnfetch(Of(p)->real, offset, page);
}

// Version 3 promises the shared memory and mapping methods too; Open refuses real files below that
// version, so these forwards find their slots filled.
const sqlite3_io_methods kMethods = {
    3,        Close,    Read,      Write,    Truncate,  Sync,   FileSize,   Lock,       Unlock,
    CheckReservedLock,  FileControl,         SectorSize, DeviceCharacteristics,  ShmMap, ShmLock,
    ShmBarrier,         ShmUnmap,            Fetch,      Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
  File* f = Of(p);
  // The real file object lives right behind this one, in the extra room szOsFile asks for.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // Null methods tell SQLite that there is nothing to close.
    p->pMethods = nullptr;
    return rc;
  }
  // The unix files speak version 3 (shared memory and mapping); a file that
  // does not is passed on unwrapped in what it lacks.
  if (!f->real->pMethods || f->real->pMethods->iVersion < 3) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    p->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  // Built only once the open has succeeded, because Close, which destroys it, runs only for files
  // that got kMethods.
  new (&f->held) std::string();
  f->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  f->held_at = 0;
  p->pMethods = &kMethods;
  return SQLITE_OK;
}

// These forwards pass real_vfs rather than the wrapper, since its methods may use their own VFS
// fields.
int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void DlError(sqlite3_vfs*, int n, char* out) { real_vfs->xDlError(real_vfs, n, out); }
void (*DlSym(sqlite3_vfs*, void* lib, const char* sym))(void) { return real_vfs->xDlSym(real_vfs, lib, sym); }
void DlClose(sqlite3_vfs*, void* lib) { real_vfs->xDlClose(real_vfs, lib); }
int Randomness(sqlite3_vfs*, int n, char* out) { return real_vfs->xRandomness(real_vfs, n, out); }
int Sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return real_vfs->xGetLastError(real_vfs, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }

sqlite3_vfs vfs{};

}  // namespace

const char* WalAppendBufferVfs() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 is what brings xCurrentTimeInt64, which is forwarded too. Returning here leaves
    // registered false, so each later call gives nullptr as well.
    if (!real_vfs || real_vfs->iVersion < 2) return;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real_vfs->szOsFile;
    vfs.mxPathname = real_vfs->mxPathname;
    vfs.zName = kVfsName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xDlOpen = DlOpen;
    vfs.xDlError = DlError;
    vfs.xDlSym = DlSym;
    vfs.xDlClose = DlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? kVfsName : nullptr;
}

}  // namespace docstore::storage
