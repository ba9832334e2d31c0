/*
 * Pairs plain data members with a Fields template that hands them to a visitor, one call per key,
 * so the same list can serve each direction of conversion. An application carries its client
 * switches as a nested document, while its categories are kept apart in link records that hold ids
 * as text. Nothing here checks values or fills in times; a new record simply has the defaults.
 */
#pragma once
// Portal applications, categories and the links between them: the admin
// program writes them, the gateway lists them to its own client.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/record/record.h"

namespace tv::model {

using tv::record::ObjectId;
using tv::record::Time;

// Client-side switches passed to the own client unchanged.
struct SecurityPolicy {
  bool WatermarkEnable = false;
  // Holds JSON of any shape; until it is set it is null, not an empty object.
  nlohmann::json WatermarkConfig;
  bool DebugDisable = false, BrowserDisable = false, CopyDisable = false, ContextMenuDisable = false;

  // R is deduced, so the one list takes a const record for writing as well as a mutable one for
  // reading.
  template <class V, class R>
  static void Fields(V& v, R& r) {
    // This switch has two spellings: the first is the general key, and .json replaces it in JSON.
    // Merging them would lose the value in data that uses the other spelling.
    v.Bool("watermarkenable", r.WatermarkEnable, {.json = "watermarkEnable"});
    v.Any("watermarkConfig", r.WatermarkConfig);
    v.Bool("debugDisable", r.DebugDisable);
    v.Bool("browserDisable", r.BrowserDisable);
    v.Bool("copyDisable", r.CopyDisable);
    v.Bool("contextMenuDisable", r.ContextMenuDisable);
  }
};

struct Application {
  ObjectId Id;
  std::string Name, Desc, Url, Icon;
  int64_t Sort = 0;
  SecurityPolicy Security;
  Time CreateTime, UpdateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("desc", r.Desc);
    v.Text("url", r.Url);
    v.Text("icon", r.Icon);
    v.Long("sort", r.Sort);
    v.Doc("securityPolicy", r.Security);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

// The link has an Id of its own. Both references are strings, unlike the ObjectId of the records
// they name, so matching them needs a conversion.
struct ApplicationCategory {
  ObjectId Id;
  std::string CategoryId, ApplicationId;
  Time UpdateTime, CreateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("categoryId", r.CategoryId);
    v.Text("applicationId", r.ApplicationId);
    // The update time comes first here, the reverse of the other two records; calls run in this
    // order, so swapping them changes the order of keys.
    v.Date("updateTime", r.UpdateTime);
    v.Date("createTime", r.CreateTime);
  }
};

struct Category {
  ObjectId Id;
  std::string Name, Desc;
  int64_t Sort = 0;
  Time CreateTime, UpdateTime;

  template <class V, class R>
  static void Fields(V& v, R& r) {
    v.Id(r.Id);
    v.Text("name", r.Name);
    v.Text("desc", r.Desc);
    v.Long("sort", r.Sort);
    v.Date("createTime", r.CreateTime);
    v.Date("updateTime", r.UpdateTime);
  }
};

}  // namespace tv::model
