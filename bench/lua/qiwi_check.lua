-- QIWI check of a random account of the generated data set.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

local users = tonumber(os.getenv("BENCH_USERS") or "100000")
local path = os.getenv("BENCH_PATH") or "/customer_api/callbacks/osmp/qiwi"
local count = 0

function init(args)
  seed()
end

-- A QIWI result other than 0 counts as an error, though its status is 200.
response = count_failures

function request()
  count = count + 1
  return wrk.format("GET", path .. "?command=check&txn_id=" .. thread_no .. "-" .. count ..
                    "&account=" .. math.random(1, users) .. "&sum=10.00")
end
