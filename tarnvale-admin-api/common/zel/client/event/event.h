#pragma once
// What a proxy's status machine hands its manager for the relay server.
#include <functional>
#include <string_view>
#include <variant>

#include "tarnvale-admin-api/common/zel/pkg/msg/msg.h"
#include "tarnvale-admin-api/common/zel/pkg/util/errors/error.h"

namespace tadmin::common::zel::client::event {

struct StartProxyPayload {
  pkg::msg::NewProxy NewProxyMsg;
};

struct CloseProxyPayload {
  pkg::msg::CloseProxy CloseProxyMsg;
};

using Event = std::variant<std::monostate, StartProxyPayload, CloseProxyPayload>;
using Handler = std::function<pkg::util::errors::Result<void>(Event)>;

inline constexpr std::string_view ErrPayloadType = "error payload type";

}  // namespace tadmin::common::zel::client::event
