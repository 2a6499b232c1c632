/*
 * Decodes and encodes the parts of a gRPC exchange that HTTP/2 itself leaves as plain text or
 * bytes: timeouts, percent-encoded and base64 text, and length-prefixed messages. MessageReader
 * takes body bytes cut at arbitrary points through append, queues the finished messages for next,
 * and at_end tells whether the body stopped inside one. Its partial_ holds first the prefix and
 * then the payload, and length_ being set says which.
 */
#include "h2_server/rules/grpc_request.h"

#include <algorithm>
#include <array>

namespace veldra::h2_server {
namespace {

constexpr size_t PREFIX_BYTES = 5;
constexpr size_t MAX_TIMEOUT_DIGITS = 8;

}  // namespace

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view text) {
  // At least one digit and the unit, so "5S" is the shortest form and eight digits with a unit the
  // longest.
  if (text.size() < 2 || text.size() > MAX_TIMEOUT_DIGITS + 1) return std::nullopt;
  int64_t value = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  using namespace std::chrono;
  // 99999999 hours do not fit in nanoseconds: a deadline ten years away is none in practice.
  constexpr auto LONGEST = duration_cast<nanoseconds>(hours(24 * 365 * 10));
  // The argument serves only for its type. The comparison is made in the caller's unit, before
  // converting, because the conversion is what could overflow: 99999999 hours exceeds the 87600 of
  // the cap and gives LONGEST, while "100m" becomes 100 milliseconds. Eight digits of seconds or
  // less never reach the cap.
  const auto capped = [&](auto unit) -> nanoseconds {
    using Unit = decltype(unit);
    if (value > duration_cast<Unit>(LONGEST).count()) return LONGEST;
    return duration_cast<nanoseconds>(Unit(value));
  };
  switch (text.back()) {
    case 'H':
      return capped(hours());
    case 'M':
      return capped(minutes());
    case 'S':
      return capped(seconds());
    case 'm':
      return capped(milliseconds());
    case 'u':
      return capped(microseconds());
    case 'n':
      return capped(nanoseconds());
    default:
      return std::nullopt;
  }
}

std::string percent_encode(std::string_view text) {
  // Seventeen, to hold the literal's terminating zero.
  static constexpr std::array<char, 17> HEX{"0123456789ABCDEF"};
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, since a byte from 0x80 up may be negative as a char and would then index outside
    // HEX. The UTF-8 bytes C3 A9 come out as "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX[byte >> 4]);
      out.push_back(HEX[byte & 0xf]);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read off as four indexes of 6 bits: "Man" gives "TWFu".
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += {ALPHABET[n >> 18], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], ALPHABET[n & 63]};
  }
  // Padding fills the last group to four characters: a leftover "M" gives "TQ==", and "Ma" gives
  // "TWE=".
  if (const size_t left = bytes.size() - i; left > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += {ALPHABET[n >> 18], ALPHABET[(n >> 12) & 63], left == 2 ? ALPHABET[(n >> 6) & 63] : '=', '='};
  }
  return out;
}

std::optional<grpc::Status> refuse_encoding(const std::optional<std::string>& encoding) {
  // An empty result means the encoding is accepted.
  if (!encoding || *encoding == "identity") return std::nullopt;
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "Content is compressed with `" + *encoding + "` which isn't supported");
}

grpc::Status MessageReader::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!length_) {
      const size_t take = std::min(bytes.size(), PREFIX_BYTES - partial_.size());
      partial_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      // The input ended inside the prefix; what came stays in partial_ for the next append.
      if (partial_.size() < PREFIX_BYTES) break;
      const auto flag = static_cast<uint8_t>(partial_[0]);
      if (flag == 1) {
        return {grpc::StatusCode::INTERNAL,
                "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
      }
      if (flag != 0) {
        return {grpc::StatusCode::INTERNAL,
                "protocol error: received message with invalid compression flag: " + std::to_string(flag) +
                    " (valid flags are 0 and 1), while sending request"};
      }
      // Big-endian, and each byte goes through uint8_t so that a high one is not sign-extended: 00
      // 00 01 02 is 258.
      const size_t length = (static_cast<size_t>(static_cast<uint8_t>(partial_[1])) << 24) |
                            (static_cast<size_t>(static_cast<uint8_t>(partial_[2])) << 16) |
                            (static_cast<size_t>(static_cast<uint8_t>(partial_[3])) << 8) |
                            static_cast<size_t>(static_cast<uint8_t>(partial_[4]));
      // Checked on the announced length, before any of the payload is stored.
      if (length > max_message_bytes_) {
        return {grpc::StatusCode::OUT_OF_RANGE,
                "Error, decoded message length too large: found " + std::to_string(length) +
                    " bytes, the limit is: " + std::to_string(max_message_bytes_) + " bytes"};
      }
      length_ = length;
      got_ = 0;
      partial_.clear();
    }
    // Reached in the same pass as the prefix, so a message of length zero completes even when no
    // bytes follow it.
    const size_t take = std::min(bytes.size(), *length_ - got_);
    // A unary request's later messages are only counted: their bytes are not kept.
    if (keeping()) partial_.append(bytes.substr(0, take));
    got_ += take;
    bytes.remove_prefix(take);
    if (got_ < *length_) break;
    if (keeping()) ready_.push_back(std::move(partial_));
    // A moved-from string has no specified content, and the next prefix is measured by the size of
    // partial_, so it must be truly empty.
    partial_ = std::string();
    length_.reset();
    ++completed_;
  }
  return grpc::Status::OK;
}

std::optional<std::string> MessageReader::next() {
  if (ready_.empty()) return std::nullopt;
  std::string message = std::move(ready_.front());
  ready_.pop_front();
  return message;
}

grpc::Status MessageReader::at_end() const {
  // A set length_ covers a message whose payload has not begun or is not kept, where partial_ is
  // empty; partial_ alone covers a cut prefix.
  if (length_ || !partial_.empty()) return {grpc::StatusCode::INTERNAL, "Unexpected EOF decoding stream."};
  return grpc::Status::OK;
}

}  // namespace veldra::h2_server
