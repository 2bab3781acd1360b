// A second, independent implementation for the age layer's tests: the
// npm packages pinned in package-lock.json answer on standard output.
//
//   node peer.mjs keygen x25519|hybrid        identity line, then recipient line
//   node peer.mjs recipient IDENTITY           the identity's recipient
//   node peer.mjs encrypt RECIPIENT...         stdin -> stdout (binary age file)
//   node peer.mjs decrypt IDENTITY...          stdin -> stdout
//   node peer.mjs mlkem COUNT                  deterministic ML-KEM-768 vectors
//   node peer.mjs vectors DIR                  writes the published age test vectors into DIR
import * as fs from "node:fs";
import * as path from "node:path";

const [cmd, ...args] = process.argv.slice(2);
const hex = (b) => Buffer.from(b).toString("hex");
const readStdin = () => new Uint8Array(fs.readFileSync(0));

async function main() {
  switch (cmd) {
    case "keygen": {
      const age = await import("age-encryption");
      const id = args[0] === "hybrid" ? await age.generateHybridIdentity() : await age.generateX25519Identity();
      console.log(id);
      console.log(await age.identityToRecipient(id));
      return;
    }
    case "recipient": {
      const age = await import("age-encryption");
      console.log(await age.identityToRecipient(args[0]));
      return;
    }
    case "encrypt": {
      const age = await import("age-encryption");
      const e = new age.Encrypter();
      for (const r of args) e.addRecipient(r);
      process.stdout.write(await e.encrypt(readStdin()));
      return;
    }
    case "decrypt": {
      const age = await import("age-encryption");
      const d = new age.Decrypter();
      for (const i of args) d.addIdentity(i);
      process.stdout.write(await d.decrypt(readStdin()));
      return;
    }
    case "mlkem": {
      // Seeds and messages come from SHAKE256 over a fixed label and the
      // vector's number, so the other side can derive the same inputs.
      const { ml_kem768 } = await import("@noble/post-quantum/ml-kem.js");
      const { shake256 } = await import("@noble/hashes/sha3.js");
      const te = new TextEncoder();
      for (let i = 0; i < Number(args[0]); i++) {
        const seed = shake256(te.encode(`mlkem768 kat seed ${i}`), { dkLen: 64 });
        const msg = shake256(te.encode(`mlkem768 kat message ${i}`), { dkLen: 32 });
        const { publicKey, secretKey } = ml_kem768.keygen(seed);
        const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, msg);
        const bad = Uint8Array.from(cipherText);
        bad[i % bad.length] ^= 1;
        const rejected = ml_kem768.decapsulate(bad, secretKey);
        console.log([i, hex(publicKey), hex(secretKey), hex(cipherText), hex(sharedSecret), hex(rejected)].join(" "));
      }
      return;
    }
    case "vectors": {
      const mod = await import("cctv-age");
      const vectors = mod.default || mod;
      fs.mkdirSync(args[0], { recursive: true });
      for (const [name, data] of Object.entries(vectors)) fs.writeFileSync(path.join(args[0], name), data);
      return;
    }
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

main().catch((e) => {
  console.error(`peer: ${e.message}`);
  process.exit(1);
});
