/*
 * Builds an in-memory test PKI with OpenSSL. TestCA makes a self-signed P-256 CA certificate and
 * keeps it and its key only as PEM text. Issue re-reads those PEMs on each call, creates a fresh
 * key and leaf certificate, adds subject-alt-name and server-auth extensions, and signs the leaf
 * with the CA key. The helpers wrap key and certificate creation, PEM conversion through memory
 * BIOs and extension building, and throw std::runtime_error through Check when a checked OpenSSL
 * step fails.
 */
#include "testing/peer/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace testpeer {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testpeer certs: ") + what);
}

PKey NewKey() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string KeyPEM(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  char* data;
  // BIO_get_mem_data returns the length and points data at the BIO's own storage, so the bytes are
  // copied into the string before BIO_free releases that storage.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

std::string CertPEMOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(b, c) == 1, "write cert");
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, size_t(n));
  BIO_free(b);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Giving the context both issuer and subject lets extensions such as authority key identifier
  // "keyid" find the issuer's subject key identifier; for the CA the same certificate is passed
  // for both roles.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  // The counter is process-wide and atomic, so every certificate made in the process gets a
  // distinct serial, even across CAs and threads.
  static std::atomic<long> serial{1};
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // The validity window runs from one hour in the past to 30 days ahead, so a client clock
  // slightly behind does not reject the certificate as not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

PKey ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  PKey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(b);
  Check(k != nullptr, "read key");
  return k;
}

Cert ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
  BIO_free(b);
  Check(c != nullptr, "read cert");
  return c;
}

}  // namespace

TestCA::TestCA(const std::string& common_name) {
  PKey key = NewKey();
  Cert c = NewCert(key.get(), common_name);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  AddExt(c.get(), c.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c.get(), c.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign CA");
  ca_ = {CertPEMOf(c.get()), KeyPEM(key.get())};
}

KeyPair TestCA::Issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) const {
  PKey ca_key = ReadKey(ca_.key_pem);
  Cert ca_cert = ReadCert(ca_.cert_pem);
  PKey key = NewKey();
  Cert c = NewCert(key.get(), dns_names.empty() ? std::string("test server") : dns_names.front());
  X509_set_issuer_name(c.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& d : dns_names) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& ip : ips) san.append(san.empty() ? "" : ",").append("IP:").append(ip);
  if (!san.empty()) AddExt(c.get(), ca_cert.get(), NID_subject_alt_name, san);
  AddExt(c.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(c.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  Check(X509_sign(c.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
  return {CertPEMOf(c.get()), KeyPEM(key.get())};
}

}  // namespace testpeer
