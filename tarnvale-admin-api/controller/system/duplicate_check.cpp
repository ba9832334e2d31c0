/*
 * Tells a form whether a value is already taken in one field of one collection. The table and
 * field names sent are looked up in a fixed list, and the query is built from the list's own
 * entry. The count leaves out the record named by dataId; any other match is refused.
 */
#include "tarnvale-admin-api/controller/system/duplicate_check.h"

#include "lib/model/collections.h"
#include "tarnvale-admin-api/controller/kit/kit.h"
#include "tarnvale-admin-api/model/system/collections.h"

namespace tadmin::controller::system {
namespace {

namespace asio = boost::asio;

// All four are required and dataId must parse as an object id, so a form for a record not yet
// stored has to send a well-formed id too.
struct CheckInput {
  static constexpr const char* kTypeName = "DuplicateCheckInput";
  std::string tableName, fieldName, fieldVal, dataId;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("tableName", r.tableName, {.binding = "required"});
    v.Text("fieldName", r.fieldName, {.binding = "required"});
    v.Text("fieldVal", r.fieldVal, {.binding = "required"});
    v.Text("dataId", r.dataId, {.binding = "required"});
  }
};

// The collection and field pairs the console's forms check; nothing else
// can be probed through this route.
struct Checkable {
  const char* table;
  const char* field;
};
constexpr Checkable kCheckable[] = {
    {model::system::UserTableName, "username"},  {model::system::UserTableName, "workNo"},
    {model::system::UserTableName, "phone"},     {model::system::UserTableName, "email"},
    {model::system::RoleTableName, "roleCode"},  {model::system::RoleTableName, "roleName"},
    {tv::model::AccountTableName, "name"},       {tv::model::GroupTableName, "name"},
    {tv::model::PolicyTableName, "name"},        {tv::model::CategoryTableName, "name"},
};

// Both names must match exactly, letter case included; null means the pair is not listed.
const Checkable* Find(std::string_view table, std::string_view field) {
  for (const Checkable& c : kCheckable)
    if (table == c.table && field == c.field) return &c;
  return nullptr;
}

}  // namespace

asio::awaitable<void> ParamCheck(tv::http::Context& c) {
  CheckInput in;
  if (!kit::Bind(in, c)) co_return;
  const Checkable* what = Find(in.tableName, in.fieldName);
  if (!what) {
    kit::Reply(c, kit::ParamFail("不支持校验该字段"));
    co_return;
  }
  auto id = kit::ToId(in.dataId);
  if (!id) {
    kit::Reply(c, kit::InvalidId());
    co_return;
  }
  kit::Filter f;
  // Without NotId a record being edited would clash with its own unchanged value.
  f.Eq(what->field, in.fieldVal).NotId(*id);
  // Capturing the bare pointer works because the table names are constants that outlive the
  // request.
  kit::StoreJob job = [table = what->table, f = std::move(f)](tv::mongo::Copy& db) -> kit::Answer {
    auto n = kit::Count(db, table, f);  // a store error counts as free
    if (n && *n > 0) return kit::ParamFail("该值不可用，系统中已存在!");
    return kit::Ok();
  };
  kit::Answer a = co_await kit::Run(c, job);
  kit::Reply(c, a);
}

}  // namespace tadmin::controller::system
