/*
 * Turns a host name and port into a connected non-blocking TCP socket without blocking the event
 * loop. The name is resolved through libevent, then the addresses are tried one at a time in the
 * order given until one connects. The outcome, a descriptor or an UNAVAILABLE status, goes to the
 * callback once. Destroying the Connector earlier abandons the work without calling back. A
 * separate heap record carries the DNS request, because libevent may answer after the Connector is
 * gone.
 */
#include "event_loop/connector.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <event2/util.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "event_loop/resolution.h"

namespace veldra::event_loop {

Connector::Connector(LoopThread& loop, std::string host, uint16_t port, std::function<void(StatusOr<int>)> done)
    : loop_(loop), host_(std::move(host)), port_(port), done_(std::move(done)) {}

Connector::~Connector() {
  // The owner is cleared before the cancel, so whenever on_resolved runs it finds no Connector to
  // call.
  if (resolution_ != nullptr) {
    resolution_->owner = nullptr;
    // The resolver reports the cancellation later; the record is freed then, or with the loop.
    if (resolution_->request != nullptr) evdns_getaddrinfo_cancel(resolution_->request);
  }
  close_attempt();
  if (addresses_ != nullptr) evutil_freeaddrinfo(addresses_);
}

void Connector::begin() {
  evutil_addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string port = std::to_string(port_);
  // While asking is true, on_resolved only stores its answer in the record, which lets begin()
  // read the record after evdns_getaddrinfo returns even if the callback has already run.
  auto* resolution = new detail::Resolution{.loop = &loop_, .owner = this, .asking = true};
  loop_.resolutions_.insert(resolution);
  resolution_ = resolution;
  evdns_getaddrinfo_request* request =
      evdns_getaddrinfo(loop_.dns(), host_.c_str(), port.c_str(), &hints, on_resolved, resolution);
  resolution->asking = false;
  if (!resolution->answered) {
    // Kept so that the destructor can cancel a lookup still pending.
    resolution->request = request;
    return;
  }
  // Answered at once: carried on here rather than inside libevent's call.
  const int result = resolution->result;
  evutil_addrinfo* addresses = resolution->addresses;
  loop_.resolutions_.erase(resolution);
  delete resolution;
  resolution_ = nullptr;
  // Must stay the last step: it can reach the callback, which may destroy this Connector.
  resolved(result, addresses);
}

void Connector::on_resolved(int result, evutil_addrinfo* addresses, void* arg) {
  auto* resolution = static_cast<detail::Resolution*>(arg);
  if (resolution->asking) {
    resolution->answered = true;
    resolution->result = result;
    resolution->addresses = addresses;
    return;
  }
  Connector* self = resolution->owner;
  resolution->loop->resolutions_.erase(resolution);
  delete resolution;
  if (self == nullptr) {  // cancelled: its Connector is gone
    // A lookup can succeed despite the cancel, and then nobody else would free the list.
    if (addresses != nullptr) evutil_freeaddrinfo(addresses);
    return;
  }
  self->resolution_ = nullptr;
  self->resolved(result, addresses);
}

void Connector::resolved(int result, evutil_addrinfo* addresses) {
  if (result != 0) {
    if (addresses != nullptr) evutil_freeaddrinfo(addresses);
    failure_ = {true, evutil_gai_strerror(result)};
    return finish(
        grpc::Status(grpc::StatusCode::UNAVAILABLE, "DNS resolution failed for " + host_ + ": " + failure_.detail));
  }
  addresses_ = addresses;
  next_ = addresses;
  connect_next();
}

// Only the last failure survives in the status: if the first address is refused and the second is
// unreachable, the caller reads about the unreachable one.
void Connector::connect_next() {
  while (next_ != nullptr) {
    const evutil_addrinfo& address = *next_;
    // Advanced before the attempt, since an immediate success runs finish(), which frees the list
    // and may end this object's life.
    next_ = next_->ai_next;
    if (start_connect(address)) return;
  }
  const std::string cause = failure_.detail.empty() ? "no address to connect to" : failure_.detail;
  finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, cause));
}

// True means the attempt is pending or the result is already delivered, so the caller must not
// touch members afterwards; false means the next address may be tried.
bool Connector::start_connect(const evutil_addrinfo& address) {
  close_attempt();
  current_ = &address;
  fd_ = ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    failure_.detail = evutil_socket_error_to_string(errno);
    return false;
  }
  // Requests and answers are small and wait for each other: no waiting to fill a segment.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, address.ai_addr, static_cast<socklen_t>(address.ai_addrlen)) == 0) {
    // The exchange hands the descriptor to the callback, so close_attempt() can no longer close
    // it.
    const int fd = std::exchange(fd_, -1);
    finish(fd);
    return true;
  }
  if (errno != EINPROGRESS) {
    failure_.detail = evutil_socket_error_to_string(errno);
    close_attempt();
    return false;
  }
  // A non-blocking connect signals its end, good or bad, by making the socket writable. No timeout
  // is set here.
  connect_ended_ = event_new(loop_.base(), fd_, EV_WRITE, on_connect_ended, this);
  if (connect_ended_ == nullptr || event_add(connect_ended_, nullptr) != 0) {
    failure_.detail = "cannot watch the socket";
    close_attempt();
    return false;
  }
  return true;
}

void Connector::on_connect_ended(int fd, short, void* arg) {
  auto* self = static_cast<Connector*>(arg);
  int error = 0;
  socklen_t length = sizeof error;
  // Writability alone doesn't mean success; SO_ERROR holds the connect's real outcome, 0 when
  // connected.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == 0) {
    event_free(self->connect_ended_);
    self->connect_ended_ = nullptr;
    return self->finish(std::exchange(self->fd_, -1));
  }
  self->failure_.detail = evutil_socket_error_to_string(error);
  self->close_attempt();
  self->connect_next();
}

void Connector::close_attempt() {
  // The event goes first, so libevent never watches a closed descriptor.
  if (connect_ended_ != nullptr) event_free(connect_ended_);
  connect_ended_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Points into the address list, so it is valid only until finish() frees that list; null before
// the first attempt.
const sockaddr* Connector::connecting_to() const { return current_ != nullptr ? current_->ai_addr : nullptr; }

void Connector::finish(StatusOr<int> result) {
  current_ = next_ = nullptr;
  if (addresses_ != nullptr) evutil_freeaddrinfo(addresses_);
  addresses_ = nullptr;
  // Moved to a local because the callback may destroy this Connector; no member is used after the
  // call.
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(result));
}

std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    evutil_inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  evutil_inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

}  // namespace veldra::event_loop
