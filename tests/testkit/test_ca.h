// A certificate authority made at test start, and server certificates that it signs. Tests
// trust only such authorities.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmora::testkit {

struct CertKey {
  std::string cert_pem;  // the certificate, then the authority's
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(std::string name = "velmora test authority");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // The authority's certificate: what a client under test trusts.
  const std::string& pem() const;

  // A server certificate for the given names and IP addresses, valid for a day.
  CertKey Issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ips) const;
  // For 127.0.0.1 and localhost.
  CertKey IssueLoopback() const { return Issue({"localhost"}, {"127.0.0.1"}); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testkit
