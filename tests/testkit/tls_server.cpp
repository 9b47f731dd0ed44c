/*
 * Builds a self-signed certificate in memory, writes it out as the PEM file clients trust, and
 * serves HTTPS with it from a background thread. The constructor prepares key, certificate and
 * server; start() then picks a free port, which url() needs.
 */
#include "testkit/tls_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

namespace halvo::test {

TlsTestServer::TlsTestServer() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  auto* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    auto* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers every field and extension, so signing comes last.
  X509_sign(cert, key, EVP_sha256());

  if (!dir_.empty()) {
    caFile_ = dir_ + "/ca.pem";
    if (FILE* f = std::fopen(caFile_.c_str(), "w")) {
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
  }
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  // The server's SSL context holds its own references, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
}

TlsTestServer::~TlsTestServer() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool TlsTestServer::start() {
  if (!server_->is_valid() || caFile_.empty()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to about two seconds for the listen loop, since a stop before it runs could be lost.
  for (int i = 0; i < 2000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server_->is_running();
}

std::string TlsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace halvo::test
