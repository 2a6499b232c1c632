#pragma once
// gRPC reports a certificate that fails verification only as "certificate verify failed". When
// start-up fails that way, one more handshake of our own asks OpenSSL why.
#include <chrono>
#include <cstdint>
#include <string>

#include "text/trust_store.h"

namespace veldra {

// Why the certificate chain that host:port presents does not verify against `roots`, in
// OpenSSL's words (for example "unable to get local issuer certificate"); empty when the chain
// verifies or the question cannot be asked (no connection, no handshake within `bound`).
std::string certificate_problem(const std::string& host, uint16_t port, const TrustStore& roots,
                                std::chrono::milliseconds bound);

}  // namespace veldra
