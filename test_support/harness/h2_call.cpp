/*
 * Makes one gRPC-style HTTP/2 request over a fresh connection and returns everything that came
 * back, with a transcript of the frames for failure messages. call_h2 submits the request and then
 * alternates between sending what nghttp2 has queued and feeding it what the socket delivers. The
 * nghttp2 callbacks run inside those two steps on the same thread and fill the Exchange, so no
 * locking is needed. Failures before the request is submitted throw; later ones end the loop and
 * are noted in the transcript, leaving complete unset.
 */
#include "harness/h2_call.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "harness/child_process.h"

namespace veldra::test_support {
namespace {

// Names the frame types for the transcript; other types share the plain word frame.
const char* frame_name(uint8_t type) {
  switch (type) {
    case NGHTTP2_DATA:
      return "DATA";
    case NGHTTP2_HEADERS:
      return "HEADERS";
    case NGHTTP2_RST_STREAM:
      return "RST_STREAM";
    case NGHTTP2_SETTINGS:
      return "SETTINGS";
    case NGHTTP2_PING:
      return "PING";
    case NGHTTP2_GOAWAY:
      return "GOAWAY";
    case NGHTTP2_WINDOW_UPDATE:
      return "WINDOW_UPDATE";
    default:
      return "frame";
  }
}

std::string describe(const nghttp2_frame& frame) {
  std::string out = std::string(frame_name(frame.hd.type)) + " stream=" + std::to_string(frame.hd.stream_id) +
                    " length=" + std::to_string(frame.hd.length);
  // END_STREAM and ACK are the same bit, 0x1, so the type has to be checked too; otherwise a
  // SETTINGS or PING acknowledgement would be shown as ending a stream.
  if ((frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      (frame.hd.type == NGHTTP2_DATA || frame.hd.type == NGHTTP2_HEADERS)) {
    out += " END_STREAM";
  }
  if (frame.hd.type == NGHTTP2_RST_STREAM) out += " code=" + std::to_string(frame.rst_stream.error_code);
  if (frame.hd.type == NGHTTP2_GOAWAY) out += " code=" + std::to_string(frame.goaway.error_code);
  return out;
}

// One request and what came back for it; the session's callbacks write here.
struct Exchange {
  // -1 matches no stream until the request has been submitted; the callbacks compare against it to
  // leave other streams out of the answer.
  int32_t stream_id = -1;
  // Borrowed from the caller of call_h2, who keeps it alive for the whole call.
  const std::string* body = nullptr;
  size_t body_sent = 0;
  H2Answer answer;
};

Exchange& exchange_of(void* user_data) { return *static_cast<Exchange*>(user_data); }

// Called once per field, before on_frame_recv sees the finished HEADERS frame, so in the
// transcript the fields stand above the line of their frame.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user_data) {
  Exchange& exchange = exchange_of(user_data);
  if (frame->hd.stream_id != exchange.stream_id || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string field_name(reinterpret_cast<const char*>(name), name_length);
  std::string field_value(reinterpret_cast<const char*>(value), value_length);
  exchange.answer.transcript += "  " + field_name + ": " + field_value + "\n";
  // The first header block is the response, and a later one holds the trailers. An answer that
  // consists of a single block therefore has its grpc-status in headers, which is why the lookups
  // below search both.
  if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (field_name == ":status") {
      exchange.answer.http_status = std::atoi(field_value.c_str());
    } else {
      exchange.answer.headers.emplace_back(std::move(field_name), std::move(field_value));
    }
  } else {
    exchange.answer.trailers.emplace_back(std::move(field_name), std::move(field_value));
  }
  return 0;
}

// Every frame goes into the transcript, including those of the connection itself (stream 0), but
// only frames of our stream can complete the answer. A DATA frame arrives here after on_data_chunk
// has stored its bytes, so a complete answer has its whole body.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  Exchange& exchange = exchange_of(user_data);
  exchange.answer.transcript += "recv " + describe(*frame) + "\n";
  if (frame->hd.stream_id != exchange.stream_id) return 0;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    exchange.answer.reset = frame->rst_stream.error_code;
    exchange.answer.complete = true;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    exchange.answer.complete = true;
  }
  return 0;
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  exchange_of(user_data).answer.transcript += "send " + describe(*frame) + "\n";
  return 0;
}

