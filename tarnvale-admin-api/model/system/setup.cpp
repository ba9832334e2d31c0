/*
 * Brings the console's collections to a usable state at start-up: it creates their indexes and
 * fills the empty ones that have default documents. EnsureCollections runs a fixed list of steps,
 * and the first error ends the run and becomes the line to print. Where a step does both, the
 * index comes first, so the defaults are inserted under its constraint. Completed steps are not
 * undone; a later start repeats the index calls and seeds only what is still empty.
 */
#include "tarnvale-admin-api/model/system/setup.h"

#include <functional>
#include <vector>

#include <fmt/format.h>

#include "lib/model/indexes.h"
#include "lib/mongo/session.h"
#include "tarnvale-admin-api/config/config.h"
#include "tarnvale-admin-api/model/system/collections.h"
#include "tarnvale-admin-api/model/system/default_documents.h"

namespace tadmin::model::system {
namespace {

namespace mongo = tv::mongo;
using tv::model::IndexSpec;
using Docs = std::vector<mongo::Doc>;

// Serialises a record through its Fields list into a document that the returned Doc owns.
template <class R>
mongo::Doc ToDoc(const R& r) {
  mongo::Doc d;
  tv::record::ToBson(r, d.get());
  return d;
}

// Keeps the order of the list, so documents are inserted as the default tables give them.
template <class R>
Docs ToDocs(const std::vector<R>& list) {
  Docs out;
  for (const R& r : list) out.push_back(ToDoc(r));
  return out;
}

// `label` is what the failure line calls the collection.
std::expected<void, std::string> Index(mongo::Copy& copy, const char* collection, const char* label,
                                       const IndexSpec& ix) {
  if (auto r = tv::model::EnsureIndex(copy, collection, ix); !r)
    return std::unexpected(fmt::format("{} Create {} Failed: {}", label, ix.name, r.error()));
  return {};
}

// Inserts the documents in one ordered insert when the collection is empty.
std::expected<void, std::string> SeedWhenEmpty(mongo::Copy& copy, const char* collection,
                                               const std::function<std::expected<Docs, std::string>()>& docs) {
  // The null filter counts the whole collection, so a single document of any kind is enough to
  // prevent seeding.
  auto n = mongo::Count(copy, collection, nullptr);
  if (!n) return std::unexpected(fmt::format("{} Get Document Count Failed: {}", collection, n.error().text));
  if (*n > 0) return {};
  // The documents are built only now, after the count has shown an empty collection. The
  // administrator's password check sits in such a callback and therefore does not run once a user
  // exists.
  auto seed = docs();
  if (!seed) return std::unexpected(seed.error());
  if (auto r = mongo::InsertMany(copy, collection, *seed); !r)
    return std::unexpected(fmt::format("{} Insert Default Document Failed: {}", collection, r.error().text));
  return {};
}

}  // namespace

std::expected<void, std::string> EnsureCollections(const SeedSettings& settings) {
  // Used by two steps, the index-only one and the one that seeds the menus, so both ask for the
  // same name, key and uniqueness.
  const IndexSpec menu_name{"Index_Name", {{"name", 1}}, true};
  // Read once, so the default menus, role and user of one start share the same creation and update
  // time.
  const auto now = tv::record::Time::Now();
  using Step = std::function<std::expected<void, std::string>(mongo::Copy&)>;
  // The lambdas capture locals and settings by reference, which is valid because they all run
  // before this function returns. The order decides which failure is reported first and what is
  // already in place when a later step fails.
  const Step steps[] = {
      [&](mongo::Copy& c) {
        return Index(c, DataPermsTableName, DataPermsTableName, {"Index_menuId", {{"menuId", 1}}, true});
      },
      [&](mongo::Copy& c) {
        // Unique over the pair: two departments may share a name under different parents, but not
        // under the same one. Status is not part of the key, so a department marked deleted still
        // occupies its name.
        return Index(c, DepartmentTableName, "Department",
                     {"Index_ParentId_Name", {{"parentId", 1}, {"name", 1}}, true});
      },
      [&](mongo::Copy& c) { return Index(c, MenuTableName, "Menu", menu_name); },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        // The -1 makes the time index descending, newest first. Unlike the specs of the other
        // steps that pass true, these give no uniqueness flag, as many entries come from one user
        // or address.
        for (const IndexSpec& ix : {IndexSpec{"Index_UserName", {{"userName", 1}}},
                                    IndexSpec{"Index_ClientIp", {{"clientIp", 1}}},
                                    IndexSpec{"Index_CreateTime", {{"createTime", -1}}}})
          if (auto r = Index(c, LoginLogTableName, LoginLogTableName, ix); !r) return r;
        return {};
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        // Asks again for the index that the third step has ensured, this time with the full
        // collection name as label. Duplicate menu names already fail in that earlier step, under
        // the label "Menu".
        if (auto r = Index(c, MenuTableName, MenuTableName, menu_name); !r) return r;
        return SeedWhenEmpty(c, MenuTableName, [&]() -> std::expected<Docs, std::string> {
          return ToDocs(DefaultMenus(now));
        });
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        for (const IndexSpec& ix : {IndexSpec{"Index_UserId", {{"userId", 1}}},
                                    IndexSpec{"Index_ClientIp", {{"clientIp", 1}}},
                                    IndexSpec{"Index_CreateTime", {{"createTime", -1}}}})
          if (auto r = Index(c, OperateLogTableName, OperateLogTableName, ix); !r) return r;
        return {};
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        if (auto r = Index(c, RoleTableName, RoleTableName, {"Index_RoleName", {{"roleName", 1}}, true}); !r)
          return r;
        return SeedWhenEmpty(c, RoleTableName, [&]() -> std::expected<Docs, std::string> {
          Docs d;
          d.push_back(ToDoc(DefaultRole(now)));
          return d;
        });
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        // No uniqueness flag here, since several roles may link to the same menu.
        if (auto r = Index(c, RoleMenuTableName, RoleMenuTableName, {"Index_menuId", {{"menuId", 1}}}); !r)
          return r;
        return SeedWhenEmpty(c, RoleMenuTableName, [&]() -> std::expected<Docs, std::string> {
          return ToDocs(DefaultRoleMenus());
        });
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        if (auto r = Index(c, UserTableName, UserTableName, {"Index_UserName", {{"username", 1}}, true}); !r)
          return r;
        // A password that is too short stops the run here: menus, role and role links are already
        // stored, while the user and its role link are not. The next start with a longer password
        // finds the first three filled and continues with the user.
        return SeedWhenEmpty(c, UserTableName, [&]() -> std::expected<Docs, std::string> {
          // No built-in password: the deployment supplies the first one.
          if (settings.initial_password.size() < static_cast<size_t>(config::InitialPasswordMinLength))
            return std::unexpected(fmt::format(
                "ADMIN_INITIAL_PASSWORD must hold at least {} characters: it is the built-in administrator's "
                "first password and has no built-in value",
                config::InitialPasswordMinLength));
          Docs d;
          d.push_back(ToDoc(DefaultUser(now, settings.initial_password, settings.salt)));
          return d;
        });
      },
      [&](mongo::Copy& c) -> std::expected<void, std::string> {
        if (auto r = Index(c, UserRoleTableName, UserRoleTableName, {"Index_UserId", {{"userId", 1}}}); !r)
          return r;
        return SeedWhenEmpty(c, UserRoleTableName, [&]() -> std::expected<Docs, std::string> {
          Docs d;
          d.push_back(ToDoc(DefaultUserRole()));
          return d;
        });
      },
  };
  for (const Step& step : steps) {
    // Declared inside the loop so that each step gets a fresh session copy, released before the
    // next step starts.
    mongo::Copy copy;
    if (auto r = step(copy); !r) return r;
  }
  return {};
}

}  // namespace tadmin::model::system
