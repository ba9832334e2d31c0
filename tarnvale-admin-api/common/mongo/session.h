#pragma once
// The admin program's one database session (lib/mongo), dialled at start.
//
// Every request and job works on a copy of its own, closed on every way out:
// a handler puts its store work in one job and awaits it on the blocking pool,
//   auto job = [q](tv::mongo::Copy& db) { return identity::FindGroups(db, q); };
//   auto found = co_await tv::mongo::WithCopy(job);
// so the I/O threads never wait for the database.
#include "lib/mongo/session.h"
#include "lib/mongo/with_copy.h"

namespace tadmin::common::mongo {

// Start-up step: dials MgoUrl (30-second timeout, 50 connections, reads
// preferring the primary). Failure: one logger line without the URL, exit 1.
void Dial();

}  // namespace tadmin::common::mongo
