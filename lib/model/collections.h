/*
 * Holds the collection names as compile-time strings, so that code on both sides uses the same
 * text. indexes.cpp keys its index table by them and matches a requested name by content.
 */
#pragma once
// Names of the collections both programs read or write: the contract
// between the gateway and the admin program.

namespace tv::model {
// Being inline, it lets code write tv::model::DeviceTableName directly, while a using directive
// can still import the names alone.
inline namespace collections {

// Changing a string makes the code use another collection; documents already stored stay under the
// old name.
inline constexpr const char* AccountTableName = "Identity_Account";
inline constexpr const char* AccountGroupTableName = "Identity_AccountGroup";
inline constexpr const char* AccountSourceTableName = "Identity_AccountSource";
inline constexpr const char* GroupTableName = "Identity_Group";
inline constexpr const char* AccountDeviceAuthTableName = "Account_DeviceAuth";
inline constexpr const char* LoginLogTableName = "Account_LoginLog";
inline constexpr const char* DeviceTableName = "Device";
inline constexpr const char* ApplicationTableName = "Portal_Application";
inline constexpr const char* ApplicationCategoryTableName = "Portal_ApplicationCategory";
inline constexpr const char* CategoryTableName = "Portal_Category";
inline constexpr const char* AccessLogTableName = "VPN_AccessLog";
inline constexpr const char* ActiveLogTableName = "VPN_ActiveLog";
inline constexpr const char* IpMapTableName = "VPN_IpMap";
inline constexpr const char* PolicyTableName = "VPN_Policy";
inline constexpr const char* SettingTableName = "VPN_Setting";

}  // namespace collections
}  // namespace tv::model
