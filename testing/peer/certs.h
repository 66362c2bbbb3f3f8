// Throw-away certificates for tests, made in memory: a CA and server
// certificates it signs, all PEM. Clients trust the CA through their root
// list; nothing touches the system trust store.
#pragma once

#include <string>
#include <vector>

namespace testpeer {

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name = "Morvane Test CA");
  const std::string& CertPEM() const { return ca_.cert_pem; }
  // A server certificate for the given DNS names and IP addresses.
  KeyPair Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips = {}) const;
  // localhost and 127.0.0.1.
  KeyPair IssueLocalhost() const { return Issue({"localhost"}, {"127.0.0.1"}); }

 private:
  KeyPair ca_;
};

}  // namespace testpeer
