/*
 * Relays TCP between clients and a local port on one thread that owns all connections, and
 * misbehaves on request. The public methods do not touch a connection: they send a one-letter
 * command through control_pipe_ and wait on done_pipe_ until run has applied it, so its effect is
 * in place when they return. Only the target port and the counters are shared directly, as
 * atomics. The HTTP/2 splitters merely watch the bytes, to count PING answers and find where to
 * cut the target off.
 */
#include "harness/freeze_proxy.h"
#include "harness/child_process.h"
#include "harness/h2_frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <stdexcept>
#include <vector>

namespace veldra::test_support {
namespace {

// Owns both sockets, so removing it from the list is what closes them. It must stay in one place,
// as copies would close the same descriptors twice.
struct Connection {
  int client = -1;
  int target = -1;
  bool frozen = false;
  bool mute_after_ping_answer = false;
  bool target_muted = false;  // what the target sends is dropped
  bool done = false;
  h2::FrameSplitter up{true};     // what the client sends
  h2::FrameSplitter down{false};  // what the target sends
  ~Connection() {
    for (int fd : {client, target}) {
      if (fd >= 0) close(fd);
    }
  }
};

}  // namespace

FreezeProxy::FreezeProxy(uint16_t target_port) : target_port_(target_port) {
  const LoopbackListener listener = listen_on_loopback(64, "freeze proxy");
  listen_fd_ = listener.fd;
  port_ = listener.port;
  if (pipe(control_pipe_) != 0 || pipe(done_pipe_) != 0) throw std::runtime_error("freeze proxy cannot make its pipes");
  thread_ = std::thread([this] { run(); });
}

FreezeProxy::~FreezeProxy() {
  (void)!write(control_pipe_[1], "s", 1);
  // The thread uses these descriptors until it returns, so they are closed after the join. The
  // stop command gets no answer and none is awaited.
  thread_.join();
  for (int fd : {listen_fd_, control_pipe_[0], control_pipe_[1], done_pipe_[0], done_pipe_[1]}) close(fd);
}

void FreezeProxy::freeze() { command('f'); }

void FreezeProxy::hold() { command('h'); }
void FreezeProxy::release() { command('r'); }

void FreezeProxy::go_silent_after_ping_answer() { command('m'); }

void FreezeProxy::redirect(uint16_t target_port) {
  // The port is stored before the command, so connections accepted after the old ones are dropped
  // already go to the new target.
  target_port_ = target_port;
  command('p');
}

bool FreezeProxy::wait_for_pings_answered(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pings_answered_.load() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FreezeProxy::command(char c) {
  (void)!write(control_pipe_[1], &c, 1);
  char answer = 0;
  (void)!read(done_pipe_[0], &answer, 1);
}

void FreezeProxy::run() {
  // A list keeps addresses stable: sides holds pointers to its elements while newly accepted
  // connections are appended.
  std::list<Connection> connections;
  bool holding = false;
  for (;;) {
    std::vector<pollfd> fds = {{control_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    std::vector<std::pair<Connection*, bool>> sides;  // (connection, from the client)
    for (Connection& c : connections) {
      // While holding, unread bytes stay in the kernel and the client's socket fills up. poll
      // still reports errors and hang-ups with no events requested, so a reset client is noticed.
      fds.push_back({c.client, static_cast<short>(holding ? 0 : POLLIN), 0});
      sides.emplace_back(&c, true);
      fds.push_back({c.target, POLLIN, 0});
      sides.emplace_back(&c, false);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char command = 0;
      if (read(control_pipe_[0], &command, 1) != 1 || command == 's') return;
      if (command == 'f') {
        for (Connection& c : connections) c.frozen = true;
      } else if (command == 'p') {
        connections.clear();
      } else if (command == 'm') {
        for (Connection& c : connections) c.mute_after_ping_answer = true;
      } else {
        holding = command == 'h';
      }
      (void)!write(done_pipe_[1], &command, 1);
      continue;  // the poll set is rebuilt before any more bytes are forwarded
    }
    if (fds[1].revents != 0) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Counted before the target is tried, so a connection the target refuses counts too.
        ++accepted_;
        const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(target_port_);
        if (connect(target, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
          Connection& c = connections.emplace_back();
          c.client = client;
          c.target = target;
        } else {
          close(target);
          close(client);
        }
      }
    }
    for (size_t i = 0; i < sides.size(); ++i) {
      // The control pipe and the listener take the first two poll entries, so side i is at i + 2.
      if (fds[i + 2].revents == 0) continue;
      Connection* c = sides[i].first;
      const bool from_client = sides[i].second;
      const int from = from_client ? c->client : c->target;
      const int to = from_client ? c->target : c->client;
      char buffer[16384];
      const ssize_t n = recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) {
        // Either side ending ends the connection: the side that closed is gone anyway.
        c->done = true;
        continue;
      }
      // The bytes have already been read, so dropping them here keeps the sender's socket from
      // filling, unlike hold. A close is still noticed above.
      if (c->frozen || (!from_client && c->target_muted)) continue;
      size_t forward = static_cast<size_t>(n);
      // Watching stops at the first stream that is not HTTP/2; forwarding goes on.
      (void)(from_client ? c->up : c->down)
          .feed(std::string_view(buffer, forward), [&](const h2::FrameHeader& frame, std::string_view, size_t end) {
            // Only answers coming from the target count. Once muted, later PING answers in the
            // same buffer are not counted, as they are not forwarded.
            if (from_client || frame.type != h2::PING || (frame.flags & h2::ACK) == 0 || c->target_muted) return;
            ++pings_answered_;
            if (c->mute_after_ping_answer) {
              c->target_muted = true;
              // Cuts the buffer right after the answer: if 500 bytes were read and the PING ACK
              // ends at 117, the client gets 117 and the other 383 are lost.
              forward = end;
            }
          });
      if (!send_all(to, std::string_view(buffer, forward))) c->done = true;
    }
    // Ended connections go only now, because sides still pointed at them during the loop.
    connections.remove_if([](const Connection& c) { return c.done; });
  }
}

}  // namespace veldra::test_support
