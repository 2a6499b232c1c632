#include "harness/misbehaving_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <stdexcept>
#include <string>

#include "harness/child_process.h"
#include "harness/h2_frames.h"

namespace veldra::test_support {
namespace {

constexpr size_t MAX_OPEN = 256;

struct Connection {
  int fd = -1;
  h2::FrameSplitter frames{true};
  size_t preface_seen = 0;
  bool done = false;
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

std::string settings() { return h2::frame(h2::SETTINGS, 0, 0); }

// What a refusing store answers to one frame of the client's.
std::string refusal(const h2::FrameHeader& frame, std::string_view payload, std::atomic<int>& streams_opened) {
  switch (frame.type) {
    case h2::SETTINGS:
      return (frame.flags & h2::ACK) != 0 ? "" : h2::frame(h2::SETTINGS, h2::ACK, 0);
    case h2::PING:
      return (frame.flags & h2::ACK) != 0 ? "" : h2::frame(h2::PING, h2::ACK, 0, payload);
    case h2::HEADERS:
      ++streams_opened;
      return h2::frame(h2::RST_STREAM, 0, frame.stream_id, h2::be32(h2::REFUSED_STREAM));
    case h2::DATA:
      // DATA on a reset stream still counts against the connection's window: give it back.
      return frame.length == 0 ? "" : h2::frame(h2::WINDOW_UPDATE, 0, 0, h2::be32(frame.length));
    default:
      return "";
  }
}

}  // namespace

MisbehavingStore::MisbehavingStore(Behaviour behaviour) : behaviour_(behaviour) {
  const LoopbackListener listener = listen_on_loopback(128, "misbehaving store");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (pipe(stop_pipe_) != 0) throw std::runtime_error("misbehaving store cannot make its pipes");
  thread_ = std::thread([this] { run(); });
}

MisbehavingStore::~MisbehavingStore() {
  (void)!write(stop_pipe_[1], "s", 1);
  thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]}) close(fd);
}

std::vector<MisbehavingStore::Clock::time_point> MisbehavingStore::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void MisbehavingStore::run() {
  std::list<Connection> open;
  for (;;) {
    std::vector<pollfd> fds = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Connection& c : open) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        {
          std::lock_guard lock(mutex_);
          connections_.push_back(Clock::now());
        }
        Connection& c = open.emplace_back();
        c.fd = fd;
        // A refusing store speaks first, as servers do; a closing one waits for the preface.
        if (open.size() > MAX_OPEN || (behaviour_ == Behaviour::RefuseEveryStream && !send_all(fd, settings()))) {
          c.done = true;
        }
      }
    }
    size_t i = 2;
    for (Connection& c : open) {
      if (i >= fds.size()) break;  // accepted during this round
      if (fds[i++].revents == 0 || c.done) continue;
      char buffer[16384];
      const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        c.done = true;
        continue;
      }
      const std::string_view bytes(buffer, static_cast<size_t>(n));
      if (behaviour_ == Behaviour::GoawayAtOnce) {
        c.preface_seen += bytes.size();
        if (c.preface_seen < h2::CLIENT_PREFACE.size()) continue;
        const std::string goaway = h2::be32(0) + h2::be32(h2::NO_ERROR);
        (void)send_all(c.fd, settings() + h2::frame(h2::GOAWAY, 0, 0, goaway));
        c.done = true;
        continue;
      }
      std::string answer;
      const bool ok = c.frames.feed(bytes, [&](const h2::FrameHeader& frame, std::string_view payload, size_t) {
        answer += refusal(frame, payload, streams_opened_);
      });
      if (!ok || !send_all(c.fd, answer)) c.done = true;
    }
    open.remove_if([](const Connection& c) { return c.done; });
  }
}

}  // namespace veldra::test_support
