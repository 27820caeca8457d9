// A certificate authority made by a test (OpenSSL, EC P-256, valid for a day), issuing server
// certificates for names and addresses, so that TLS is tested without any outside authority.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vantor::fakes {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name = "Vantor test authority");
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // The authority's own certificate: the trust anchor a client needs.
  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }

  // A server certificate for the DNS names and IP addresses given, signed by this authority.
  [[nodiscard]] TestCertificate issue(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses = {}) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

}  // namespace vantor::fakes
