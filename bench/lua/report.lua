-- Shared by every scenario: numbers the wrk threads (for distinct random seeds
-- and transaction ids) and prints one line that bench/run.sh reads at the end
-- of the run. Latencies are in microseconds.

local next_thread = 1
local threads = {}

function setup(thread)
  thread:set("thread_no", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

-- Replies of status 200 that carry a failure, in this thread (see failed_reply).
bad = 0

-- A scenario whose replies are checked defines response() with this: a reply
-- of status 200 whose body holds "Internal error", or a QIWI result other than 0.
function failed_reply(status, body)
  if status ~= 200 or body == nil then return false end
  if string.find(body, "Internal error", 1, true) then return true end
  return string.find(body, "<result>", 1, true) ~= nil and string.find(body, "<result>0</result>", 1, true) == nil
end

function count_failures(status, headers, body)
  if failed_reply(status, body) then bad = bad + 1 end
end

-- A random stream of its own in each thread.
function seed()
  math.randomseed(os.time() * 1000 + (thread_no or 0) * 7919)
end

function done(summary, latency, requests)
  local e = summary.errors
  local failed = 0
  for _, t in ipairs(threads) do failed = failed + (tonumber(t:get("bad")) or 0) end
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d bad=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout, failed))
end
