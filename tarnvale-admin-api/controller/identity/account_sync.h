#pragma once
// The LDAP directory as an account source: fetch the would-be accounts,
// import them (upsert by name, freeze the directory accounts that are
// gone), and the one synchronisation schedule that start-up creates and
// every save of the source replaces. The directory calls block: run them on
// the directory's pool, the store's on the store's.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/model/account.h"
#include "lib/mongo/session.h"

namespace tadmin::controller::identity {

// The seven directory settings of an account source.
struct DirectorySettings {
  std::string ldapUrl, ldapUserName, ldapPassword, ldapBaseDn, ldapFilter, ldapAttributeMap;
};

// The mapped attribute name under `key` of the attribute map's JSON text;
// empty when the key is missing, not a text, or the text is not an object.
std::string MappedAttribute(const std::string& attribute_map, const char* key);

// Binds as the service account and searches each ";"-separated base DN
// (trimmed) in order, page by page when the directory offers paged results:
// one would-be account (source "ldap", status 1, or 2 when
// userAccountControl has the disabled bit 0x2) per entry that has the name
// attribute, names lower-cased, nothing deduplicated. Each step has the
// directory time limits of the settings.
std::expected<std::vector<tv::model::Account>, std::string> GetSyncAccounts(const DirectorySettings& s);
// GetSyncAccounts on the directory's pool; a stop requested before it
// starts drops it (the error then says so).
boost::asio::awaitable<std::expected<std::vector<tv::model::Account>, std::string>> FetchOnPool(
    DirectorySettings s, std::stop_token stop = {});

// The import's writes: upserts each account by {name, source "ldap"} and
// freezes the directory accounts whose names are not among them. An upsert
// error ("<name> 账号导入出错 <store text>") keeps the accounts before it
// and freezes none.
std::expected<void, std::string> WriteImport(tv::mongo::Copy& db, const std::vector<tv::model::Account>& accounts);

// Why an import failed: at the directory (nothing was written) or at the store.
struct ImportFailure {
  std::string text;
  bool directory = false;
};
// Fetches on the directory's pool, then writes on the store's pool as a
// long job.
boost::asio::awaitable<std::expected<void, ImportFailure>> importAccount(DirectorySettings s,
                                                                        std::stop_token stop = {});

// Replaces the running synchronisation (if any) under one lock: stops it,
// then, for a specification, starts a new scheduler (six fields with
// seconds, or a descriptor, in local time) whose job imports with these
// settings. The error is the parser's text; the running one then stays.
std::expected<void, std::string> ReplaceSyncJob(boost::asio::any_io_executor executor,
                                                std::optional<std::string> spec, const DirectorySettings& s);
// Only the parse, for the save's check before anything is stored.
std::expected<void, std::string> CheckSyncSpec(const std::string& spec);

// Start-up: schedules the first stored source when it is enabled. A
// specification that does not parse writes "账号源同步 job 无法启动 <error>"
// through the process logger and ends the process with status 1.
void syncJob(boost::asio::any_io_executor executor);

// Only for tests: the settings of the running synchronisation's job.
std::optional<DirectorySettings> RunningSyncForTest();

}  // namespace tadmin::controller::identity
