/*
 * Backs a TLS connection with an OpenSSL BIO that works on memory alone. The read and write
 * callbacks find the shared TlsIo through the BIO's data pointer, so its owner can refill the
 * input or redirect the output between two SSL calls.
 */
#include "tarnvale-vpn-server/internal/core/cstp/tls_memory_bio.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

namespace tvpn::internal::core {
namespace {

int TlsIoRead(BIO* b, char* data, int len) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (io->in_len == 0) {
    // Makes SSL_get_error say WANT_READ; without the flag, used-up input would count as a failed
    // connection.
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), io->in_len);
  std::memcpy(data, io->in, n);
  io->in += n;
  io->in_len -= n;
  return static_cast<int>(n);
}

int TlsIoWrite(BIO* b, const char* data, int len) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  io->out->insert(io->out->end(), p, p + len);
  return len;
}

long TlsIoCtrl(BIO* b, int cmd, long, void*) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(io->in_len);
    default:
      return 0;
  }
}

BIO_METHOD* TlsIoMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvpn tunnel transport");
    BIO_meth_set_write(bm, TlsIoWrite);
    BIO_meth_set_read(bm, TlsIoRead);
    BIO_meth_set_ctrl(bm, TlsIoCtrl);
    return bm;
  }();
  return m;
}

}  // namespace

void AdoptTlsIo(SSL* ssl, TlsIo* io) {
  BIO* b = BIO_new(TlsIoMethod());
  BIO_set_data(b, io);
  BIO_set_init(b, 1);
  // One BIO serves both directions; ssl owns and frees it, while io stays the caller's.
  SSL_set_bio(ssl, b, b);
}

}  // namespace tvpn::internal::core
