#pragma once
// Server side of SCRAM-SHA-1 and SCRAM-SHA-256 (RFC 5802, RFC 7677) as
// MongoDB drivers speak it. SHA-1 keys are derived from MongoDB's
// hex(MD5("user:mongo:password")) digest, SHA-256 keys from the password.
#include "docstore/engine/engine.h"
#include "docstore/storage/user_record.h"

#include <functional>
#include <optional>
#include <string>

namespace docstore::server {

enum class ScramMechanism { kSha1, kSha256 };

std::optional<ScramMechanism> ParseMechanism(std::string_view name);

// Fresh salts; iteration counts as MongoDB's defaults.
storage::UserRecord DeriveUser(const std::string& name, const std::string& password);
// True when the stored keys were derived from this password.
bool PasswordMatches(const storage::UserRecord& user, const std::string& password);

// One login conversation. Messages are the raw SASL payloads.
class ScramConversation {
 public:
  using UserLookup = std::function<std::optional<storage::UserRecord>(const std::string& name)>;

  explicit ScramConversation(ScramMechanism mechanism) : mechanism_(mechanism) {}
  // client-first -> server-first.
  Result<std::string> Start(const std::string& client_first, const UserLookup& lookup);
  // client-final -> server-final ("v=...").
  Result<std::string> Finish(const std::string& client_final);
  bool Succeeded() const { return succeeded_; }
  const std::string& User() const { return user_; }

 private:
  ScramMechanism mechanism_;
  std::string user_;
  storage::ScramKeys keys_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string nonce_;
  bool started_ = false;
  bool succeeded_ = false;
};

}  // namespace docstore::server
