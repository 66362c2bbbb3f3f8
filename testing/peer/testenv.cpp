/*
 * Loads a fixture's KEY=value file into a map. Load finds the file's path in an environment
 * variable named after the fixture. Get looks a key up, and File reads the file that a key names.
 */
#include "testing/peer/testenv.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testpeer {

TestEnv TestEnv::Load(const std::string& fixture) {
  std::string var = "MORVANE_TESTENV_" + fixture;
  // Upper-cases the whole variable name, so fixture "dovecot" is looked up as
  // MORVANE_TESTENV_DOVECOT.
  std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
  const char* path = std::getenv(var.c_str());
  if (!path || !*path) throw std::runtime_error(var + " is not set: run this test through ctest (fixture " + fixture + ")");
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path + ": is the " + fixture + " fixture running?");
  TestEnv env;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself hold '='. Lines without one are skipped, and
    // a repeated key keeps its last value.
    if (eq != std::string::npos) env.vars_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

const std::string& TestEnv::Get(const std::string& key) const {
  auto it = vars_.find(key);
  if (it == vars_.end()) throw std::runtime_error("test env has no " + key);
  return it->second;
}

std::string TestEnv::File(const std::string& key) const {
  std::ifstream in(Get(key));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testpeer
