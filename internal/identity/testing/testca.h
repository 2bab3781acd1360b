// CA storage directories for tests, made with the `openssl` command so that
// what the tests read was written by another implementation.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zeltra::identity::testing {

enum class KeyAlg { EC, RSA, Ed25519 };

// Runs `openssl` with `args` in `dir`; a failure carries its output.
Error OpenSSL(const std::string& dir, std::vector<std::string> args);
// The same, returning what it printed.
Result<std::string> OpenSSLOutput(const std::string& dir, std::vector<std::string> args);

// Writes <name>-key.pem (a PKCS #8 "PRIVATE KEY" block) and
// <name>-cert.pem into `dir`. The root certificate is self-signed with the
// subject "/O=Zeltrane/CN=<name> CA" and serial 0x00c0ffee; any other name
// is signed by root-key.pem, which must exist, with serial 0x2a. Valid for
// 30 days from now.
Error MakePair(const std::string& dir, const std::string& name, KeyAlg alg);

// root and signing pairs in `dir`.
Error MakeCADir(const std::string& dir, KeyAlg root_alg = KeyAlg::EC, KeyAlg signing_alg = KeyAlg::EC);

}  // namespace zeltra::identity::testing
