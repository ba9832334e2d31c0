// The proxy and visitor factories: every type the configuration lists makes
// its own object (the build already refuses a listed kind without one; this
// checks it is the right one), and a type name without a factory, or a
// record of another kind under a known one, makes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarnvale-admin-api/common/zel/client/proxy/udp_proxy.h"
#include "tarnvale-admin-api/common/zel/client/proxy/xtcp.h"
#include "tarnvale-admin-api/common/zel/client/visitor/stcp_visitor.h"
#include "tarnvale-admin-api/common/zel/client/visitor/sudp_visitor.h"
#include "tarnvale-admin-api/common/zel/client/visitor/xtcp_visitor.h"

namespace {

namespace client = tadmin::common::zel::client;
namespace proxy = client::proxy;
namespace visitor = client::visitor;
namespace v1 = tadmin::common::zel::pkg::config::v1;

template <class Object>
struct Kind {
  std::string_view type;
  bool (*is)(const Object*);
};

template <class T, class Object>
bool Is(const Object* o) {
  return dynamic_cast<const T*>(o) != nullptr;
}

// `record` makes an empty record of a type, `make` the object for it. The
// rows name every kind of `listed`, so a kind added without its row fails.
template <class Object, class Record, class... Listed>
void ExpectFamily(v1::detail::KindList<Listed...>, const std::vector<Kind<Object>>& kinds,
                  std::function<std::shared_ptr<Record>(std::string_view)> record,
                  std::function<std::shared_ptr<Object>(std::shared_ptr<Record>)> make, std::string_view of_kind,
                  std::string_view labelled) {
  for (std::string_view type : {Listed::kType...}) {
    EXPECT_TRUE(std::ranges::any_of(kinds, [&](const auto& k) { return k.type == type; })) << type;
  }
  for (const auto& k : kinds) {
    auto r = record(k.type);
    ASSERT_TRUE(r) << k.type;
    auto o = make(r);
    EXPECT_TRUE(o && k.is(o.get())) << k.type;
  }
  auto unknown = record(kinds.front().type);
  unknown->GetBaseConfig().Type = "ftp";
  EXPECT_FALSE(make(unknown));
  auto other = record(of_kind);
  other->GetBaseConfig().Type = std::string(labelled);
  EXPECT_FALSE(make(other)) << "a " << of_kind << " record labelled " << labelled;
}

class Factories : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  client::ctx::Context c{io.get_executor(), tadmin::common::zel::pkg::util::xlog::New(),
                         std::make_shared<client::ctx::Timing>()};
};

TEST_F(Factories, Proxies) {
  using proxy::Proxy;
  std::vector<Kind<Proxy>> kinds = {
      {v1::kProxyTypeTCP, Is<proxy::GeneralTCPProxy>},   {v1::kProxyTypeHTTP, Is<proxy::GeneralTCPProxy>},
      {v1::kProxyTypeHTTPS, Is<proxy::GeneralTCPProxy>}, {v1::kProxyTypeSTCP, Is<proxy::GeneralTCPProxy>},
      {v1::kProxyTypeTCPMux, Is<proxy::GeneralTCPProxy>}, {v1::kProxyTypeUDP, Is<proxy::UDPProxy>},
      {v1::kProxyTypeSUDP, Is<proxy::SUDPProxy>},         {v1::kProxyTypeXTCP, Is<proxy::XTCPProxy>},
  };
  ExpectFamily<Proxy, v1::ProxyConfigurer>(
      v1::ProxyKinds{}, kinds, v1::NewProxyConfigurerByType, [&](auto r) { return proxy::NewProxy(c, r, {}, nullptr); },
      v1::kProxyTypeUDP, v1::kProxyTypeSUDP);
}

TEST_F(Factories, Visitors) {
  using visitor::Visitor;
  std::vector<Kind<Visitor>> kinds = {
      {v1::kVisitorTypeSTCP, Is<visitor::STCPVisitor>},
      {v1::kVisitorTypeSUDP, Is<visitor::SUDPVisitor>},
      {v1::kVisitorTypeXTCP, Is<visitor::XTCPVisitor>},
  };
  auto helper = std::make_shared<const visitor::Helper>();
  ExpectFamily<Visitor, v1::VisitorConfigurer>(
      v1::VisitorKinds{}, kinds, v1::NewVisitorConfigurerByType, [&](auto r) { return visitor::NewVisitor(c, r, {}, helper); },
      v1::kVisitorTypeSTCP, v1::kVisitorTypeXTCP);
}

}  // namespace
