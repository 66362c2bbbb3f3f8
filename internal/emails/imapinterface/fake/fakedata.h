// The fake-data generator behind the fake mail store: realistic person names
// drawn from fixed lists by a seeded random source, so a seed replays the
// same people. Not synchronised: each owner guards its own generator.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace imapinterface {

class FakeDataGenerator {
 public:
  explicit FakeDataGenerator(uint64_t seed) : rng_(seed) {}

  std::string FirstName();
  std::string LastName();
  // A first and a last name separated by one blank.
  std::string Name();

  // A whole number from 0 up to but excluding n (n > 0).
  uint64_t Intn(uint64_t n);

  static std::span<const std::string_view> FirstNames();
  static std::span<const std::string_view> LastNames();

 private:
  std::mt19937_64 rng_;
};

// A seed that differs from run to run, for the process-wide sources.
uint64_t RandomSeed();

}  // namespace imapinterface
