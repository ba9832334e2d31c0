// The console API's route table: one row per route, in registration order.
// Each handler's author adds its row here, in its group, when the handler
// exists; the seven groups are registered in this order.
#include "tarnvale-admin-api/router/route_table.h"
#include "tarnvale-admin-api/router/status.h"

namespace tadmin::router {

const RouteTable& Table() {
  static const RouteTable table = {
      .public_routes =
          {
              {"GET", "/api/v1/status", Status},
          },
      .groups =
          {
              {"/api/v1/sys", {}},
              {"/api/v1/dashboard", {}},
              {"/api/v1/device", {}},
              {"/api/v1/identity", {}},
              {"/api/v1/vpn", {}},
              {"/api/v1/portal", {}},
              {"/api/v1/audit", {}},
          },
  };
  return table;
}

}  // namespace tadmin::router
