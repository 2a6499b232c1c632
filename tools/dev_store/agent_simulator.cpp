/*
 * Keeps one background thread subscribed to the tunnel outboxes and feeds what arrives to
 * apply_notice, logging each outcome. The first connection is made on the caller's thread, so its
 * failure can be returned; the context then belongs to run. From there run alternates between
 * listen, which returns when the connection breaks or a stop is asked, and reconnecting. Redis
 * pub/sub stores nothing, so notices published while disconnected are not seen.
 */
#include "agent_simulator.h"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <chrono>

#include "agent_notice.h"

namespace veldra::dev_store {
namespace {

constexpr timeval IO_TIMEOUT{2, 0};
constexpr int POLL_INTERVAL_MS = 200;  // how soon a stop request is noticed
constexpr auto RECONNECT_INTERVAL = std::chrono::seconds(1);

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::string describe(redisContext* context) {
  return context == nullptr ? "cannot allocate a Redis context" : std::string(context->errstr);
}

// Sends one command and reads its reply; the error text when either fails.
std::string command(redisContext* context, int argc, const char** argv) {
  // Without a length array hiredis measures the arguments with strlen, so each must be
  // null-terminated text.
  Reply reply(static_cast<redisReply*>(redisCommandArgv(context, argc, argv, nullptr)));
  if (!reply) return describe(context);
  if (reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return {};
}

// A connected, authenticated context subscribed to every tunnel outbox; nullptr with `error`.
redisContext* connect_and_subscribe(const RedisSettings& settings, std::string& error) {
  redisContext* context = settings.unix_path.empty()
                              ? redisConnectWithTimeout(settings.host.c_str(), settings.port, IO_TIMEOUT)
                              : redisConnectUnixWithTimeout(settings.unix_path.c_str(), IO_TIMEOUT);
  if (context == nullptr || context->err) {
    error = describe(context);
    if (context != nullptr) redisFree(context);
    return nullptr;
  }
  // The timeout given at connect covers connecting only. This one bounds later reads and writes,
  // so a silent server cannot hold up AUTH or PSUBSCRIBE for ever.
  redisSetTimeout(context, IO_TIMEOUT);
  if (settings.password) {
    std::vector<const char*> argv{"AUTH"};
    if (settings.username) argv.push_back(settings.username->c_str());
    argv.push_back(settings.password->c_str());
    error = command(context, static_cast<int>(argv.size()), argv.data());
  }
  // `error` must be empty on entry: without a password nothing has overwritten it, and leftover
  // text would skip the subscription and return nullptr.
  if (error.empty()) {
    // The confirmation is the reply to PSUBSCRIBE; after it only pushed messages arrive.
    const char* argv[] = {"PSUBSCRIBE", TUNNEL_OUTBOX_PATTERN};
    error = command(context, 2, argv);
  }
  if (!error.empty()) {
    redisFree(context);
    return nullptr;
  }
  return context;
}

// Takes the length from the reply because a serialized payload may contain zero bytes. The view is
// valid only while the reply lives.
std::string_view text_of(const redisReply* element) { return {element->str, element->len}; }

}  // namespace

AgentSimulator::AgentSimulator(const RedisSettings& settings, DevStore& store, Log log)
    : settings_(settings), store_(store), log_(std::move(log)) {}

std::unique_ptr<AgentSimulator> AgentSimulator::start(const RedisSettings& settings, DevStore& store, Log log,
                                                      std::string& error) {
  redisContext* context = connect_and_subscribe(settings, error);
  if (context == nullptr) return nullptr;
  std::unique_ptr<AgentSimulator> simulator(new AgentSimulator(settings, store, std::move(log)));
  // The raw pointer stays good because the object is on the heap and its destructor joins the
  // thread.
  simulator->thread_ = std::thread([raw = simulator.get(), context] { raw->run(context); });
  return simulator;
}

// Joins before the members are destroyed, since run still uses the settings, the store and the
// log. A stop during a reconnect has to wait for that attempt to finish.
AgentSimulator::~AgentSimulator() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void AgentSimulator::run(redisContext* subscribed) {
  redisContext* context = subscribed;
  while (!stop_) {
    if (context == nullptr) {
      std::string error;
      context = connect_and_subscribe(settings_, error);
      if (context == nullptr) {
        // Sleep in poll-sized steps so that a stop request is still noticed quickly.
        const auto until = std::chrono::steady_clock::now() + RECONNECT_INTERVAL;
        while (!stop_ && std::chrono::steady_clock::now() < until) poll(nullptr, 0, POLL_INTERVAL_MS);
        continue;
      }
      log_("agent simulation: subscribed to Redis again");
    }
    listen(context);
    redisFree(context);
    context = nullptr;
  }
  // A context is left here only if the stop came before the first turn; otherwise the loop has
  // freed it.
  if (context != nullptr) redisFree(context);
}

void AgentSimulator::listen(redisContext* context) {
  while (!stop_) {
    void* raw = nullptr;
    // Only parses bytes already buffered, without touching the socket. It comes before the poll
    // because one read can bring several messages, and those would otherwise wait until more data
    // arrived.
    if (redisGetReplyFromReader(context, &raw) != REDIS_OK) {
      log_("agent simulation: Redis reply unreadable: " + describe(context));
      return;
    }
    if (raw == nullptr) {
      // No whole reply is buffered, so wait for bytes, at most 200 ms before stop_ is checked
      // again. A closed connection also makes the socket readable, and redisBufferRead then
      // reports the loss.
      pollfd fd{context->fd, POLLIN, 0};
      const int ready = poll(&fd, 1, POLL_INTERVAL_MS);
      if (ready > 0 && redisBufferRead(context) != REDIS_OK) {
        log_("agent simulation: lost the Redis connection: " + describe(context));
        return;
      }
      continue;
    }
    Reply reply(static_cast<redisReply*>(raw));
    // A pattern message is ["pmessage", pattern, channel, payload].
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 4) continue;
    bool all_strings = true;
    for (size_t i = 0; i < 4; ++i) all_strings = all_strings && reply->element[i]->type == REDIS_REPLY_STRING;
    if (!all_strings || text_of(reply->element[0]) != "pmessage") continue;
    const NoticeOutcome outcome = apply_notice(store_, text_of(reply->element[2]), text_of(reply->element[3]));
    log_("agent simulation: " + outcome.description);
  }
}

}  // namespace veldra::dev_store
