#pragma once
// Reply documents in MongoDB's shape.
#include "docstore/engine/engine.h"

#include <string>
#include <vector>

namespace docstore::server {

// {ok: 0, errmsg, code, codeName}
Doc ErrorReply(const Error& error);
// Appends ok: 1 to a reply under construction.
void AppendOk(bson_t* reply);
Doc OkReply();
// {cursor: {firstBatch|nextBatch: [...], id, ns}, ok: 1}
Doc CursorReply(const std::vector<Doc>& batch, int64_t cursor_id, const std::string& ns, bool first);

}  // namespace docstore::server
