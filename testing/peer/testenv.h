// The env file of a real test server started by a CTest fixture
// (scripts/testenv/): KEY=value lines, found through MORVANE_TESTENV_<NAME>.
#pragma once

#include <map>
#include <string>

namespace testpeer {

class TestEnv {
 public:
  // Reads the env file of the fixture "dovecot" or "smtp". Throws when the
  // test was not started through ctest with that fixture.
  static TestEnv Load(const std::string& fixture);
  // The value of key; throws when it is missing.
  const std::string& Get(const std::string& key) const;
  int Port(const std::string& key) const { return std::stoi(Get(key)); }
  // The content of the file named by key (a CA certificate).
  std::string File(const std::string& key) const;

 private:
  std::map<std::string, std::string> vars_;
};

}  // namespace testpeer
