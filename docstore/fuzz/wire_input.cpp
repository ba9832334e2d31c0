#include "docstore/fuzz/fuzz_inputs.h"

#include "docstore/server/command_args.h"
#include "docstore/server/wire_message.h"

#include <cstdlib>
#include <span>

namespace docstore::fuzz {
namespace {

// Walks every nested document the way the commands do; false where a
// document the reader let through cannot be walked to its end.
bool Walkable(const bson_t* doc, int depth) {
  bson_iter_t it;
  if (depth > 256 || !bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) && !BSON_ITER_HOLDS_ARRAY(&it)) continue;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &len, &data);
    bson_t child;
    if (!data || !bson_init_static(&child, data, len) || !Walkable(&child, depth + 1)) return false;
  }
  return it.err_off == 0;
}

}  // namespace

void FeedWireMessage(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  auto header = server::ParseHeader(bytes);
  if (!header) return;
  // The server reads exactly the length the header gives; the fuzzer's input
  // stands for those bytes, cut or padded.
  size_t length = static_cast<size_t>(header->message_length);
  if (length > size) return;
  auto request = server::ParseRequest(*header, bytes.subspan(server::kHeaderSize, length - server::kHeaderSize));
  if (!request) {
    if (request.error().code == 0 || request.error().message.empty()) std::abort();
    return;
  }
  const bson_t* cmd = request->command.get();
  // Accepted means walkable to the end, at every level.
  if (!bson_validate(cmd, BSON_VALIDATE_NONE, nullptr) || !Walkable(cmd, 0)) std::abort();
  // Without a string noted as bad, every key and string is UTF-8; with one,
  // the command is refused before it runs.
  auto utf8 = static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL);
  if (!request->bad_string && !bson_validate(cmd, utf8, nullptr)) std::abort();
  if (request->bad_string && request->bad_string->code != 22) std::abort();
  std::string name = server::CommandName(cmd);
  // The argument readers every command uses.
  (void)server::CollectionArg(cmd, name);
  for (const char* field : {"filter", "sort", "projection", "query", "update", "cursor", "collation"}) {
    (void)server::DocField(cmd, name, field);
  }
  for (const char* field : {"documents", "updates", "deletes", "pipeline", "indexes"}) {
    (void)server::ArrayField(cmd, name, field);
  }
  for (const char* field : {"skip", "limit", "batchSize", "getMore"}) (void)server::IntField(cmd, name, field);
  (void)server::StringField(cmd, name, "$db");
  (void)server::BoolField(cmd, "ordered", true);
  auto reply = server::BuildMsgReply(1, request->request_id, cmd);
  if (reply.size() != server::kHeaderSize + 5 + cmd->len) std::abort();
}

}  // namespace docstore::fuzz
