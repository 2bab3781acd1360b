#include "internal/identity/testing/testca.h"

#include <unistd.h>

#include "pkg/context/context.h"
#include "pkg/process/process.h"

namespace zeltra::identity::testing {

Result<std::string> OpenSSLOutput(const std::string& dir, std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = "openssl";
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.output = process::Command::Separate;
  Result<process::Outcome> out = process::Run(context::Context(), cmd);
  if (!out.ok()) return out.error();
  if (!out->Success()) return Error::New("openssl " + cmd.args[0] + " failed: " + out->err);
  return out->out;
}

Error OpenSSL(const std::string& dir, std::vector<std::string> args) {
  return OpenSSLOutput(dir, std::move(args)).error();
}

Error MakePair(const std::string& dir, const std::string& name, KeyAlg alg) {
  const std::string key = name + "-key.pem", cert = name + "-cert.pem";
  std::vector<std::string> gen = {"genpkey", "-out", key};
  switch (alg) {
    case KeyAlg::EC: gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}); break;
    case KeyAlg::RSA: gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}); break;
    case KeyAlg::Ed25519: gen.insert(gen.end(), {"-algorithm", "ED25519"}); break;
  }
  if (Error err = OpenSSL(dir, gen)) return err;
  const std::string subject = "/O=Zeltrane/CN=" + name + " CA";
  if (name == "root") {
    return OpenSSL(dir, {"req", "-x509", "-new", "-key", key, "-subj", subject, "-days", "30", "-set_serial",
                         "0x00c0ffee", "-out", cert});
  }
  const std::string csr = name + ".csr";
  if (Error err = OpenSSL(dir, {"req", "-new", "-key", key, "-subj", subject, "-out", csr})) return err;
  Error err = OpenSSL(dir, {"x509", "-req", "-in", csr, "-CA", "root-cert.pem", "-CAkey", "root-key.pem", "-days", "30",
                            "-set_serial", "0x2a", "-out", cert});
  ::unlink((dir + "/" + csr).c_str());
  return err;
}

Error MakeCADir(const std::string& dir, KeyAlg root_alg, KeyAlg signing_alg) {
  if (Error err = MakePair(dir, "root", root_alg)) return err;
  if (Error err = MakePair(dir, "signing", signing_alg)) return err;
  return {};
}

}  // namespace zeltra::identity::testing
