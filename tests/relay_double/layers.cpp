/*
 * Wraps a stream in the layers asked for, cipher inside and compression outside, so written bytes
 * are compressed first and encrypted second.
 */
#include "tests/relay_double/layers.h"

#include "tarnvale-admin-api/common/zel/pkg/transport/crypto_stream.h"
#include "tarnvale-admin-api/common/zel/pkg/transport/snappy_stream.h"

namespace tests::relay_double {

namespace transport = tadmin::common::zel::pkg::transport;
using tadmin::common::zel::pkg::util::stream::AsyncStream;

tadmin::common::zel::pkg::util::errors::Result<std::shared_ptr<AsyncStream>> Layered(std::shared_ptr<AsyncStream> s,
                                                                                      bool encrypt, bool compress,
                                                                                      const std::string& key) {
  // Only this step can fail, and its error is returned before compression is added. With both
  // flags false the caller gets its own stream back.
  if (encrypt) {
    auto enc = transport::NewCryptoStream(s, key);
    if (!enc) return std::unexpected(enc.error());
    s = std::move(*enc);
  }
  if (compress) s = transport::NewSnappyStream(s);
  return s;
}

}  // namespace tests::relay_double
