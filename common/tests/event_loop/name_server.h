#pragma once
// A name server on 127.0.0.1 for the resolver's tests: it answers every A query with `v4` and
// every AAAA query with `v6` (NXDOMAIN when that family has no address), or, `silent`, nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace veldra::event_loop {

class NameServer {
 public:
  struct Answers {
    std::optional<std::string> v4;  // e.g. "127.0.0.1"
    std::optional<std::string> v6;  // e.g. "::1"
    bool silent = false;
  };

  explicit NameServer(Answers answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~NameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // A resolv.conf naming only this server.
  std::string resolv_conf() const { return "nameserver 127.0.0.1:" + std::to_string(port_) + "\n"; }

 private:
  static constexpr uint16_t TYPE_A = 1;
  static constexpr uint16_t TYPE_AAAA = 28;

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char packet[512];
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 12 || answers_.silent) continue;
      const size_t size = answer(packet, static_cast<size_t>(n));
      ::sendto(fd_, packet, size, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }

  // Turns the query in `packet` into its answer, in place; returns the answer's size.
  size_t answer(unsigned char* packet, size_t size) const {
    size_t end = 12;  // past the question's name, its type and its class
    while (end < size && packet[end] != 0) end += packet[end] + 1u;
    end += 5;
    const uint16_t type = end <= size ? static_cast<uint16_t>(packet[end - 4] << 8 | packet[end - 3]) : 0;
    std::optional<std::string> address = type == TYPE_A ? answers_.v4 : type == TYPE_AAAA ? answers_.v6 : std::nullopt;
    packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));  // a response, same opcode, RD kept
    packet[3] = address ? 0x80 : 0x83;                                  // RA; NOERROR or NXDOMAIN
    packet[6] = packet[7] = packet[8] = packet[9] = packet[10] = packet[11] = 0;
    if (!address || end > size) return std::min(end, size);
    unsigned char rdata[16];
    const int family = type == TYPE_A ? AF_INET : AF_INET6;
    const size_t length = type == TYPE_A ? 4 : 16;
    ::inet_pton(family, address->c_str(), rdata);
    packet[7] = 1;  // one answer
    const unsigned char record[] = {0xc0,
                                    0x0c,  // the question's name
                                    static_cast<unsigned char>(type >> 8),
                                    static_cast<unsigned char>(type),
                                    0,
                                    1,  // IN
                                    0,
                                    0,
                                    0,
                                    60,  // TTL
                                    0,
                                    static_cast<unsigned char>(length)};
    std::copy(std::begin(record), std::end(record), packet + end);
    std::copy(rdata, rdata + length, packet + end + sizeof record);
    return end + sizeof record + length;
  }

  Answers answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace veldra::event_loop
