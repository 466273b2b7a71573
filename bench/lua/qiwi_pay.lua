-- QIWI pay into a random account; every request carries a transaction id of
-- its own (BENCH_TAG, the wrk thread and a counter), so each one is a new
-- payment: an order written and a credit sent to the core.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

local users = tonumber(os.getenv("BENCH_USERS") or "100000")
local path = os.getenv("BENCH_PATH") or "/customer_api/callbacks/osmp/qiwi"
local tag = os.getenv("BENCH_TAG") or tostring(os.time())
local count = 0

function init(args)
  seed()
end

-- A QIWI result other than 0 counts as an error, though its status is 200.
response = count_failures

function request()
  count = count + 1
  return wrk.format("GET", path .. "?command=pay&txn_id=" .. tag .. "-" .. thread_no .. "-" .. count ..
                    "&account=" .. math.random(1, users) .. "&sum=10.00")
end
