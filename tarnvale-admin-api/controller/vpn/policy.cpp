/*
 * Policies are listed, created, changed and deleted here. Creation and update bind the same
 * PolicyInput, whose update flag selects the rules, then check the target, then the name and list
 * entries, and only then build a store job, so a refused request writes nothing. The list goes the
 * other way: a page of records is read, the groups and accounts it names are looked up, and each
 * record is sent with that name added.
 */
#include "tarnvale-admin-api/controller/vpn/policy.h"

#include <fmt/format.h>

#include "lib/model/collections.h"
#include "lib/model/policy.h"
#include "lib/model/policy_values.h"
#include "tarnvale-admin-api/controller/kit/kit.h"

namespace tadmin::controller::vpn {
namespace {

namespace asio = boost::asio;
namespace tm = tv::model;
using kit::Filter;

constexpr const char* kNoTarget = "请设置策略适用目标";

// A policy with one more member for the reply. Fields runs the policy's own fields and then
// sourceName on the same visitor, so the JSON is one flat object.
struct PolicyRow {
  tm::Policy policy;
  std::string SourceName;
  template <class V, class R>
  static void Fields(V& v, R& r) {
    tm::Policy::Fields(v, r.policy);
    v.Text("sourceName", r.SourceName);
  }
};

// The rows of a page, each with the name of its group or account: one read
// of the groups and one of the accounts that the page names.
nlohmann::ordered_json PolicyRows(tv::mongo::Copy& db, const kit::Docs& docs) {
  std::vector<tm::Policy> policies = kit::Records<tm::Policy>(docs);
  std::vector<std::string> groups, accounts;
  for (const tm::Policy& p : policies) {
    if (p.Type == "group") groups.push_back(p.SourceId);
    else if (p.Type == "account") accounts.push_back(p.SourceId);
  }
  // The ids are gathered first so that a page costs two name lookups however many rows it has.
  const kit::Names group_names = kit::Names::Read(db, tm::GroupTableName, groups);
  const kit::Names account_names = kit::Names::Read(db, tm::AccountTableName, accounts);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (tm::Policy& p : policies) {
    // The record is moved out of the list, which is fine only because the ids needed for the
    // lookups were copied before. A policy of another type, such as the default one, keeps an
    // empty sourceName.
    PolicyRow r{std::move(p), {}};
    if (r.policy.Type == "group") r.SourceName = group_names.Of(r.policy.SourceId);
    else if (r.policy.Type == "account") r.SourceName = account_names.Of(r.policy.SourceId);
    rows.push_back(tv::record::ToJson(r));
  }
  return rows;
}

// The fields of creation and update; only the rules differ.
struct PolicyInput {
  static constexpr const char* kTypeName = "Policy";
  std::string id, name, desc, type, sourceId;
  // The lists arrive as raw JSON and Decode fills the typed vectors below from them; the checks
  // and the handlers read only the typed ones.
  nlohmann::json clientDNSRaw, routeIncludeRaw, routeExcludeRaw, aclRaw;
  std::vector<tm::DNS> clientDNS;
  std::vector<tm::Route> routeInclude, routeExclude;
  std::vector<tm::AclRule> acl;
  int64_t bandwidth = 0;
  bool enable = false, securityMode = false;
  // Has to be set before kit::Bind, since Params reads it to choose the rules: creation requires
  // name and type, an update requires id.
  bool update = false;

  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = r.update ? "required" : nullptr});
    v.Text("name", r.name, {.binding = r.update ? nullptr : "required"});
    v.Text("desc", r.desc);
    // On an update the type may be left out, but one that is sent must still be one of the three.
    v.Text("type", r.type, {.binding = r.update ? "omitempty,eq=default|eq=group|eq=account"
                                                   : "required,eq=default|eq=group|eq=account"});
    v.Text("sourceId", r.sourceId);
    v.Json("clientDNS", r.clientDNSRaw);
    v.Json("routeInclude", r.routeIncludeRaw);
    v.Json("routeExclude", r.routeExcludeRaw);
    v.Json("acl", r.aclRaw);
    v.Int("bandwidth", r.bandwidth);
    v.Bool("enable", r.enable);
    v.Bool("securityMode", r.securityMode);
  }
  // Stops at the first list that cannot be read and returns its message; nullopt means all four
  // were read.
  std::optional<std::string> Decode() {
    if (auto e = kit::ReadRaw("clientDNS", clientDNSRaw, clientDNS)) return e;
    if (auto e = kit::ReadRaw("routeInclude", routeIncludeRaw, routeInclude)) return e;
    if (auto e = kit::ReadRaw("routeExclude", routeExcludeRaw, routeExclude)) return e;
    if (auto e = kit::ReadRaw("acl", aclRaw, acl)) return e;
    // References are kept in lower case, as account and group ids are.
    sourceId = kit::LowerCase(sourceId);
    return std::nullopt;
  }
};

// A value as a refusal shows it: quoted, and cut after 64 bytes (at a
// character's start) so that a long one does not fill the form.
std::string Shown(std::string_view v) {
  constexpr size_t kShown = 64;
  if (v.size() <= kShown) return fmt::format("{:?}", v);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back until it stands
  // on a first byte. With 30 characters of three bytes each, byte 64 is inside the character that
  // starts at 63, so the cut becomes 63 and 21 whole characters are shown. Reading v[cut] is in
  // range because the text is longer than 64 bytes here.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{:?}…", v.substr(0, cut));
}

// Routes may name a network or a domain; the acl entries below take only a network.
bool RouteUsable(const std::string& net) { return tm::ParseCidr4(net) || tm::ValidateDomain(net); }

