-- Shared by every scenario: numbers the wrk threads (for distinct random seeds
-- and transaction ids) and prints one line that bench/run.sh reads at the end
-- of the run. Latencies are in microseconds.

local next_thread = 1

function setup(thread)
  thread:set("thread_no", next_thread)
  next_thread = next_thread + 1
end

-- A random stream of its own in each thread.
function seed()
  math.randomseed(os.time() * 1000 + (thread_no or 0) * 7919)
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration, latency:percentile(50), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
