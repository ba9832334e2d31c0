#pragma once
// A TLS connection's transport without a socket: reads take from the bytes
// its owner just received, writes append to the batch its owner sends next.
// No system call.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvpn::internal::core {

struct TlsIo {
  const uint8_t* in = nullptr;
  std::size_t in_len = 0;
  std::vector<uint8_t>* out = nullptr;
};

// Makes `io` the connection's transport for reads and writes; io outlives ssl's use of it.
void AdoptTlsIo(SSL* ssl, TlsIo* io);

}  // namespace tvpn::internal::core
