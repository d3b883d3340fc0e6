// Packs PNG images into an Apple icon container: "icns" + total length, then one
// entry per image (four-letter type, entry length including its 8-byte head, PNG data).
// Usage: node pack-icns.mjs OUT.icns TYPE=FILE.png [TYPE=FILE.png ...], e.g. ic07=128.png ic08=256.png
import { readFileSync, writeFileSync } from "node:fs";

const [out, ...pairs] = process.argv.slice(2);
if (!out || pairs.length === 0) {
  console.error("usage: node pack-icns.mjs OUT.icns TYPE=FILE.png ...");
  process.exit(2);
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function head(type, length) {
  const bytes = Buffer.alloc(8);
  bytes.write(type, 0, 4, "latin1");
  bytes.writeUInt32BE(length, 4);
  return bytes;
}

const entries = pairs.map((pair) => {
  const [type, file] = pair.split("=");
  if (!type || type.length !== 4 || !file) throw new Error(`bad entry "${pair}"`);
  const data = readFileSync(file);
  if (!data.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error(`${file} is not a PNG`);
  return Buffer.concat([head(type, data.length + 8), data]);
});

const body = Buffer.concat(entries);
writeFileSync(out, Buffer.concat([head("icns", body.length + 8), body]));
