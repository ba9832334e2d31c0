/*
 * Serves the console's user routes: listing, creating, editing, deleting, passwords and roles.
 * Handlers bind and check their input, then capture what they need by value in a store job, whose
 * answer becomes the reply. Role links live in their own collection under the user's hex id, so
 * creating, deleting or re-roling a user touches two collections in separate steps, with nothing
 * to undo the first if the second fails. Both password changes write a token revocation time
 * beside the new hash.
 */
#include "tarnvale-admin-api/controller/system/user.h"

#include <cctype>

#include <fmt/format.h>

#include "lib/digest/password.h"
#include "lib/record/record.h"
#include "lib/text/ascii_case.h"
#include "lib/text/trim.h"
#include "lib/throttle/throttle.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/controller/system/user_roles.h"
#include "tarnvale-admin-api/middleware/auth.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/user.h"
#include "tarnvale-admin-api/utils/data_perms.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;
namespace ms = model::system;
using kit::Filter;
using kit::ObjectId;

// Links the user to each valid role id of the list, in order; the first
// failure ends it, the links before it stay.
std::expected<void, kit::StoreError> LinkRoles(tv::mongo::Copy& db, const std::string& user_id,
                                               const std::string& selected) {
  for (const std::string& role : kit::RefList(selected)) {
    ms::UserRole link;
    link.UserId = user_id;
    link.RoleId = role;
    if (auto r = kit::Insert(db, ms::UserRoleTableName, link); !r) return r;
  }
  return {};
}

// --- inputs ------------------------------------------------------------------------

struct ListInput {
  static constexpr const char* kTypeName = "GetUserInput";
  std::string username, realname, workNo, phone;
  // Optional, so that a filter left out can be told from one sent as 0.
  std::optional<int64_t> sex, status;
  kit::Page page;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("username", r.username);
    v.Text("realname", r.realname);
    v.Text("workNo", r.workNo);
    v.Text("phone", r.phone);
    v.Int("sex", r.sex);
    v.Int("status", r.status);
    kit::PageParams(v, r.page);
  }
};

struct AddInput {
  static constexpr const char* kTypeName = "AddUserInput";
  std::string username, realname, workNo, password, confirmpassword, selectedroles, avatar, phone, desc;
  int64_t sex = 0;
  int64_t status = ms::kUserNormal;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("username", r.username, {.binding = "required"});
    v.Text("realname", r.realname, {.binding = "required"});
    v.Text("workNo", r.workNo, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("confirmpassword", r.confirmpassword, {.binding = "required"});
    v.Text("selectedroles", r.selectedroles);
    v.Text("avatar", r.avatar);
    v.Int("sex", r.sex);
    v.Text("phone", r.phone);
    v.Text("desc", r.desc);
    v.Int("status", r.status);
  }
};

struct EditInput {
  static constexpr const char* kTypeName = "EditUserInput";
  std::string id, username, workNo, avatar, phone, realname, selectedroles, desc;
  // Optional for the same reason as in the list: 0 is a value an edit may set, and absence has to
  // stay distinct from it.
  std::optional<int64_t> sex, status;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("id", r.id, {.binding = "required"});
    v.Text("username", r.username);
    v.Text("workNo", r.workNo);
    v.Text("avatar", r.avatar);
    v.Text("phone", r.phone);
    v.Text("realname", r.realname);
    v.Text("selectedroles", r.selectedroles);
    v.Int("sex", r.sex);
    v.Int("status", r.status);
    v.Text("desc", r.desc);
  }
};

struct FrozenInput {
  static constexpr const char* kTypeName = "FrozenBatchInput";
  std::string ids;
  // Neither required nor optional, so a request without a status looks the same as one that sends
  // 0.
  int64_t status = 0;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("ids", r.ids, {.binding = "required"});
    v.Int("status", r.status);
  }
};

struct ResetInput {
  static constexpr const char* kTypeName = "ChangePasswordInput";
  std::string username, password, confirmpassword;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("username", r.username, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("confirmpassword", r.confirmpassword, {.binding = "required"});
  }
};

// Names no user, unlike the reset input: the account comes from the signed-in request. In exchange
// the old password is required, which a reset does not ask for.
struct OwnInput {
  static constexpr const char* kTypeName = "UpdatePasswordInput";
  std::string oldpassword, password, confirmpassword;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("oldpassword", r.oldpassword, {.binding = "required"});
    v.Text("password", r.password, {.binding = "required"});
    v.Text("confirmpassword", r.confirmpassword, {.binding = "required"});
  }
};

struct RolesInput {
  static constexpr const char* kTypeName = "QueryUserRoleInput";
  std::string userid;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("userid", r.userid, {.binding = "required"});
  }
};

}  // namespace

