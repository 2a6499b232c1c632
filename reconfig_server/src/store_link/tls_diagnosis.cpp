/*
 * Makes one throwaway TLS connection and turns OpenSSL's verdict on the peer's chain into text.
 * The context is filled with the given roots first, then a socket is opened and handed to the
 * handshake, and the verdict is read once that completes. An empty result therefore covers a chain
 * that verifies as well as a failure at an earlier step.
 */
#include "store_link/tls_diagnosis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace veldra {
namespace {

// A TCP connection to host:port within `bound`, blocking afterwards with `bound` on each read
// and write; -1 when there is none.
int connect_within(const std::string& host, uint16_t port, std::chrono::milliseconds bound) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    bool connected = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    // A non-blocking connect normally reports EINPROGRESS. The socket turns writable on refusal
    // too, so SO_ERROR decides whether it really connected.
    if (!connected && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      connected = poll(&p, 1, static_cast<int>(bound.count())) == 1 &&
                  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (connected) {
      // Blocking again, so that SSL_connect runs to its end in one call; the socket time-outs
      // below keep a silent peer from holding a read or write forever.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // 2500 ms becomes 2 s and 500000 us.
      timeval timeout{static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>(bound.count() % 1000 * 1000)};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      return fd;
    }
    close(fd);
  }
  return -1;
}

// Server name indication carries DNS names only, so the caller sends none for an address.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::string certificate_problem(const std::string& host, uint16_t port, const TrustStore& roots,
                                std::chrono::milliseconds bound) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return {};
  X509_STORE* store = SSL_CTX_get_cert_store(context.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new_mem_buf(roots.pem.data(), static_cast<int>(roots.pem.size())),
                                                BIO_free);
  // The store takes its own reference, so this one is freed each time round.
  while (X509* cert = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  // The handshake goes on whatever the verdict; the verdict is what is asked for.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  // ALPN wire form: a length byte, then the protocol name.
  static const unsigned char h2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(context.get(), h2, sizeof h2);

  const int fd = connect_within(host, port, bound);
  if (fd < 0) return {};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  std::string problem;
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (SSL_connect(ssl.get()) == 1) {
      const long verdict = SSL_get_verify_result(ssl.get());
      if (verdict != X509_V_OK) problem = X509_verify_cert_error_string(verdict);
      SSL_shutdown(ssl.get());
    }
  }
  // SSL_set_fd leaves closing the descriptor to the caller; the SSL object using it goes first.
  ssl.reset();
  close(fd);
  return problem;
}

}  // namespace veldra
