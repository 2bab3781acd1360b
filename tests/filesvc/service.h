// A stand-in for the file service, for tests and benchmarks only: it
// answers file requests of one cluster over any natsconn::Conn (a real
// NATS connection or the in-process broker), keeps its files in a
// directory, and misbehaves on request so the client's defences can be
// seen at work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/files/messages.h"
#include "pkg/errors/errors.h"
#include "pkg/natsconn/conn.h"

namespace zeltra::testfilesvc {

struct Behaviour {
  // --- get ---
  // Response and chunks announce the real chunk count plus this.
  int64_t total_delta = 0;
  // The chunks alone carry the announced total plus this.
  int64_t chunk_total_delta = 0;
  // Every chunk goes out twice; the second copy's data is different.
  bool duplicate_chunks = false;
  // The chunks go out last first.
  bool reverse_order = false;
  // The first this-many gets leave out their last chunk.
  int drop_last_chunk_gets = 0;
  // Chunk 0 carries a hash that is not its data's.
  bool bad_chunk_hash = false;
  // The metadata announces a hash that is not the file's.
  bool bad_file_hash = false;
  // The chunks name this file instead of the one asked for.
  std::string chunk_file_id;
  // A pause before each chunk.
  std::chrono::milliseconds chunk_delay{0};
  // Written (empty) when a get starts sending its chunks.
  std::string sending_marker;
  // Called (in-process use only) before chunk `index` goes out, on the
  // thread that sends it: lets a test hold a transfer at a point of its
  // choosing instead of guessing when that point has passed.
  std::function<void(int64_t index)> before_chunk;
  // --- put ---
  // "ready" asks for the real chunk count plus this.
  int64_t ready_total_delta = 0;
  // The first answer's status word.
  std::string ready_status = "ready";
  // The final answer reports this hash instead of the stored file's.
  std::string stored_hash;
  // --- every operation ---
  // Requests (of `error_operation`, or all when empty) fail with this text.
  std::string error_text;
  std::string error_operation;
  // Answers come without metadata.
  bool omit_metadata = false;
};

class Service {
 public:
  // Serves cluster `cluster` on `conn` (which must outlive the service),
  // keeping files below `dir`.
  Service(natsconn::Conn* conn, std::string cluster, std::string dir, Behaviour behaviour = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Subscribes the request subjects and waits until the server has them.
  Error Start();
  // Stops answering and waits for transfers in progress.
  void Stop();

  struct Seen {
    std::string subject;
    natsconn::Headers headers;
    files::FileRequest request;
  };
  // Every request received so far.
  std::vector<Seen> Requests() const;
  // Puts whose chunks were all received (stored or refused).
  int CompletedPuts() const { return completed_puts_; }

 private:
  struct Put;
  void onRequest(const natsconn::Message& m);
  void serveGet(std::string id, files::FileRequest req, int attempt);
  void startPut(const std::string& id, const files::FileRequest& req);
  void onPutChunk(const std::shared_ptr<Put>& put, const natsconn::Message& m);
  void reply(const std::string& id, const std::string& json);
  std::string objectPath(const std::string& path) const;
  Result<files::FileMetadata> load(const std::string& path) const;
  Result<std::vector<files::FileMetadata>> listAll() const;

  natsconn::Conn* conn_;
  std::string cluster_;
  std::string dir_;
  Behaviour b_;
  std::unique_ptr<files::Subjects> subjects_;
  std::unique_ptr<natsconn::Subscription> requests_;

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<Put>> puts_;
  std::mutex store_mu_;
  int gets_ = 0;
  std::atomic<int> completed_puts_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace zeltra::testfilesvc
