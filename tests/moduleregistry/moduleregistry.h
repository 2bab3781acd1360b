// Test support: an in-process module registry on 127.0.0.1 that speaks the
// registry protocol (list, info, mod, zip and sig reads; multipart
// publish) over versions held in memory, for tests and benchmarks of the
// module commands. Like the registry server, its .info answers carry no
// hash, so clients download packages to hash them. Not a program of the
// suite.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zeltra::testing {

class ModuleRegistry {
 public:
  ModuleRegistry();
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Starts serving on a free loopback port; false when it could not.
  bool Start();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Publishes directly, as a successful upload would; `signature` may be
  // empty. The version key is the canonical text of the manifest's version.
  // False when the manifest does not parse or validate.
  bool Put(const std::string& manifest, const std::string& zip, const std::string& signature = "");
  // Replaces the stored package of a published version (a registry whose
  // storage was tampered with). False when there is no such version.
  bool Tamper(const std::string& name, const std::string& version, const std::string& zip);

  // Requests served so far whose path ends in ".zip".
  int ZipDownloads() const;
  // Every request line ("GET /acme/x/@v/list"), in order.
  std::vector<std::string> Requests() const;
  void ClearRequests();
  // The Authorization header of the last publish request.
  std::string LastPublishAuthorization() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeltra::testing
