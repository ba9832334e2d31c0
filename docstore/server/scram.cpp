/*
 * Derives SCRAM keys from passwords and runs the server's half of a login. Start parses the
 * client's first message, looks the user up and answers with the combined nonce, salt and
 * iteration count. Finish checks the client's proof against the stored key and answers with the
 * server's own signature. The two calls must come in that order on one conversation, because the
 * proof covers the exact text of the earlier messages, which Start keeps.
 */
#include "docstore/server/scram.h"

#include "docstore/storage/error_codes.h"
#include "lib/digest/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace docstore::server {
namespace {

constexpr int kSha1Iterations = 10000;
constexpr int kSha256Iterations = 15000;

const EVP_MD* Digest(ScramMechanism m) { return m == ScramMechanism::kSha1 ? EVP_sha1() : EVP_sha256(); }

// Returns the raw digest bytes, 20 for SHA-1 and 32 for SHA-256, which may include zero bytes.
std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hash(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The password the keys are derived from: MongoDB's SCRAM-SHA-1 uses a digest.
std::string KeyPassword(ScramMechanism m, const std::string& user, const std::string& password) {
  if (m == ScramMechanism::kSha256) return password;
  return tv::digest::Md5Hex(user + ":mongo:" + password);
}

std::string SaltedPassword(ScramMechanism m, const std::string& key_password, const std::string& salt,
                           int iterations) {
  const EVP_MD* md = Digest(m);
  // The output size sets how many bytes PBKDF2 derives: one full digest, as SCRAM requires.
  std::string out(EVP_MD_get_size(md), '\0');
  PKCS5_PBKDF2_HMAC(key_password.data(), static_cast<int>(key_password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, md, static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Neither the password nor the salted password ends up in the record. The client key is kept only
// as a hash, which is enough to check a proof but not to make one.
storage::ScramKeys DeriveKeys(ScramMechanism m, const std::string& user, const std::string& password,
                              std::string salt, int iterations) {
  const EVP_MD* md = Digest(m);
  std::string salted = SaltedPassword(m, KeyPassword(m, user, password), salt, iterations);
  storage::ScramKeys keys;
  // The salt may be moved only here, after the derivation above has read it.
  keys.salt = std::move(salt);
  keys.iterations = iterations;
  keys.stored_key = Hash(md, Hmac(md, salted, "Client Key"));
  keys.server_key = Hmac(md, salted, "Server Key");
  return keys;
}

bool SameKeys(const storage::ScramKeys& a, const storage::ScramKeys& b) {
  // The sizes are compared first because the byte comparison reads the length of a from both
  // buffers.
  return a.stored_key.size() == b.stored_key.size() &&
         CRYPTO_memcmp(a.stored_key.data(), b.stored_key.data(), a.stored_key.size()) == 0 &&
         a.server_key == b.server_key;
}

std::unexpected<Error> AuthFailed() {
  return codes::Failure(codes::kAuthenticationFailed, "Authentication failed.");
}

// Splits "a=x,b=y" into attribute/value pairs; values may contain '='.
std::vector<std::pair<char, std::string>> Attributes(std::string_view msg) {
  std::vector<std::pair<char, std::string>> out;
  size_t pos = 0;
  // Using <= lets an empty message or a trailing comma yield a last empty part. "a=x," gives ('a',
  // "x") and then ('\0', "").
  while (pos <= msg.size()) {
    size_t comma = msg.find(',', pos);
    if (comma == std::string_view::npos) comma = msg.size();
    std::string_view part = msg.substr(pos, comma - pos);
    if (part.size() >= 2 && part[1] == '=') out.emplace_back(part[0], std::string(part.substr(2)));
    else out.emplace_back('\0', std::string(part));
    pos = comma + 1;
  }
  return out;
}

// Undoes the escaping of ',' and '=' in user names, so "a=2Cb" becomes "a,b". Any other use of '='
// makes the name invalid and gives nullopt.
std::optional<std::string> DecodeSaslName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '=') {
      if (name.compare(i, 3, "=2C") == 0) out.push_back(',');
      else if (name.compare(i, 3, "=3D") == 0) out.push_back('=');
      else return std::nullopt;
      // Together with the loop's own step this passes the three characters of the escape.
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<ScramMechanism> ParseMechanism(std::string_view name) {
  if (name == "SCRAM-SHA-1") return ScramMechanism::kSha1;
  if (name == "SCRAM-SHA-256") return ScramMechanism::kSha256;
  return std::nullopt;
}

storage::UserRecord DeriveUser(const std::string& name, const std::string& password) {
  storage::UserRecord user;
  user.name = name;
  user.sha1 = DeriveKeys(ScramMechanism::kSha1, name, password, RandomBytes(16), kSha1Iterations);
  user.sha256 = DeriveKeys(ScramMechanism::kSha256, name, password, RandomBytes(28), kSha256Iterations);
  return user;
}

// Derives both key sets again with the stored salts and iteration counts, since fresh salts would
// never give equal keys. Both sets must match.
bool PasswordMatches(const storage::UserRecord& user, const std::string& password) {
  auto sha1 = DeriveKeys(ScramMechanism::kSha1, user.name, password, user.sha1.salt, user.sha1.iterations);
  auto sha256 =
      DeriveKeys(ScramMechanism::kSha256, user.name, password, user.sha256.salt, user.sha256.iterations);
  return SameKeys(sha1, user.sha1) && SameKeys(sha256, user.sha256);
}

Result<std::string> ScramConversation::Start(const std::string& client_first, const UserLookup& lookup) {
  if (started_) return AuthFailed();
  // Set before any check, so a conversation whose first message was refused cannot be started
  // again.
  started_ = true;
  // gs2 header: no channel binding ("n") or not supported by the server ("y").
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first[1] != ',') {
    return AuthFailed();
  }
  size_t second_comma = client_first.find(',', 2);
  if (second_comma == std::string::npos) return AuthFailed();
  // Kept byte for byte, since it becomes the first part of the text that both sides sign.
  client_first_bare_ = client_first.substr(second_comma + 1);
  std::string user, client_nonce;
  for (auto& [k, v] : Attributes(client_first_bare_)) {
    if (k == 'n') {
      auto decoded = DecodeSaslName(v);
      if (!decoded) return AuthFailed();
      user = *decoded;
    } else if (k == 'r') {
      client_nonce = v;
    } else if (k == 'm') {
      // SCRAM reserves 'm' for mandatory extensions, and a server that does not support one must
      // refuse the login.
      return AuthFailed();
    }
  }
  if (user.empty() || client_nonce.empty()) return AuthFailed();
  auto record = lookup(user);
  // An unknown user gets the same error as a malformed message.
  if (!record) return AuthFailed();
  user_ = user;
  keys_ = mechanism_ == ScramMechanism::kSha1 ? record->sha1 : record->sha256;
  // The client's nonce comes first, followed by 32 base64 characters made from 24 random bytes, so
  // each login signs different text.
  nonce_ = client_nonce + tv::digest::Base64Encode(RandomBytes(24));
  server_first_ =
      "r=" + nonce_ + ",s=" + tv::digest::Base64Encode(keys_.salt) + ",i=" + std::to_string(keys_.iterations);
  return server_first_;
}

Result<std::string> ScramConversation::Finish(const std::string& client_final) {
  // The user name is set only once Start has passed its checks, so an empty one means there are no
  // keys to check against. A conversation that has succeeded cannot be finished twice.
  if (!started_ || succeeded_ || user_.empty()) return AuthFailed();
  // The proof is the last attribute and is not part of the signed text, so the message is cut at
  // the last ",p=".
  size_t proof_pos = client_final.rfind(",p=");
  if (proof_pos == std::string::npos) return AuthFailed();
  std::string without_proof = client_final.substr(0, proof_pos);
  std::string channel, nonce;
  for (auto& [k, v] : Attributes(without_proof)) {
    if (k == 'c') channel = v;
    else if (k == 'r') nonce = v;
  }
  auto gs2 = tv::digest::Base64Decode(channel);
  if (!gs2 || gs2->empty() || ((*gs2)[0] != 'n' && (*gs2)[0] != 'y') || nonce != nonce_) {
    return AuthFailed();
  }
  auto proof = tv::digest::Base64Decode(client_final.substr(proof_pos + 3));
  const EVP_MD* md = Digest(mechanism_);
  // The XOR loop and the comparison below rely on this length: proof, signature and stored key are
  // all one digest long.
  if (!proof || proof->size() != keys_.stored_key.size()) return AuthFailed();
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
  std::string client_signature = Hmac(md, keys_.stored_key, auth_message);
  std::string client_key(proof->size(), '\0');
  // The client sent its key XORed with this signature, so a second XOR gives the key back. With
  // bytes 0x5A for the key and 0x0F for the signature, the proof holds 0x55, and 0x55 ^ 0x0F is
  // 0x5A again. A wrong password gives some other key, whose hash does not match.
  for (size_t i = 0; i < client_key.size(); ++i) client_key[i] = (*proof)[i] ^ client_signature[i];
  std::string stored = Hash(md, client_key);
  if (CRYPTO_memcmp(stored.data(), keys_.stored_key.data(), stored.size()) != 0) return AuthFailed();
  succeeded_ = true;
  // Signing the same text with the server key lets the client check that the server holds this
  // user's keys.
  return "v=" + tv::digest::Base64Encode(Hmac(md, keys_.server_key, auth_message));
}

}  // namespace docstore::server
