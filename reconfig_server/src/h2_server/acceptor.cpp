#include "h2_server/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "text/urls.h"

namespace veldra::h2_server {
namespace {

grpc::Status failed(const std::string& step, const std::string& address, int error) {
  return {grpc::StatusCode::FAILED_PRECONDITION, step + " " + address + ": " + std::strerror(error)};
}

// The socket address for an IP literal (IPv6 in brackets or not); false for anything else.
bool socket_address(std::string host, uint16_t port, sockaddr_storage& address, socklen_t& length) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
    return true;
  }
  return false;
}

uint16_t bound_port(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

}  // namespace

StatusOr<ListeningSocket> listen_on(const std::string& host, const std::string& port) {
  auto address = parse_listen_address(host, port);
  if (!address.ok()) return address.status();
  sockaddr_storage where{};
  socklen_t where_length = 0;
  if (!socket_address(host, *parse_port(port), where, where_length)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not an IP address: \"" + host + "\"");
  }
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("cannot make a socket for", *address, errno);
  // SO_REUSEADDR only: a restart binds at once beside connections of the last run still in
  // TIME_WAIT, while a port another socket listens on still fails.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int error = errno;
    close(fd);
    return failed("cannot set SO_REUSEADDR on", *address, error);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where), where_length) != 0) {
    close(fd);
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "cannot bind " + *address + " (is the port in use?)");
  }
  if (listen(fd, LISTEN_BACKLOG) != 0) {
    const int error = errno;
    close(fd);
    return failed("cannot listen on", *address, error);
  }
  return ListeningSocket{fd, bound_port(fd)};
}

AcceptFailure judge_accept_failure(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::nothing_left;
    // The connection went away before it was taken, or its network did (accept(2) says to treat
    // these like EAGAIN and retry), or a signal came.
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case EPERM:  // a firewall rule refused this one connection
      return AcceptFailure::skip;
    default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM, EBADF, EINVAL, ...: retrying would only spin
      return AcceptFailure::fatal;
  }
}

StatusOr<std::unique_ptr<Acceptor>> Acceptor::start(event_base* base, ListeningSocket socket, Accepted accepted,
                                                    Abandoned abandoned, AcceptCall accept_call) {
  if (!accept_call) {
    accept_call = [](int listening_fd) {
      return accept4(listening_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    };
  }
  std::unique_ptr<Acceptor> acceptor(
      new Acceptor(socket, std::move(accepted), std::move(abandoned), std::move(accept_call)));
  acceptor->readable_ = event_new(base, socket.fd, EV_READ | EV_PERSIST, on_readable, acceptor.get());
  if (acceptor->readable_ == nullptr || event_add(acceptor->readable_, nullptr) != 0) {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot watch the listening socket");
  }
  return acceptor;
}

void Acceptor::stop() {
  if (readable_ != nullptr) {
    event_free(readable_);
    readable_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void Acceptor::on_readable(evutil_socket_t, short, void* arg) { static_cast<Acceptor*>(arg)->accept_some(); }

void Acceptor::accept_some() {
  for (int taken = 0; taken < ACCEPTS_PER_WAKE && fd_ >= 0; ++taken) {
    const int fd = accept_call_(fd_);
    if (fd >= 0) {
      accepted_(fd);
      continue;
    }
    const int error = errno;
    switch (judge_accept_failure(error)) {
      case AcceptFailure::nothing_left:
        return;
      case AcceptFailure::skip:
        continue;
      case AcceptFailure::fatal: {
        stop();
        // Moved out first: the owner may free the acceptor from inside it.
        Abandoned abandoned = std::move(abandoned_);
        if (abandoned) abandoned(std::strerror(error));
        return;
      }
    }
  }
}

}  // namespace veldra::h2_server
