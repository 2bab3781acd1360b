#include <future>
#include <thread>

#include "internal/backup/dest/dest.h"
#include "pkg/byteio/pipe.h"
#include "pkg/textfmt/textfmt.h"

namespace zeltra::backup::dest {
namespace {

// What the upload reads when the writer goes without Close.
const Error ErrAborted = Error::New("dest: artifact abandoned before it was complete");

// The write end handed out for an S3 artifact: bytes go through the pipe to
// the upload task; the task's result comes back once, through `result`.
class s3Writer final : public ArtifactWriter {
 public:
  s3Writer(std::unique_ptr<byteio::PipeWriter> pw, std::future<Error> result, std::thread task)
      : pw_(std::move(pw)), result_(std::move(result)), task_(std::move(task)) {}
  ~s3Writer() override { Abort(ErrAborted); }

  Error Write(std::string_view data) override { return pw_->Write(data); }

  Error Close() override {
    if (!task_.joinable()) return {};
    Error closed = pw_->Close();
    Error upload = Finish();
    if (upload) return Errorf("dest: s3 upload: %w", upload);
    if (closed) return Errorf("dest: close pipe: %w", closed);
    return {};
  }

  // The upload reads `cause` instead of the end of the stream, so it makes
  // no object (a multipart upload begun is aborted).
  void Abort(const Error& cause) override {
    if (!task_.joinable()) return;
    pw_->CloseWithError(cause ? cause : ErrAborted);
    (void)Finish();
  }

 private:
  Error Finish() {
    Error err = result_.get();
    task_.join();
    return err;
  }

  std::unique_ptr<byteio::PipeWriter> pw_;
  std::future<Error> result_;
  std::thread task_;
};

class s3Reader final : public ArtifactReader {
 public:
  explicit s3Reader(std::unique_ptr<s3client::ObjectReader> r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  void Close() override { r_->Close(); }

 private:
  std::unique_ptr<s3client::ObjectReader> r_;
};

}  // namespace

Result<std::unique_ptr<ArtifactWriter>> S3Destination::Open(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<s3client::Client> client, s3client::NewClient(Config));
  auto [pw, pr] = byteio::NewPipe();
  std::promise<Error> promise;
  std::future<Error> result = promise.get_future();
  std::thread task(
      [client, ctx, bucket = Bucket, key = Key, reader = std::move(pr), promise = std::move(promise)]() mutable {
        auto up = client->Upload(ctx, bucket, key, *reader);
        Error err = up.ok() ? Error() : up.error();
        // A writer waiting on the pipe, or writing later, gets the upload's
        // error instead of waiting for a reader that is gone.
        reader->CloseWithError(err);
        promise.set_value(err);
      });
  return std::unique_ptr<ArtifactWriter>(std::make_unique<s3Writer>(std::move(pw), std::move(result), std::move(task)));
}

Result<std::unique_ptr<ArtifactReader>> S3Source::Open(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<s3client::Client> client, s3client::NewClient(Config));
  auto r = client->GetObject(ctx, Bucket, Key);
  if (!r.ok()) return Errorf("dest: s3 GetObject %s/%s: %w", Bucket, Key, r.error());
  return std::unique_ptr<ArtifactReader>(std::make_unique<s3Reader>(std::move(*r)));
}

Result<std::vector<Entry>> S3Lister::List(const context::Context& ctx) {
  ZELTRA_ASSIGN_OR_RETURN(std::shared_ptr<s3client::Client> client, s3client::NewClient(Config));
  auto objects = client->ListAll(ctx, Bucket, Prefix);
  if (!objects.ok()) return Errorf("dest: s3 ListObjects %s: %w", Bucket, objects.error());
  std::vector<Entry> out;
  out.reserve(objects->size());
  for (const s3client::ObjectInfo& o : *objects) out.push_back({o.Key, o.Size, o.LastModified});
  return out;
}

}  // namespace zeltra::backup::dest
