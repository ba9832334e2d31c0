/*
 * Describes one settings document as a tree of structs held by value, each listing its keys
 * through Fields. The outer record reaches the certificate settings with Doc, and these reach the
 * account data and the DNS credentials the same way. Only the registration is optional. Several
 * keys are lower case in general and camel case in JSON, so a renamed key must be checked in both
 * forms.
 */
#pragma once
// The gateway settings document (VPN_Setting): the admin program seeds and
// edits it, the gateway reads banner and homePage.
#include <optional>
#include <string>
#include <vector>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

// Each field is marked omit_empty, unlike the fields of the outer records, so a reader has to take
// a missing key as the default value.
struct RegistrationBody {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  std::string ExternalAccountBinding;  // raw JSON bytes

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("status", r.Status, {.omit_empty = true});
    v.TextList("contact", r.Contact, {.omit_empty = true});
    v.Bool("termsofserviceagreed", r.TermsOfServiceAgreed, {.json = "termsOfServiceAgreed", .omit_empty = true});
    v.Text("orders", r.Orders, {.omit_empty = true});
    v.Bool("onlyreturnexisting", r.OnlyReturnExisting, {.json = "onlyReturnExisting", .omit_empty = true});
    // RawJson, not Text: the string already holds JSON, and treating it as text would quote and
    // escape it.
    v.RawJson("externalaccountbinding", r.ExternalAccountBinding,
              {.json = "externalAccountBinding", .omit_empty = true});
  }
};

struct Registration {
  RegistrationBody Body;
  std::string Uri;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Doc("body", r.Body);
    v.Text("uri", r.Uri, {.omit_empty = true});
  }
};

struct LegoUserData {
  std::string Email;
  // The underscore keeps the member from having the same name as its type. An unset value means no
  // registration at all, which differs from one whose fields are empty.
  std::optional<Registration> Registration_;
  std::string Key;  // bytes

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("email", r.Email);
    v.OptDoc("registration", r.Registration_);
    // Bytes, not Text, because the key may hold any byte, while BSON text has to be UTF-8.
    v.Bytes("key", r.Key);
  }
};

struct AliyunProvider {
  std::string ApiKey, SecretKey;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("apiKey", r.ApiKey);
    v.Text("secretKey", r.SecretKey);
  }
};

struct TxcloudProvider {
  std::string SecretId, SecretKey;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("secretId", r.SecretId);
    // Only this key has two spellings; secretId above has one, and the secretKey of AliyunProvider
    // is the same in both forms.
    v.Text("secretkey", r.SecretKey, {.json = "secretKey"});
  }
};

struct CfcloudProvider {
  std::string AuthToken;
  template <class V, class R>
  static void Fields(V& v, R& r) { v.Text("authToken", r.AuthToken); }
};

// All three credential blocks are present side by side, even when empty, and no field tells which
// one is in use.
struct DNSProvider {
  AliyunProvider Aliyun;
  TxcloudProvider Txcloud;
  CfcloudProvider Cfcloud;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Doc("aliyun", r.Aliyun);
    v.Doc("txcloud", r.Txcloud);
    v.Doc("cfcloud", r.Cfcloud);
  }
};

struct LetsEncryptSetting {
  std::string Domain, Legomail, Name;
  bool Renew = false;
  LegoUserData LegoUser;
  DNSProvider Dns;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Text("domain", r.Domain);
    v.Text("legomail", r.Legomail);
    v.Text("name", r.Name);
    v.Bool("renew", r.Renew);
    // The JSON name differs only in case. Key matching is exact in BSON and JSON, so the two names
    // cannot stand in for each other.
    v.Doc("legouserdata", r.LegoUser, {.json = "legoUserData"});
    v.Doc("dnsprovider", r.Dns, {.json = "dnsProvider"});
  }
};

struct Setting {
  ObjectId Id;
  std::string Banner, HomePage;
  LetsEncryptSetting LetsEncrypt;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("banner", r.Banner);
    v.Text("homePage", r.HomePage);
    v.Doc("letsEncrypt", r.LetsEncrypt);
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

}  // namespace tv::model
