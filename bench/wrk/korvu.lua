-- Posts protobuf bodies to one route with the headers of signed-in players.
-- players.lua (written by scripts/bench) sets `players` = { {uid, token}, ... }.
-- Usage: wrk -s bench/wrk/korvu.lua <url> -- <route> <players.lua>
local route, body
local players
local counter = 0

-- SpinReq{bet = 1}: field 1, 64-bit, the double 1.0 little-endian.
local bodies = {
  ["/korvu/slot/spin"] = "\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",
  ["/korvu/slot/getInfo"] = "",
  ["/korvu/slot/heart"] = "",
}

function init(args)
  route = args[1]
  body = bodies[route] or ""
  players = dofile(args[2])
  -- Each thread starts at its own place in the list so that threads spread over players.
  counter = math.random(1, #players)
end

function request()
  counter = counter + 1
  local p = players[(counter % #players) + 1]
  return wrk.format("POST", route, { ["uid"] = p[1], ["gt"] = "KORVU", ["token"] = p[2],
                                     ["Content-Type"] = "application/x-protobuf" }, body)
end
