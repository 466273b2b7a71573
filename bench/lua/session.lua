-- GET of a route behind the session check, with the cookie of one of the
-- sessions that bench/run.sh opened beforehand (one session id a line in the
-- file BENCH_SIDS), picked at random for each request.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

local path = os.getenv("BENCH_PATH")
local prepared = {}

function init(args)
  seed()
  for sid in io.lines(os.getenv("BENCH_SIDS")) do
    if sid ~= "" then
      prepared[#prepared + 1] = wrk.format("GET", path, { ["Cookie"] = "sid_customer=" .. sid })
    end
  end
end

function request()
  return prepared[math.random(1, #prepared)]
end
