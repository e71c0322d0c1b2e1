#pragma once

// Certificates for loopback fakes: a throw-away CA and a server certificate for "localhost" and
// 127.0.0.1 signed by it. Clients under test are told to trust the CA file; nothing switches
// verification off.

#include <filesystem>
#include <string>

namespace kvtest {

struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path caCertFile;      // PEM of the CA: what a client is told to trust
  std::filesystem::path serverCertFile;  // PEM of the server certificate
  std::filesystem::path serverKeyFile;   // PEM of the server's private key (unencrypted)
  std::string caCertPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

// Made once per process, in a fresh temporary folder.
const TestPki& testPki();

// A second, unrelated CA and server certificate: a client that trusts only testPki() must refuse it.
const TestPki& untrustedPki();

}  // namespace kvtest
