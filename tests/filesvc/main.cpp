// fake-file-service: the tests' stand-in for the file service as a
// process of its own, for tests that run the programs of the suite.
//
//   fake-file-service --url nats://127.0.0.1:N --dir D --ready-file F [switches]
//
// Runs until SIGINT or SIGTERM; writes F once it is subscribed.
#include <iostream>

#include "pkg/command/command.h"
#include "pkg/context/context.h"
#include "pkg/fsutil/fsutil.h"
#include "pkg/natsconn/conn.h"
#include "tests/filesvc/service.h"

using namespace zeltra;

int main(int argc, char** argv) {
  std::string url, cluster = "default", dir, ready;
  // The flags below are bound to these fields by address and get their values while Execute
  // parses, so b is read only inside root.run.
  testfilesvc::Behaviour b;
  int64_t delay_ms = 0;
  command::Command root("fake-file-service", "A stand-in file service for tests");
  auto& f = root.Flags();
  f.StringVar(&url, "url", "", "", "NATS URL");
  f.StringVar(&cluster, "cluster", "", "default", "cluster name");
  f.StringVar(&dir, "dir", "", "", "directory the files are kept in");
  f.StringVar(&ready, "ready-file", "", "", "written once the service is subscribed");
  f.Int64Var(&b.total_delta, "total-delta", "", 0, "get: announce this many chunks more");
  f.Int64Var(&b.chunk_total_delta, "chunk-total-delta", "", 0, "get: chunks carry another total");
  f.BoolVar(&b.duplicate_chunks, "duplicate-chunks", "", false, "get: send every chunk twice");
  f.BoolVar(&b.reverse_order, "reverse-order", "", false, "get: send chunks last first");
  f.IntVar(&b.drop_last_chunk_gets, "drop-last-chunk-gets", "", 0, "get: the first N gets leave out their last chunk");
  f.BoolVar(&b.bad_chunk_hash, "bad-chunk-hash", "", false, "get: chunk 0 carries a wrong hash");
  f.BoolVar(&b.bad_file_hash, "bad-file-hash", "", false, "get: announce a wrong file hash");
  f.Int64Var(&delay_ms, "chunk-delay-ms", "", 0, "get: pause before each chunk");
  f.StringVar(&b.sending_marker, "sending-file", "", "", "get: written when chunks start going out");
  f.Int64Var(&b.ready_total_delta, "ready-total-delta", "", 0, "put: ask for this many chunks more");
  f.StringVar(&b.stored_hash, "stored-hash", "", "", "put: report this hash for the stored file");
  f.StringVar(&b.error_text, "error", "", "", "answer requests with this error");
  f.StringVar(&b.error_operation, "error-operation", "", "", "only this operation fails");
  root.run = [&](command::Command&, const command::Args&) -> Error {
    // Converted here and not beside the flag, because delay_ms is still 0 until the arguments are
    // parsed.
    b.chunk_delay = std::chrono::milliseconds(delay_ms);
    // Set up before the ready file is written, so a test that sends its signal as soon as it sees
    // the file still gets an orderly stop.
    context::SignalContext sig;
    auto conn = natsconn::Connect(url);
    if (!conn.ok()) return conn.error();
    // The service is given the raw connection pointer. conn is declared first and so destroyed
    // last, which keeps the connection alive for as long as svc exists.
    testfilesvc::Service svc(conn->get(), cluster, dir, b);
    ZELTRA_TRY(svc.Start());
    // Written only after Start has succeeded, since a waiting test takes the file as leave to send
    // requests. Without --ready-file the step is skipped.
    if (!ready.empty()) ZELTRA_TRY(fsutil::WriteFileAtomic(ready, "", 0644));
    sig.context().Wait();
    svc.Stop();
    return {};
  };
  // The command prints neither errors nor usage itself, so a failure appears once, with the
  // program's name, through the code below.
  root.silence_errors = root.silence_usage = true;
  root.set_args(std::vector<std::string>(argv + 1, argv + argc));
  if (Error err = root.Execute()) {
    std::cerr << "fake-file-service: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
