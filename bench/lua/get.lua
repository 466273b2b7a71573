-- A plain GET of the URL given to wrk (is_logged, and nginx's fixed 200).
dofile(os.getenv("BENCH_LUA") .. "/report.lua")
