/*
 * Verifies and installs a downloaded self-update. SHA256Hex produces the lower-case digest that
 * callers compare against a published value. VerifyUpdateSignature decodes a 64-digit hexadecimal
 * Ed25519 public key and a base64 signature, then checks the signature over the whole download.
 * ReplaceExecutable writes the bytes to a temporary file beside the executable, keeps the current
 * program under a ".old" hard link, and renames the new file over the executable's path.
 */
#include "internal/services/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/base64.h"

#ifndef MORVANE_BUILD_UPDATE_PUBLIC_KEY
#define MORVANE_BUILD_UPDATE_PUBLIC_KEY ""
#endif

namespace services {

std::string_view BuiltInUpdatePublicKey() { return MORVANE_BUILD_UPDATE_PUBLIC_KEY; }

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // SHA-256 always yields len 32, so the result is 64 hex digits.
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Each byte becomes two lower-case digits, so 0x0a gives "0a".
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

namespace {

util::Result<std::string> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Rejecting an odd length first means hex[i + 1] below is always in range.
  if (hex.size() % 2) return util::Failf("odd number of hexadecimal digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    // The reported index is the start of the bad pair, so "0g" gives 0.
    if (hi < 0 || lo < 0) return util::Failf("invalid hexadecimal digit at {}", i);
    // For "1F", hi is 1 and lo is 15, giving the byte 0x1F.
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

util::Status VerifyUpdateSignature(std::string_view publicKeyHex, std::string_view data,
                                   std::string_view signatureB64) {
  if (publicKeyHex.empty()) {
    return util::Failf("updates are refused: this build has no update signing key (MORVANE_UPDATE_PUBLIC_KEY)");
  }
  auto key = FromHex(publicKeyHex);
  // A 32-byte key takes exactly 64 hex digits, so "abcd" (2 bytes) is refused here.
  if (!key || key->size() != 32) return util::Failf("the update signing key is not 32 bytes in hexadecimal");
  // Trailing newlines, carriage returns and spaces are trimmed, so a signature file ending in "\n"
  // still decodes to 64 bytes.
  while (!signatureB64.empty() && (signatureB64.back() == '\n' || signatureB64.back() == '\r' ||
                                   signatureB64.back() == ' ')) {
    signatureB64.remove_suffix(1);
  }
  util::Decoded sig = util::DecodeBase64(signatureB64);
  if (sig.err || sig.bytes.size() != 64) return util::Failf("update signature is not 64 bytes in base64");
  std::unique_ptr<EVP_PKEY, PKeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> md(EVP_MD_CTX_new());
  // Ed25519 takes a null digest and needs the one-shot EVP_DigestVerify below rather than streamed
  // updates.
  if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return util::Failf("cannot check the update signature");
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.bytes.data()), sig.bytes.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Only 1 means a match; 0 (mismatch) and negative values (errors) are both refused.
  if (ok != 1) return util::Failf("update signature verification failed");
  return {};
}

util::Status ReplaceExecutable(const std::string& executable, std::string_view data) {
  // The temporary file sits in the executable's directory, so the rename below stays on one
  // filesystem.
  std::string tmpl = executable + ".update-XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return util::Fail(util::Error::FromErrno("failed to create download file", errno));
  // mkstemp has already replaced the X's in tmpl, so tmp holds the real file name for cleanup.
  const std::string tmp = tmpl;
  // fail closes the descriptor if it is still open and removes the temporary file before returning
  // the error.
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return util::Fail(util::Error::FromErrno(op, err));
  };
  // write may store fewer bytes than asked, so the loop advances by n and retries on EINTR.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("failed to write download data", errno);
    off += size_t(n);
  }
  // Execute bits are set before the rename, so the executable's path never names a file that
  // cannot run.
  if (fchmod(fd, 0755) != 0) return fail("failed to make the download executable", errno);
  // The data reaches disk before any name points at it.
  if (fsync(fd) != 0) return fail("failed to write download data", errno);
  if (close(fd) != 0) {
    // The descriptor is marked closed before fail runs, so it is not closed a second time.
    fd = -1;
    return fail("failed to close downloaded file", errno);
  }
  fd = -1;
  // The old program stays reachable until the new one is in place.
  const std::string old = executable + ".old";
  // link fails if the target exists, so a leftover ".old" from an earlier run is removed first.
  unlink(old.c_str());
  if (link(executable.c_str(), old.c_str()) != 0) return fail("failed to move current path", errno);
  // rename replaces the path in one step; on failure the executable is unchanged, and the ".old"
  // link and the temporary file are both removed.
  if (rename(tmp.c_str(), executable.c_str()) != 0) {
    int err = errno;
    unlink(old.c_str());
    return fail("failed to move new to current path", err);
  }
  return {};
}

}  // namespace services
