/*
 * Turns a plugin's type name and options into a running plugin. Create looks the name up in a
 * table built once from v1::PluginKinds, and the entry found there, an instance of NewOfKind,
 * checks the options' real type before it calls the NewPluginFor overload for them.
 */
#include "tarnvale-admin-api/common/zel/pkg/plugin/client/plugin.h"

#include <concepts>

#include <fmt/format.h>

#include "tarnvale-admin-api/common/zel/pkg/plugin/client/builtin.h"

namespace tadmin::common::zel::pkg::plugin::client {

namespace {

namespace v1 = config::v1;

using Creator = errors::Result<std::shared_ptr<Plugin>> (*)(boost::asio::any_io_executor, const v1::ClientPluginOptions*);

template <class Options>
concept HasPlugin = requires(boost::asio::any_io_executor ex, const Options& o) {
  { NewPluginFor(ex, o) } -> std::convertible_to<errors::Result<std::shared_ptr<Plugin>>>;
};

template <class Options>
errors::Result<std::shared_ptr<Plugin>> NewOfKind(boost::asio::any_io_executor ex, const v1::ClientPluginOptions* options) {
  static_assert(HasPlugin<Options>, "a kind of v1::PluginKinds without its NewPluginFor");
  // A dynamic_cast of a null pointer gives null, so absent options and options of another kind
  // take the same failure.
  const auto* o = dynamic_cast<const Options*>(options);
  if (!o) return errors::Fail(fmt::format("plugin [{}] has no options of its kind", Options::kType));
  return NewPluginFor(std::move(ex), *o);
}

// Fixed once made, so lookups take no lock.
const v1::detail::ByType<Creator>& Creators() {
  static const auto creators =
      v1::detail::TableByType<Creator>(v1::PluginKinds{}, []<class Options>() { return &NewOfKind<Options>; });
  return creators;
}

}  // namespace

errors::Result<std::shared_ptr<Plugin>> Create(boost::asio::any_io_executor ex, std::string_view name,
                                               const v1::ClientPluginOptions* options) {
  // An unknown name is refused before the options are looked at.
  auto creator = Creators().find(name);
  if (creator == Creators().end()) return errors::Fail(fmt::format("plugin [{}] is not registered", name));
  return creator->second(std::move(ex), options);
}

}  // namespace tadmin::common::zel::pkg::plugin::client
