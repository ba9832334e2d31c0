#pragma once
// The LDAP directory as an account source: fetch the would-be accounts,
// import them (upsert by name, freeze the directory accounts that are
// gone), and the one synchronisation schedule that start-up creates and
// every save of the source replaces. The directory and store calls block:
// run them on the worker pool.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/model/account.h"

namespace tadmin::controller::identity {

// The seven directory settings of an account source.
struct DirectorySettings {
  std::string ldapUrl, ldapUserName, ldapPassword, ldapBaseDn, ldapFilter, ldapAttributeMap;
};

// The mapped attribute name under `key` of the attribute map's JSON text;
// empty when the key is missing, not a text, or the text is not an object.
std::string MappedAttribute(const std::string& attribute_map, const char* key);

// Binds as the service account and searches each ";"-separated base DN
// (trimmed) in order: one would-be account (source "ldap", status 1, or 2
// when userAccountControl has the disabled bit 0x2) per entry that has the
// name attribute, names lower-cased, nothing deduplicated.
std::expected<std::vector<tv::model::Account>, std::string> GetSyncAccounts(const DirectorySettings& s);

// Fetches, then upserts each account by {name, source "ldap"} and freezes
// the directory accounts whose names were not fetched. A fetch error
// writes nothing; an upsert error ("<name> 账号导入出错 <store text>")
// keeps the accounts before it and freezes none.
std::expected<void, std::string> importAccount(const DirectorySettings& s);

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