// A mismatch is reported before the length. Only the length check trims: seven letters with a
// blank on each side are 9 bytes, but count as 7 and are refused. The callers hash the password
// with its blanks. The count is in bytes, so three Chinese characters of 3 bytes each make 9 and
// pass.
std::optional<std::string> PasswordRefusal(const std::string& password, const std::string& confirm) {
  if (password != confirm) return "两次输入的密码不一样";
  if (tv::text::Trim(password, " ").size() < 8) return "密码长度不能低于8位";
  return std::nullopt;
}

// An empty name passes, which EditUser needs when a request leaves the name unchanged.
std::optional<std::string> NameRefusal(std::string_view name) {
  if (tv::throttle::NameTooLong(name))
    return fmt::format("登录名不能超过{}字节", tv::throttle::kMaxNameBytes);
  return std::nullopt;
}

asio::awaitable<void> GetUser(tv::http::Context& c) {
  ListInput in;
  if (!kit::Bind(in, c)) co_return;
  Filter f;
  // The text fields are matched as patterns, sex and status by exact value.
  f.Pattern("username", in.username).Pattern("realname", in.realname).Pattern("workNo", in.workNo);
  f.Pattern("phone", in.phone).Exact("sex", in.sex).Exact("status", in.status);
  // The data-permission step's condition joins the filters (copied in).
  f.And(utils::DataPerms(c));
  kit::StoreJob job = [f = std::move(f), page = in.page](tv::mongo::Copy& db) {
    return kit::PagedList(db, ms::UserTableName, f, page, {.hide = {"password"}}, kit::RowsOf<ms::User>());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> AddUser(tv::http::Context& c) {
  AddInput in;
  if (!kit::Bind(in, c)) co_return;
  // or_else runs the password rules only when the name is accepted, so one refusal is answered at
  // a time, the name's first.
  if (auto refusal =
          NameRefusal(in.username).or_else([&] { return PasswordRefusal(in.password, in.confirmpassword); })) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  ms::User u;
  // The id is made here and not left to the store, so the job can link roles to it without reading
  // the user back.
  u.Id = ObjectId::Generate();
  u.Username = in.username;
  u.Realname = in.realname;
  u.WorkNo = in.workNo;
  u.Avatar = in.avatar;
  u.Sex = in.sex;
  u.Phone = in.phone;
  u.Desc = in.desc;
  u.Status = in.status;
  u.CreateTime = u.UpdateTime = kit::Now();
  // Hashing is done inside the job, together with the store work, and the lambda is mutable
  // because it fills in the hash. If hashing fails, nothing has been written yet.
  kit::StoreJob job = [u = std::move(u), roles = in.selectedroles,
                       password = in.password](tv::mongo::Copy& db) mutable -> kit::Answer {
    auto hash = kit::PasswordRecord(password);
    if (!hash) return hash.error();
    u.Password = std::move(*hash);
    if (auto r = kit::Insert(db, ms::UserTableName, u); !r) return kit::StoreFail(r.error());
    // The links come after the user they point to. If one fails, the user stays with the roles
    // linked so far, and sending the same request again would insert another user under a new id.
    return kit::Done(LinkRoles(db, u.Id.Hex(), roles), "ok");
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> EditUser(tv::http::Context& c) {
  EditInput in;
  if (!kit::Bind(in, c)) co_return;
  if (auto refusal = NameRefusal(in.username)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  auto id = kit::IdOrRefuse(c, in.id);
  // IdOrRefuse has already answered when it gives no id, so a second reply here would be wrong.
  if (!id) co_return;
  kit::Set s;
  // These inputs are plain strings, so not given means empty, and an edit cannot blank such a
  // field. The description below goes through Text instead, so it is written even when empty and a
  // client has to send it back to keep it.
  s.TextIfGiven("username", in.username).TextIfGiven("workNo", in.workNo).TextIfGiven("avatar", in.avatar);
  s.TextIfGiven("phone", in.phone).TextIfGiven("realname", in.realname);
  s.Int("sex", in.sex).Int("status", in.status).Text("desc", in.desc);
  kit::StoreJob job = [id = *id, s = std::move(s), roles = in.selectedroles,
                       done = fmt::format("userId[{}] update success", in.id)](tv::mongo::Copy& db) -> kit::Answer {
    const std::string user_id = id.Hex();
    // An empty list means the roles stay as they are. Otherwise the list replaces them: a user
    // with roles a and b who is sent "b,c" loses both links and then gets b and c. The user record
    // is updated last, so a failure in the links leaves it untouched, though the old links may be
    // gone.
    if (!roles.empty()) {
      if (auto r = kit::DeleteMany(db, ms::UserRoleTableName, Filter().Eq("userId", user_id)); !r)
        return kit::StoreFail(r.error());
      if (auto r = LinkRoles(db, user_id, roles); !r) return kit::StoreFail(r.error());
    }
    return kit::Done(kit::UpdateById(db, ms::UserTableName, id, s), done);
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> FrozenBatch(tv::http::Context& c) {
  FrozenInput in;
  if (!kit::Bind(in, c)) co_return;
  kit::Set s;
  // The status is the request's own, so the same route can also set users back to normal.
  s.Int("status", in.status);
  kit::StoreJob job = [ids = kit::IdList(in.ids), s = std::move(s)](tv::mongo::Copy& db) -> kit::Answer {
    auto r = kit::UpdateMany(db, ms::UserTableName, Filter().InIds(ids), s);
    return r ? kit::Ok() : kit::StoreFail(r.error());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> BatchDeleteUser(tv::http::Context& c) {
  kit::IdsInput in;
  if (!kit::Bind(in, c)) co_return;
  // The same text is read twice because the collections key users differently: object ids select
  // the users, and strings select the links through their userId.
  kit::StoreJob job = [ids = kit::IdList(in.ids), refs = kit::RefList(in.ids)](tv::mongo::Copy& db) -> kit::Answer {
    // Links go first. If the second delete fails, the users remain without roles and the call can
    // be repeated, while the other order could leave links to users who no longer exist.
    if (auto r = kit::DeleteMany(db, ms::UserRoleTableName, Filter().In("userId", refs)); !r)
      return kit::StoreFail(r.error());
    auto r = kit::DeleteMany(db, ms::UserTableName, Filter().InIds(ids));
    return r ? kit::Ok() : kit::StoreFail(r.error());
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> DeleteUser(tv::http::Context& c) {
  const kit::JobFor make = [](const ObjectId& id) -> kit::StoreJob {
    // The id is captured by value, since the job runs after the call that passed the reference has
    // returned.
    return [id](tv::mongo::Copy& db) -> kit::Answer {
      if (auto r = kit::DeleteMany(db, ms::UserRoleTableName, Filter().Eq("userId", id.Hex())); !r)
        return kit::StoreFail(r.error());
      return kit::Done(kit::DeleteById(db, ms::UserTableName, id));
    };
  };
  co_await kit::RunForId(c, make);
}

asio::awaitable<void> ChangeUserPassword(tv::http::Context& c) {
  ResetInput in;
  if (!kit::Bind(in, c)) co_return;
  if (auto refusal = PasswordRefusal(in.password, in.confirmpassword)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  kit::StoreJob job = [name = in.username, password = in.password](tv::mongo::Copy& db) -> kit::Answer {
    auto hash = kit::PasswordRecord(password);
    if (!hash) return hash.error();
    // The user's tokens end with the old password.
    kit::Set s;
    // Hash and revocation time go into one update of one document, so the new password is never
    // stored while the old tokens still count. The time is in milliseconds.
    s.Text("password", *hash).Long(middleware::kTokensRevokedAt, tv::record::Time::Now().ms);
    return kit::Done(kit::UpdateOne(db, ms::UserTableName, Filter().Eq("username", name), s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> UpdateSelfPassword(tv::http::Context& c) {
  OwnInput in;
  if (!kit::Bind(in, c)) co_return;
  if (auto refusal = PasswordRefusal(in.password, in.confirmpassword)) {
    kit::Reply(c, kit::ParamFail(*refusal));
    co_return;
  }
  // The id comes from the authenticated request and not from the body, so users can change only
  // their own password here.
  auto id = kit::IdOrRefuse(c, middleware::UserId(c));
  if (!id) co_return;
  kit::StoreJob job = [id = *id, old = in.oldpassword, password = in.password](tv::mongo::Copy& db) -> kit::Answer {
    auto user = kit::FindOne<ms::User>(db, ms::UserTableName, Filter().Id(id));
    if (!user) return kit::StoreFail(user.error());
    // The check needs the stored hash, so it runs inside the job and its refusal is returned as
    // the job's answer. Only No refuses, so a new PasswordMatch value would let the change go on
    // unless it is handled here.
    if (tv::digest::VerifyPassword(old, user->Password, config::Get().Salt) == tv::digest::PasswordMatch::No)
      return kit::ParamFail("原密码不正确");
    auto hash = kit::PasswordRecord(password);
    if (!hash) return hash.error();
    // Every token of the user ends, this one included: sign in with the new password.
    kit::Set s;
    s.Text("password", *hash).Long(middleware::kTokensRevokedAt, tv::record::Time::Now().ms);
    return kit::Done(kit::UpdateById(db, ms::UserTableName, id, s));
  };
  co_await kit::RunAndReply(c, job);
}

asio::awaitable<void> QueryUserRole(tv::http::Context& c) {
  RolesInput in;
  if (!kit::Bind(in, c)) co_return;
  // The id is compared as text with the hex form the links were stored under and is not parsed
  // first, so upper-case digits are lowered to match. A malformed id is not refused here but goes
  // to the lookup as it is.
  const std::string user_id = tv::text::Lower(in.userid);
  kit::StoreJob job = [user_id](tv::mongo::Copy& db) -> kit::Answer {
    auto roles = RoleIdsOfUser(db, user_id);
    if (!roles) return kit::StoreFail(roles.error());
    return kit::Ok(*roles);
  };
  co_await kit::RunAndReply(c, job);
}

}  // namespace tadmin::controller::system
