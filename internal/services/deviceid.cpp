/*
 * Makes and keeps the installation's device identifier. Ten bytes from OpenSSL's secure random
 * source are spelled as sixteen base32 characters. LoadOrCreateDeviceID reuses the identifier file
 * in the given directory or writes a new one there.
 */
#include "internal/services/deviceid.h"

#include <cerrno>
#include <filesystem>

#include <openssl/rand.h>

#include "internal/platform/files.h"

namespace services {

std::string EncodeDeviceID(const std::array<uint8_t, 10>& bytes) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  std::string out;
  out.reserve(16);
  // 80 bits are exactly sixteen 5-bit groups: no padding ever.
  uint64_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    // acc keeps fewer than 5 unwritten bits after each byte, so the shift never pushes out bits
    // still to be written. Example: 0xff sets bits to 8 and writes (0xff>>3)&31 = 31, which is
    // 'V'. The remaining 3 bits join the next byte.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  return out;
}

util::Result<std::string> NewDeviceID() {
  std::array<uint8_t, 10> bytes{};
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) {
    return util::Failf("no secure random bytes for the device identifier");
  }
  return EncodeDeviceID(bytes);
}

util::Result<std::string> LoadOrCreateDeviceID(const util::Logger& log, const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kDeviceIDFile).string();
  auto content = platform::ReadFile(path);
  if (content && !content->empty()) {
    log.Info().Str("device_id", *content).Msg("Read device ID from file");
    return *content;
  }
  auto id = NewDeviceID();
  if (!id) return id;
  // Only an absent file may be replaced. Any other read error leaves the existing file as it is.
  if (!content && content.error().Errno() != ENOENT) {
    log.Error().Err(content.error()).Msg("Failed to read deviceID file, using a new identifier for this run");
    return id;
  }
  if (auto st = platform::WriteFileAtomic(path, *id, 0600); !st) {
    log.Error().Err(st.error()).Msg("Failed to write deviceID file");
    return id;
  }
  log.Info().Str("device_id", *id).Msg("Wrote device ID to file");
  return id;
}

}  // namespace services
