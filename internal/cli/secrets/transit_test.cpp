/*
 * Checks the hex decoder on its own and then the transit commands by running them against a test
 * control plane. The fixture installs four handlers before each test. Encrypt fills a map that
 * Decrypt reads back, while Sign and Verify keep no state and agree only on how a signature text
 * is built. The tests compare what a command printed with what the server received, so an error in
 * either direction of the conversion shows up. Some expectations depend on how many calls came
 * earlier in the same test, so the order of the case tables matters.
 */
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "internal/cli/secrets/secrets_testing.h"
#include "tests/support/fifo.h"

namespace zeltra::cli::secrets {
namespace {

namespace v1 = zeltrane::core::v1;
using testcontrolplane::Reply;
using testing::SecretsTest;

// Covers both results of DecodeHex: decoded bytes, or an exact error text. Surrounding white space
// is dropped and upper and lower case digits may be mixed, but white space between digits is an
// invalid byte. Input with nothing left after trimming decodes to zero bytes and is no error.
TEST(TransitHex, Decode) {
  struct Case {
    std::string in;
    // Empty means that decoding must fail with the text in err. A present but empty string means
    // success with no bytes, which a plain string could not tell apart from failure.
    std::optional<std::string> want;
    std::string err;
  };
  const Case cases[] = {
      {"DEADbeef", std::string("\xde\xad\xbe\xef"), ""},
      {"deadBEEF", std::string("\xde\xad\xbe\xef"), ""},
      {" \n0a0B\t", std::string("\x0a\x0b"), ""},
      {"", std::string(), ""},
      {" \t ", std::string(), ""},
      {"00", std::string(1, '\0'), ""},
      {"ab  cd", std::nullopt, "invalid hex byte 0x20"},
      {"ab cd", std::nullopt, "invalid hex byte 0x20"},  // a bad digit is named before the length
      {"zz", std::nullopt, "invalid hex byte 0x7a"},
      {"abc", std::nullopt, "odd length"},
      {"\xc3\xa9", std::nullopt, "invalid hex byte 0xc3"},
  };
  for (const Case& c : cases) {
    auto got = DecodeHex(c.in);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result and needs it to
      // hold a value.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

// A transit engine in the test control plane: ciphertexts and signatures
// are texts it hands out and takes back unchanged.
class TransitTest : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    cp->Handle("SecretsService/Encrypt", [this](const testcontrolplane::Call& call) {
      auto req = call.Request<v1::EncryptRequest>();
      std::lock_guard lock(mu);
      // The map's size numbers the ciphertexts: the first is vault:v1:ct0, the next vault:v1:ct1.
      // Entries are never removed, so no number comes up twice, and encrypting the same plaintext
      // again still gives a new text.
      std::string ct = "vault:v1:ct" + std::to_string(store.size());
      store[ct] = req.plaintext();
      v1::EncryptResponse resp;
      resp.set_ciphertext(ct);
      resp.set_key_version("1");
      return Reply().Send(resp);
    });
    cp->Handle("SecretsService/Decrypt", [this](const testcontrolplane::Call& call) {
      auto req = call.Request<v1::DecryptRequest>();
      std::lock_guard lock(mu);
      auto it = store.find(req.ciphertext());
      // A text that Encrypt did not hand out in this test is refused, which gives
      // FailuresAreReported its server error.
      if (it == store.end()) return Reply::Error(apiv1::Code::kInvalidArgument, "unknown ciphertext");
      v1::DecryptResponse resp;
      resp.set_plaintext(it->second);
      return Reply().Send(resp);
    });
    cp->Handle("SecretsService/Sign", [](const testcontrolplane::Call& call) {
      v1::SignResponse resp;
      // The signature contains the message itself, so Verify can rebuild it from the request
      // without a lookup and needs no lock.
      resp.set_signature("vault:v1:sig(" + call.Request<v1::SignRequest>().message() + ")");
      return Reply().Send(resp);
    });
    cp->Handle("SecretsService/Verify", [](const testcontrolplane::Call& call) {
      auto req = call.Request<v1::VerifyRequest>();
      v1::VerifyResponse resp;
      // A mismatch is a normal reply with valid unset to true, not an RPC error, so the verify
      // command has to report it as a result.
      resp.set_valid(req.signature() == "vault:v1:sig(" + req.message() + ")");
      return Reply().Send(resp);
    });
  }
  // Guards store, which the Encrypt and Decrypt handlers share.
  std::mutex mu;
  // Ciphertext to plaintext. GoogleTest builds a new fixture for each test, so the numbering
  // starts again at ct0.
  std::map<std::string, std::string> store;
};

TEST_F(TransitTest, EncryptDecryptRoundTrips) {
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The five bytes are 00, ff, a space, h and i.
  std::string file = tmp.WriteFile("plain.bin", std::string("\x00\xff hi", 5));
  struct Case {
    std::vector<std::string> input;
    std::string bytes;  // what the server received
    std::string base64;
  };
  const Case cases[] = {
      {{"--plaintext", "hello"}, "hello", "aGVsbG8="},
      {{"--plaintext-hex", "68656C6c6f"}, "hello", "aGVsbG8="},
      {{"--plaintext-hex", " 41\n"}, "A", "QQ=="},
      {{"--plaintext-hex", " "}, "", ""},  // given, and zero bytes
      {{"--plaintext-file", file}, std::string("\x00\xff hi", 5), "AP8gaGk="},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transit", "encrypt", "k1", "--context", "tenant-a"};
    args.insert(args.end(), c.input.begin(), c.input.end());
    auto enc = Run(args);
    ASSERT_FALSE(enc.err) << enc.err.Message();
    // The newest request is the one this case just caused; earlier cases left theirs in the
    // record.
    auto req = cp->Requests<v1::EncryptRequest>("SecretsService/Encrypt").back();
    EXPECT_EQ(req.key_name(), "k1");
    EXPECT_EQ(req.plaintext(), c.bytes) << c.input[1];
    EXPECT_EQ(req.context(), "tenant-a");
    ASSERT_EQ(enc.out.back(), '\n');
    // The newline belongs to the output and not to the ciphertext. Left on, it would make the text
    // unknown to the Decrypt handler.
    std::string ciphertext = enc.out.substr(0, enc.out.size() - 1);

    // The printed text goes back unchanged.
    auto dec = Run({"transit", "decrypt", "k1", "--ciphertext", ciphertext});
    ASSERT_FALSE(dec.err) << dec.err.Message();
    // Without --as-string the plaintext is printed in base64, so bytes such as 00 and ff survive
    // as text.
    EXPECT_EQ(dec.out, c.base64 + "\n");
    EXPECT_EQ(cp->Requests<v1::DecryptRequest>("SecretsService/Decrypt").back().ciphertext(), ciphertext);
    auto raw = Run({"transit", "decrypt", "k1", "--ciphertext", ciphertext, "--as-string"});
    EXPECT_EQ(raw.out, c.bytes + "\n");
    auto json = Run({"transit", "decrypt", "k1", "--ciphertext", ciphertext, "--as-string", "-o", "json"});
    // JSON output keeps the base64 form even with --as-string. An empty plaintext is a default
    // value that the JSON leaves out, hence the bare braces.
    EXPECT_EQ(json.out, c.base64.empty() ? "{}\n" : "{\n  \"plaintext\": \"" + c.base64 + "\"\n}\n");
  }
  auto json = Run({"transit", "encrypt", "k1", "--plaintext", "x", "-o", "json"});
  // The five cases above stored ct0 to ct4, so this run gets vault:v1:ct5, which the JSON shows in
  // base64. Adding or removing a case changes the expected text.
  EXPECT_EQ(json.out, "{\n  \"ciphertext\": \"dmF1bHQ6djE6Y3Q1\",\n  \"keyVersion\": \"1\"\n}\n");
}

TEST_F(TransitTest, SignAndVerify) {
  auto sig = Run({"transit", "sign", "k2", "--message", "m1"});
  ASSERT_FALSE(sig.err) << sig.err.Message();
  EXPECT_EQ(sig.out, "vault:v1:sig(m1)\n");
  auto sreq = cp->Requests<v1::SignRequest>("SecretsService/Sign").back();
  // Without --algorithm the field is sent empty, so the command picks no default of its own.
  EXPECT_EQ(sreq.algorithm(), "");
  EXPECT_EQ(sreq.key_name(), "k2");

  std::string file = tmp.WriteFile("msg", "m1");
  // Through a pipe too, as `--message-file <(...)` or /dev/stdin gives it.
  const std::string fifo = tmp.Join("msg.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // The default initialiser lets the cases without a pipe leave this field out.
    std::string piped{};  // written into the FIFO meanwhile
  };
  const Case cases[] = {
      {{"--message", "m1", "--signature", "vault:v1:sig(m1)"}, "valid: true\n"},
      {{"--message-file", file, "--signature", "vault:v1:sig(m1)", "--algorithm", "ed25519"}, "valid: true\n"},
      {{"--message-file", fifo, "--signature", "vault:v1:sig(m1)"}, "valid: true\n", "m1"},
      {{"--message", "m2", "--signature", "vault:v1:sig(m1)"}, "valid: false\n"},  // a mismatch is no failure
      {{"--message", "m2", "--signature", "vault:v1:sig(m1)", "-o", "json"}, "{}\n"},
      {{"--message", "m1", "--signature", "vault:v1:sig(m1)", "-o", "json"}, "{\n  \"valid\": true\n}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transit", "verify", "k2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::optional<testsupport::FifoWriter> writer;
    // Opening a FIFO for reading normally waits for a writer, so the writer must exist before the
    // command runs. Cases with a plain message or file create none.
    if (!c.piped.empty()) writer.emplace(fifo, c.piped);
    auto r = Run(args);
    writer.reset();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.out, c.out);
  }
  // Each case makes one Verify call, so index 1 is the second case, the one with a regular file
  // and --algorithm. Its message shows that the file's content was sent and not its path. A case
  // inserted before it would shift the index.
  auto vreq = cp->Requests<v1::VerifyRequest>("SecretsService/Verify")[1];
  EXPECT_EQ(vreq.signature(), "vault:v1:sig(m1)");
  EXPECT_EQ(vreq.message(), "m1");
  EXPECT_EQ(vreq.algorithm(), "ed25519");
}

TEST_F(TransitTest, RefusedBeforeAnyCall) {
  // A device or a directory named as a message or plaintext file is
  // refused at once, unopened.
  const std::string one_of = "exactly one of --plaintext / --plaintext-hex / --plaintext-file is required";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty --plaintext counts as not given, unlike the blank --plaintext-hex that the round trip
  // accepts as zero bytes. Hex errors carry the flag's name in front of the decoder's own text.
  const Case cases[] = {
      {{"encrypt", "k"}, one_of},
      {{"encrypt", "k", "--plaintext", "a", "--plaintext-hex", "61"}, one_of},
      {{"encrypt", "k", "--plaintext", ""}, one_of},
      {{"encrypt", "k", "--plaintext-hex", "6"}, "--plaintext-hex: odd length"},
      {{"encrypt", "k", "--plaintext-hex", "61 62"}, "--plaintext-hex: invalid hex byte 0x20"},
      {{"encrypt", "k", "--plaintext-file", "/nonexistent/p"}, "open /nonexistent/p: no such file or directory"},
      {{"sign", "k"}, "--message or --message-file is required"},
      {{"sign", "k", "--message", "a", "--message-file", "f"}, "only one of --message / --message-file may be set"},
      {{"verify", "k", "--signature", "s"}, "--message or --message-file is required"},
      {{"sign", "k", "--message-file", "/dev/zero"}, "open /dev/zero: not a regular file or pipe"},
      {{"verify", "k", "--message-file", tmp.path(), "--signature", "s"},
       "open " + tmp.path() + ": not a regular file or pipe"},
      {{"encrypt", "k", "--plaintext-file", "/dev/urandom"}, "open /dev/urandom: not a regular file or pipe"},
      {{"encrypt", "k", "--plaintext", "a", "-o", "yaml"},
       "secrets: invalid --output \"yaml\" (want \"table\" or \"json\")"},
      {{"encrypt"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"transit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    // The third argument is added to the failure text only where there is one; the shortest case
    // has just the subcommand.
    EXPECT_EQ(r.err.Message(), c.err) << c.args[0] << " " << (c.args.size() > 2 ? c.args[2] : "");
    EXPECT_EQ(r.out, "");
  }
  // For a missing required flag only the quoted flag name is looked for, not the whole message.
  EXPECT_NE(Run({"transit", "decrypt", "k"}).err.Message().find("\"ciphertext\""), std::string::npos);
  EXPECT_NE(Run({"transit", "verify", "k", "--message", "m"}).err.Message().find("\"signature\""), std::string::npos);
  // Checked once at the end, so it covers the whole table and the two runs above: none of them
  // reached the server.
  EXPECT_TRUE(cp->Calls().empty());
}

TEST_F(TransitTest, FailuresAreReported) {
  // Nothing has been encrypted in this test, so the store is empty and the handler refuses the
  // text.
  auto bad = Run({"transit", "decrypt", "k", "--ciphertext", "vault:v1:nope"});
  EXPECT_EQ(bad.err.Message(), "transit decrypt: rpc error: code = InvalidArgument desc = unknown ciphertext");
  EXPECT_EQ(bad.out, "");

  // The ciphertext's only copy goes to the output: a failed write fails
  // the run.
  auto cmd = NewCommand();
  std::ostringstream full, err;
  // Set before the run, so every write to the stream fails while the Encrypt call itself still
  // succeeds.
  full.setstate(std::ios::badbit);
  cmd->silence_errors = cmd->silence_usage = true;
  cmd->set_out(&full);
  cmd->set_err(&err);
  cmd->set_args({"transit", "encrypt", "k", "--plaintext", "x", "--server", cp->address()});
  EXPECT_EQ(cmd->Execute().Message(), "write: output stream failed");
}

}  // namespace
}  // namespace zeltra::cli::secrets
