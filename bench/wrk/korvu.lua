-- Posts protobuf bodies to one route with the headers of signed-in players.
-- players.lua (written by scripts/bench) sets `players` = { {uid, token}, ... }.
-- Usage: wrk -s bench/wrk/korvu.lua <url> -- <route> <players.lua>
--
-- Every player's request is formatted once, in init(): request() only hands out the next
-- one. scripts/bench drives nginx's ceiling with this same script, so both servers get the
-- same client and the ratio measures the servers rather than the client.
local requests = {}
local counter = 0

-- SpinReq{bet = 1}: field 1, 64-bit, the double 1.0 little-endian.
local bodies = {
  ["/korvu/slot/spin"] = "\x09\x00\x00\x00\x00\x00\x00\xf0\x3f",
  ["/korvu/slot/getInfo"] = "",
  ["/korvu/slot/heart"] = "",
}

function init(args)
  local route = args[1]
  local body = bodies[route] or ""
  local players = dofile(args[2])
  for i, p in ipairs(players) do
    requests[i] = wrk.format("POST", route, { ["uid"] = p[1], ["gt"] = "KORVU", ["token"] = p[2],
                                              ["Content-Type"] = "application/x-protobuf" }, body)
  end
  -- Each thread starts at its own place in the list so that threads spread over players.
  counter = math.random(1, #requests)
end

function request()
  counter = counter + 1
  return requests[(counter % #requests) + 1]
end
