-- wrk script: a stream of module publications, every request a new version
-- (a registry refuses a version twice), or the same bytes PUT to a WebDAV
-- location, for the peer.
--
--   wrk ... -s publish.lua <url> -- publish <data file> <run tag>
--   wrk ... -s publish.lua <url> -- put <data file> <run tag>
--
-- Each request's body is the multipart form a publisher sends: the manifest
-- and a stored (uncompressed) package holding manifest.yaml, main.star and
-- the data file. Every module gets at most 100 versions, as real ones do,
-- so the cost measured is that of one publication, not of a module growing
-- without end. The PUTs go to 1000 paths per wrk thread in turn.
local bit = require("bit")

local crcTable = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do
    if bit.band(c, 1) == 1 then
      c = bit.bxor(bit.rshift(c, 1), 0xEDB88320)
    else
      c = bit.rshift(c, 1)
    end
  end
  crcTable[i] = c
end

local function crc32(s)
  local c = 0xFFFFFFFF
  for i = 1, #s do
    c = bit.bxor(crcTable[bit.band(bit.bxor(c, s:byte(i)), 0xFF)], bit.rshift(c, 8))
  end
  return bit.bxor(c, 0xFFFFFFFF)
end

local function u16(n)
  return string.char(bit.band(n, 0xFF), bit.band(bit.rshift(n, 8), 0xFF))
end

local function u32(n)
  return string.char(bit.band(n, 0xFF), bit.band(bit.rshift(n, 8), 0xFF), bit.band(bit.rshift(n, 16), 0xFF),
    bit.band(bit.rshift(n, 24), 0xFF))
end

-- A zip archive of stored entries {name, data, crc}.
local function zip(entries)
  local out, dir, off = {}, {}, 0
  for _, e in ipairs(entries) do
    local fixed = u16(0) .. u16(0) .. u16(0) .. u16(0x21) .. u32(e.crc) .. u32(#e.data) .. u32(#e.data) ..
      u16(#e.name) .. u16(0)
    local head = u32(0x04034b50) .. u16(20) .. fixed .. e.name
    out[#out + 1] = head
    out[#out + 1] = e.data
    dir[#dir + 1] = u32(0x02014b50) .. u16(20) .. u16(20) .. fixed .. u16(0) .. u16(0) .. u16(0) .. u32(0) ..
      u32(off) .. e.name
    off = off + #head + #e.data
  end
  local d = table.concat(dir)
  return table.concat(out) .. d .. u32(0x06054b50) .. u16(0) .. u16(0) .. u16(#entries) .. u16(#entries) ..
    u32(#d) .. u32(off) .. u16(0)
end

local boundary = "zeltra-bench-7f3a"
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

local mode, tag, script, data
local n = 0

function init(args)
  mode, tag = args[1], args[3]
  local f = assert(io.open(args[2], "rb"))
  local bytes = f:read("*a")
  f:close()
  local main = "def main(ctx):\n    return {}\n"
  script = { name = "main.star", data = main, crc = crc32(main) }
  data = { name = "data.bin", data = bytes, crc = crc32(bytes) }
end

local function part(name, file, bytes)
  return "--" .. boundary .. '\r\nContent-Disposition: form-data; name="' .. name .. '"; filename="' .. file ..
    '"\r\nContent-Type: application/octet-stream\r\n\r\n' .. bytes .. "\r\n"
end

function request()
  local module = "acme/p" .. tag .. "t" .. id .. "m" .. math.floor(n / 100)
  local manifest = "name: " .. module .. "\nversion: 1.0." .. (n % 100) .. "\ntype: starlark\nentrypoint: main.star\n"
  local package = zip({ { name = "manifest.yaml", data = manifest, crc = crc32(manifest) }, script, data })
  local body = part("manifest", "manifest.yaml", manifest) .. part("module", "module.zip", package) .. "--" ..
    boundary .. "--\r\n"
  local headers = { ["Content-Type"] = "multipart/form-data; boundary=" .. boundary }
  local method, path = "POST", "/publish"
  if mode == "put" then
    method, path = "PUT", "/dav/" .. tag .. "/" .. id .. "/" .. (n % 1000) .. ".body"
  end
  n = n + 1
  return wrk.format(method, path, headers, body)
end
