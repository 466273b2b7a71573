-- POST /customer_api/login with the password of a random customer of the
-- generated data set (userN / pwN) in each request.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

local users = tonumber(os.getenv("BENCH_USERS") or "100000")
local path = os.getenv("BENCH_PATH") or "/customer_api/login"
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  seed()
end

function request()
  local n = math.random(1, users)
  return wrk.format("POST", path, headers, '{"login":"user' .. n .. '","password":"pw' .. n .. '"}')
end
