/*
 * Builds the TLS client context for connections to the user service, then sets up and checks each
 * stream. prepare_tls_stream must run on a new stream before its handshake, because the server
 * name and the name to verify are fixed then. negotiated_http2 runs after the handshake, because
 * the context only offers h2 and the server may select no protocol at all.
 */
#include "grpc/tls.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vantor::grpc::detail {

namespace asio = boost::asio;

namespace {

// ALPN wire form: each protocol name is prefixed by its length, here a single name of two bytes.
constexpr unsigned char alpn_http2[] = {2, 'h', '2'};

Status tls_error(std::string text) { return Status(StatusCode::kInvalidArgument, std::move(text)); }

// Every *.crt file of the directory, in name order, as one PEM text.
std::string read_roots(std::string_view directory) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // A missing or unreadable directory sets `error` and yields no files, so the PEM comes out empty
  // and make_tls_context reports the failure.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::string pem;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    pem.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The newline keeps a file whose last line lacks one from running into the next file's BEGIN
    // line.
    pem += '\n';
  }
  return pem;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> make_tls_context(const std::string& trust_anchors_pem,
                                                             std::string_view roots_directory) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  // Unlike most OpenSSL calls, this one returns 0 on success.
  if (SSL_CTX_set_alpn_protos(handle, alpn_http2, sizeof alpn_http2) != 0) {
    return tls_error("cannot offer HTTP/2 over TLS");
  }
  context->set_verify_mode(asio::ssl::verify_peer);

  const std::string pem = trust_anchors_pem.empty() ? read_roots(roots_directory) : trust_anchors_pem;
  boost::system::error_code error;
  context->add_certificate_authority(asio::buffer(pem), error);
  // An empty PEM counts as a failure whether or not the add reports one, so a context never comes
  // back with no authority loaded; " from <directory>" is added only when the directory was the
  // source.
  if (pem.empty() || error) {
    return tls_error("cannot load the user service's trust anchors" +
                     (trust_anchors_pem.empty() ? " from " + std::string(roots_directory) : std::string()) +
                     (error ? ": " + error.message() : std::string()));
  }
  return context;
}

std::optional<std::string> prepare_tls_stream(asio::ssl::stream<asio::ip::tcp::socket>& stream,
                                              const std::string& host) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code not_an_address;
  // Parsing is only a test: a host that parses as an IPv4 or IPv6 address takes the address path,
  // and anything else is treated as a DNS name.
  asio::ip::make_address(host, not_an_address);
  if (!not_an_address) {
    // An IP address is matched against the certificate's addresses and never sent as a name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return "cannot check the certificate against " + host;
    }
    return std::nullopt;
  }
  // SSL_set_tlsext_host_name, without the macro's C cast.
  const long named = SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(host.c_str()));
  // Both must succeed: the first sends the name in the handshake, the second makes verification
  // require that name in the certificate.
  if (named != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return "cannot use " + host + " as the TLS server name";
  }
  return std::nullopt;
}

bool negotiated_http2(asio::ssl::stream<asio::ip::tcp::socket>& stream) {
  const unsigned char* protocol = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &size);
  // Compared byte by byte because the selected protocol is not NUL-terminated; size stays 0 when
  // the server chose none.
  return size == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

}  // namespace vantor::grpc::detail