// The first entry the gateway could not apply, in the order of the form; the
// gateway skips such entries, so storing one would save a policy that does
// less than it says.
std::optional<std::string> EntryRefusal(const PolicyInput& in) {
  for (size_t i = 0; i < in.clientDNS.size(); ++i)
    if (!tm::DottedIpv4(in.clientDNS[i].Ip))
      return fmt::format("clientDNS[{}].ip 不是IPv4地址: {}", i, Shown(in.clientDNS[i].Ip));
  using Routes = std::pair<const char*, const std::vector<tm::Route>*>;
  // Pairs each list with its key for the message, by pointer so that the lists are not copied.
  for (const auto& [key, routes] : {Routes{"routeInclude", &in.routeInclude}, Routes{"routeExclude", &in.routeExclude}})
    for (size_t i = 0; i < routes->size(); ++i)
      if (!RouteUsable((*routes)[i].IpNet))
        return fmt::format("{}[{}].ipNet 不是IPv4网段(CIDR)或域名: {}", key, i, Shown((*routes)[i].IpNet));
  for (size_t i = 0; i < in.acl.size(); ++i) {
    const tm::AclRule& r = in.acl[i];
    if (!tm::ParseCidr4(r.IpNet)) return fmt::format("acl[{}].ipNet 不是IPv4网段(CIDR): {}", i, Shown(r.IpNet));
    // Both ends are allowed, so 0 and 65535 pass while -1 and 65536 are refused.
    if (r.Port < 0 || r.Port > 65535) return fmt::format("acl[{}].port 不在0到65535之间: {}", i, r.Port);
  }
  // Zero passes; only a negative value is refused.
  if (in.bandwidth < 0) return fmt::format("bandwidth 不能小于0: {}", in.bandwidth);
  return std::nullopt;
}

// The name and every entry; on false the refusal has been answered.
bool PolicyAccepted(tv::http::Context& c, const PolicyInput& in) {
  if (!kit::NameAccepted(c, in.name)) return false;
  if (auto refusal = EntryRefusal(in)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    return false;
  }
  return true;
}

}  // namespace

asio::awaitable<void> GetPolicy(tv::http::Context& c) {
  kit::NameDescInput in;
  if (!kit::Bind(in, c)) co_return;
  // PolicyRows is handed over as the row maker, so it gets the documents of the page and the same
  // connection for its lookups.
  kit::StoreJob job = [f = in.ToFilter(), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, tm::PolicyTableName, f, page, {}, PolicyRows);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> CreatePolicy(tv::http::Context& c) {
  PolicyInput in;
  if (!kit::Bind(in, c)) co_return;
  // Binding has limited type to three values, so this means group or account; the default policy
  // needs no target.
  if (in.type != "default" && in.sourceId.empty()) {
    kit::Reply(c, kit::ParamFail(kNoTarget));
    co_return;
  }
  if (!PolicyAccepted(c, in)) co_return;
  tm::Policy p;
  p.Name = in.name;
  p.Desc = in.desc;
  p.Type = in.type;
  p.SourceId = in.sourceId;
  p.ClientDNS = std::move(in.clientDNS);
  p.RouteInclude = std::move(in.routeInclude);
  p.RouteExclude = std::move(in.routeExclude);
  p.Acl = std::move(in.acl);
  p.Bandwidth = in.bandwidth;
  p.Enable = in.enable;
  p.SecurityMode = in.securityMode;
  // Both times come from one reading of the clock, so a new policy has them equal.
  p.CreateTime = p.UpdateTime = kit::Now();
  kit::StoreJob job = [p = std::move(p)](tv::mongo::Copy& db) {
    return kit::Done(kit::Insert(db, tm::PolicyTableName, p));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdatePolicy(tv::http::Context& c) {
  PolicyInput in;
  // Set ahead of Bind; otherwise the creation rules would demand a name and a type.
  in.update = true;
  if (!kit::Bind(in, c)) co_return;
  // The two types are named instead of testing for anything but "default", because an empty type
  // is allowed here and must not be taken for a missing target.
  if ((in.type == "account" || in.type == "group") && in.sourceId.empty()) {
    kit::Reply(c, kit::ParamFail(kNoTarget));
    co_return;
  }
  if (!PolicyAccepted(c, in)) co_return;
  auto id = kit::IdOrRefuse(c, in.id);
  if (!id) co_return;
  kit::Set s;
  // An empty name or type leaves the stored one alone. The other members are overwritten, so a
  // client has to send the whole policy: a desc left out is stored as empty.
  s.TextIfGiven("name", in.name).TextIfGiven("type", in.type).Text("desc", in.desc).Text("sourceId", in.sourceId);
  s.DocList("clientDNS", in.clientDNS).DocList("routeInclude", in.routeInclude);
  s.DocList("routeExclude", in.routeExclude).DocList("acl", in.acl);
  s.Int("bandwidth", in.bandwidth).Bool("enable", in.enable).Bool("securityMode", in.securityMode);
  kit::StoreJob job = [id = *id, s = std::move(s)](tv::mongo::Copy& db) {
    return kit::Done(kit::UpdateById(db, tm::PolicyTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeletePolicy(tv::http::Context& c) {
  const kit::JobFor make = [](const kit::ObjectId& id) -> kit::StoreJob {
    return [id](tv::mongo::Copy& db) { return kit::Done(kit::DeleteById(db, tm::PolicyTableName, id)); };
  };
  co_await kit::RunForId(c, make);
}

}  // namespace tadmin::controller::vpn
