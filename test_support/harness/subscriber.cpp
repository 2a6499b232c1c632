/*
 * Keeps one hiredis connection to Redis and waits on its socket with poll, so that a wait ends at
 * a deadline the caller chooses. The constructor connects, authenticates if asked, subscribes and
 * consumes the confirmation before it returns. After that next() takes replies from next_reply()
 * and passes on those that are pattern messages. Nothing here locks the connection, so one thread
 * at a time may use a subscriber.
 */
#include "harness/subscriber.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

namespace veldra::test_support {
namespace {

using ReplyPtr = std::unique_ptr<redisReply, decltype(&freeReplyObject)>;

// Takes ownership of a hiredis reply; freeing an array reply frees its elements too, so those must
// not be owned separately.
ReplyPtr own(void* reply) { return ReplyPtr(static_cast<redisReply*>(reply), &freeReplyObject); }

// Needs a reply that carries a string. Building from the length keeps zero bytes in a payload.
std::string text(const redisReply* reply) { return std::string(reply->str, reply->len); }

}  // namespace

Subscriber::Subscriber(uint16_t port, std::string pattern, std::optional<std::string> password,
                       std::chrono::milliseconds timeout)
    : pattern_(std::move(pattern)) {
  // Whole seconds and the remainder in microseconds: 2500 ms gives 2 s and 500000 us.
  const timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  context_ = redisConnectWithTimeout("127.0.0.1", port, tv);
  if (context_ == nullptr || context_->err) {
    // The cause is copied out first, since errstr lives inside the context that is freed next.
    const std::string cause = context_ ? context_->errstr : "out of memory";
    if (context_) redisFree(context_);
    context_ = nullptr;
    throw std::runtime_error("subscriber cannot connect to Redis at port " + std::to_string(port) + ": " + cause);
  }
  redisSetTimeout(context_, tv);
  if (password) {
    auto reply = own(redisCommand(context_, "AUTH %s", password->c_str()));
    if (!reply || reply->type == REDIS_REPLY_ERROR) throw std::runtime_error("subscriber AUTH failed");
  }
  // This only queues the command in the output buffer. %b passes the pattern by pointer and
  // length, so spaces in it do not split it into several arguments.
  if (redisAppendCommand(context_, "PSUBSCRIBE %b", pattern_.data(), pattern_.size()) != REDIS_OK) {
    throw std::runtime_error("subscriber cannot send PSUBSCRIBE");
  }
  int done = 0;
  // One write may send just part of the buffer; done turns 1 once it is empty.
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) throw std::runtime_error("subscriber cannot send PSUBSCRIBE");
  }
  auto reply = own(next_reply(timeout));
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1 || text(reply->element[0]) != "psubscribe") {
    throw std::runtime_error("no PSUBSCRIBE confirmation for " + pattern_);
  }
}

Subscriber::~Subscriber() {
  if (context_) redisFree(context_);
}

void* Subscriber::next_reply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    void* reply = nullptr;
    // Replies already buffered come first: one socket read can bring in several, and poll would
    // not report those again.
    if (redisGetReplyFromReader(context_, &reply) != REDIS_OK) throw std::runtime_error("subscriber: bad reply");
    if (reply != nullptr) return reply;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a timeout of 0 the call ends here, having looked at buffered replies without reading
    // the socket.
    if (left.count() <= 0) return nullptr;
    pollfd fd{context_->fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time left worked out afresh.
    if (ready < 0 && errno != EINTR) throw std::runtime_error("subscriber: poll failed");
    if (ready > 0 && redisBufferRead(context_) != REDIS_OK) {
      throw std::runtime_error(std::string("subscriber: connection lost: ") + context_->errstr);
    }
  }
}

std::optional<Subscriber::Message> Subscriber::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The deadline is fixed once, so skipped replies do not lengthen the wait.
    auto reply = own(next_reply(std::max(left, std::chrono::milliseconds(0))));
    if (!reply) return std::nullopt;
    // ["pmessage", pattern, channel, payload]; anything else (a late confirmation) is skipped.
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 4 && text(reply->element[0]) == "pmessage") {
      return Message{text(reply->element[2]), text(reply->element[3])};
    }
  }
}

}  // namespace veldra::test_support