int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length, void* user_data) {
  Exchange& exchange = exchange_of(user_data);
  if (stream_id == exchange.stream_id) exchange.answer.body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

// Also covers a stream that nghttp2 closes without one of the two endings seen in on_frame_recv.
int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
  Exchange& exchange = exchange_of(user_data);
  if (stream_id != exchange.stream_id) return 0;
  exchange.answer.transcript += "stream closed, code " + std::to_string(error_code) + "\n";
  exchange.answer.complete = true;
  return 0;
}

ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* data_flags, nghttp2_data_source*,
                  void* user_data) {
  Exchange& exchange = exchange_of(user_data);
  // Hands out the next piece of the body. With 40000 bytes and room for 16384 each time, the calls
  // return 16384, 16384 and 7232.
  const size_t n = std::min(length, exchange.body->size() - exchange.body_sent);
  std::copy_n(exchange.body->data() + exchange.body_sent, n, reinterpret_cast<char*>(buffer));
  exchange.body_sent += n;
  // Set together with the last bytes, so that the final DATA frame carries END_STREAM and no empty
  // frame has to follow.
  if (exchange.body_sent == exchange.body->size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The result points into both strings, which must stay alive and unmoved until the request is
// submitted.
nghttp2_nv field(const std::string& name, const std::string& value) {
  // NO_COPY flags are not set: nghttp2 copies, so the strings need not outlive the submit.
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("h2 call: cannot create a socket");
  const sockaddr_in address = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // No Connection owns the descriptor yet, so it is closed here before the throw.
    close(fd);
    throw std::runtime_error("h2 call: cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  // Without this the kernel may hold back a small frame until earlier data has been acknowledged.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Owns the session and the socket for the length of one call.
struct Connection {
  int fd = -1;
  nghttp2_session* session = nullptr;
  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
    if (fd >= 0) close(fd);
  }
};

// The session keeps the address of exchange and passes it to every callback, so exchange must
// outlive the session.
void start_session(Connection& connection, Exchange& exchange) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int rv = nghttp2_session_client_new(&connection.session, callbacks, &exchange);
  // The session has its own copy of the callbacks, so the table is freed at once, whether or not
  // the session was made.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::runtime_error("h2 call: cannot make a client session");
  // A window wide enough that no answer waits for a WINDOW_UPDATE.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                             {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 * 1024 * 1024}};
  // This only queues the frame. It comes before the request because SETTINGS must be the first
  // frame a client sends; the first flush writes both.
  nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

// Sends what the session has queued; false once the peer is gone.
bool flush(Connection& connection, H2Answer& answer) {
  for (;;) {
    // nghttp2 owns this memory and keeps it valid only until the next mem_send, so each piece is
    // fully sent before the next is asked for.
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(connection.session, &data);
    if (n < 0) {
      answer.transcript += std::string("session error: ") + nghttp2_strerror(static_cast<int>(n)) + "\n";
      return false;
    }
    if (n == 0) return true;
    if (!send_all(connection.fd, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) {
      answer.transcript += "the server closed the connection while we sent\n";
      return false;
    }
  }
}

}  // namespace

std::optional<int> H2Answer::grpc_status() const {
  // Trailers come first, the usual place of the status; headers serve answers made of a single
  // block. nullopt means that neither carried one.
  for (const H2Fields* block : {&trailers, &headers}) {
    for (const auto& [name, value] : *block) {
      if (name == "grpc-status") return std::atoi(value.c_str());
    }
  }
  return std::nullopt;
}

std::string H2Answer::grpc_message_on_wire() const {
  for (const H2Fields* block : {&trailers, &headers}) {
    for (const auto& [name, value] : *block) {
      if (name == "grpc-message") return value;
    }
  }
  return "";
}

std::string H2Answer::grpc_message() const { return percent_decode(grpc_message_on_wire()); }

std::optional<std::string> H2Answer::field(const std::string& name) const {
  // Searches headers before trailers, the reverse of the gRPC lookups, and returns the first
  // match. The comparison is exact, and HTTP/2 names arrive in lower case.
  for (const H2Fields* block : {&headers, &trailers}) {
    for (const auto& [field_name, value] : *block) {
      if (field_name == name) return value;
    }
  }
  return std::nullopt;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a percent sign followed by two hex digits is decoded; anything else stays as it is, so
    // "a%20b%" becomes "a b%". Decoded characters are not looked at again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One flag byte, then the length in four bytes, highest first: 300 gives 00 00 01 2c. The length
// is whatever the caller declares and is not compared with any message, so a test can announce
// more or less than it sends.
std::string grpc_prefix(uint32_t declared_length, unsigned char flag) {
  std::string out(1, static_cast<char>(flag));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((declared_length >> shift) & 0xff);
  return out;
}

std::string grpc_frame(const std::string& message, unsigned char flag) {
  return grpc_prefix(static_cast<uint32_t>(message.size()), flag) + message;
}

H2Answer call_h2(uint16_t port, const std::string& path, const std::string& body, const H2Fields& headers,
                 std::chrono::milliseconds limit) {
  // Declared before connection, and so destroyed after the session that points to it.
  Exchange exchange;
  exchange.body = &body;
  // Exists before the connect, so that a throw in any later step still frees the session and the
  // socket.
  Connection connection;
  connection.fd = connect_to(port);
  start_session(connection, exchange);

  const std::string authority = "127.0.0.1:" + std::to_string(port);
  H2Fields fields = {{":method", "POST"},
                     {":scheme", "http"},
                     {":authority", authority},
                     {":path", path},
                     {"content-type", "application/grpc"},
                     {"te", "trailers"}};
  // The caller's fields are added to the defaults and replace none: a content-type given here is
  // sent as a second one. They must all be in place before nva is built, as growing the vector
  // would move the strings nva points to.
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));
  // No body at all: the HEADERS frame ends the stream.
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  exchange.stream_id = nghttp2_submit_request(connection.session, nullptr, nva.data(), nva.size(),
                                              body.empty() ? nullptr : &provider, nullptr);
  if (exchange.stream_id < 0) throw std::runtime_error("h2 call: cannot submit the request");

  H2Answer& answer = exchange.answer;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  char buffer[64 * 1024];
  // Ends as soon as the answer is complete, even if part of the request body is still unsent, as
  // when a server refuses a call early.
  while (!answer.complete && flush(connection, answer)) {
    // The session has nothing more to read or write, for instance after a GOAWAY, so waiting
    // longer would bring nothing.
    if (nghttp2_session_want_read(connection.session) == 0 && nghttp2_session_want_write(connection.session) == 0) {
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      answer.transcript += "no end of the stream within " + std::to_string(limit.count()) + " ms\n";
      break;
    }
    pollfd readable{connection.fd, POLLIN, 0};
    // Waits at most 100 ms at a time; a limit of 250 ms makes waits of about 100, 100 and 50. A
    // timeout or an interrupted poll goes back to flush and the deadline check.
    if (poll(&readable, 1, static_cast<int>(std::min<long>(left, 100))) <= 0) continue;
    const ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      answer.transcript += "the server closed the connection\n";
      break;
    }
    // Runs the receiving callbacks for all frames in the buffer. Replies that nghttp2 queues
    // meanwhile, such as acknowledgements, leave with the next flush.
    const ssize_t used =
        nghttp2_session_mem_recv(connection.session, reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
    if (used < 0) {
      answer.transcript += std::string("session error: ") + nghttp2_strerror(static_cast<int>(used)) + "\n";
      break;
    }
  }
  return answer;
}

}  // namespace veldra::test_support
