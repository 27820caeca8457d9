// TLS towards an https user service: a client context that speaks HTTP/2 (ALPN "h2") and trusts
// only the given authorities, and the per-connection server name and certificate check.
#pragma once

#include "grpc/status.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::grpc::detail {

// TLS 1.2 or later, ALPN "h2", the peer's certificate verified against `trust_anchors_pem` (all
// certificates in it), or against the PEM files of `roots_directory` when it is empty. No client
// certificate. An error text when no authority can be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls_context(const std::string& trust_anchors_pem,
                                                                    std::string_view roots_directory);

// Sets up a new TLS stream for `host`: the server name (for a DNS name; an IP address is not sent)
// and the name or address that the certificate must carry. An error text when OpenSSL refuses.
std::optional<std::string> prepare_tls_stream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                                              const std::string& host);

// Whether the finished handshake agreed on HTTP/2.
bool negotiated_http2(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream);

}  // namespace vantor::grpc::detail
