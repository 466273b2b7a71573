#!/usr/bin/env python3
# Load, database stall and report for bench/stall/run.sh (see there).
#
#   load.py run --port P --db-pid PID --out FILE [--stall S] [--warm S] [--after S] ...
#   load.py report --out FILE
#   load.py money --credits FILE --orders FILE --holds FILE --log FILE
#
# "run" drives the QIWI routes of the server on 127.0.0.1:P with three loads
# at once and stops the database (SIGSTOP to PID) for --stall seconds after
# --warm seconds, then lets it go on (SIGCONT, also on any failure):
#   steady  --steady keep-alive connections, each a check at a time, at most
#           one every --steady-interval seconds (a closed loop, as wrk's);
#   open    one check every --open-interval seconds on a new connection of
#           its own, whatever the others wait for (arrivals keep coming
#           during the stall: these show the order in which the queue drains);
#   pay     --payers agents paying new transactions (each of its own amount,
#           1000 + its number, so that credits can be matched with orders),
#           repeating those not answered OK, as agents do, until every one
#           was answered OK or --settle seconds have passed after the load.
# Every request is written to FILE (CSV: kind, id, sent, answered, class,
# detail; times in seconds from the start, answered empty when none came),
# and the stall's times to FILE.meta (JSON).
# "report" prints the figures of such a run; "money" matches the orders of
# its transactions with the credits the core got (bench/stall/core.py).
import argparse
import asyncio
import bisect
import csv
import json
import os
import random
import re
import resource
import signal
import sys
import time

RESULT = re.compile(rb"<result>([^<]*)</result>")
COMMENT = re.compile(rb"<comment>([^<]*)</comment>")
PATH = "/customer_api/callbacks/osmp/qiwi"


class Run:
    def __init__(self, a):
        self.a = a
        self.t0 = time.monotonic()
        self.rows = []
        self.stop_load = False
        self.next_txn = 0
        self.retry = []
        self.paid_ok = set()
        self.txns = set()

    def now(self):
        return time.monotonic() - self.t0

    def record(self, kind, rid, sent, answered, cls, detail=""):
        self.rows.append((kind, rid, "%.6f" % sent, "" if answered is None else "%.6f" % answered, cls, detail))


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = None
    close = False
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        k = k.strip().lower()
        if k == b"content-length":
            length = int(v.strip())
        elif k == b"connection" and v.strip().lower() == b"close":
            close = True
    if length is None:
        body = await reader.read()
        close = True
    else:
        body = await reader.readexactly(length)
    return status, body, close


def classify(status, body):
    if status != 200:
        return "http%d" % status, ""
    m = RESULT.search(body)
    c = COMMENT.search(body)
    res = m.group(1).decode() if m else "?"
    com = c.group(1).decode("utf-8", "replace") if c else ""
    if res == "0":
        return "ok", ""
    if com == "Internal error":
        return "internal", res
    return "other", res + ":" + com


async def exchange(run, conn, target, close_after=False):
    """One request on conn (a [reader, writer] list, opened when empty).
    Returns (sent, answered, class, detail); conn is emptied on an error."""
    a = run.a
    sent = run.now()
    try:
        if not conn:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.port), 10)
            conn[:] = [r, w]
        r, w = conn
        w.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" %
                 (target, "Connection: close\r\n" if close_after else "")).encode())
        status, body, close = await asyncio.wait_for(read_reply(r), a.request_timeout)
        answered = run.now()
        cls, detail = classify(status, body)
        if close or close_after:
            w.close()
            conn.clear()
        return sent, answered, cls, detail
    except asyncio.TimeoutError:
        cls, detail = "timeout", ""
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError) as e:
        cls, detail = "conn_error", type(e).__name__
    if conn:
        conn[1].close()
        conn.clear()
    return sent, run.now(), cls, detail


def check_target(rid):
    return "%s?command=check&txn_id=%s&account=%d&sum=10.00" % (PATH, rid, random.randint(1, 100000))


async def steady(run, i):
    conn = []
    n = 0
    due = run.now()
    while not run.stop_load:
        n += 1
        rid = "s%d-%d" % (i, n)
        sent, answered, cls, detail = await exchange(run, conn, check_target(rid))
        run.record("steady", rid, sent, answered if cls not in ("timeout",) else None, cls, detail)
        if cls == "conn_error":
            await asyncio.sleep(0.1)
        due = max(due + run.a.steady_interval, run.now())
        await asyncio.sleep(max(0, due - run.now()))


async def one_open(run, n):
    rid = "o%d" % n
    sent, answered, cls, detail = await exchange(run, [], check_target(rid), close_after=True)
    run.record("open", rid, sent, answered if cls != "timeout" else None, cls, detail)


async def opener(run, tasks):
    n = 0
    due = run.now()
    while not run.stop_load:
        n += 1
        tasks.append(asyncio.ensure_future(one_open(run, n)))
        due += run.a.open_interval
        await asyncio.sleep(max(0, due - run.now()))


async def payer(run, i, settle_until):
    conn = []
    while True:
        if run.stop_load and (not run.retry or run.now() > settle_until[0]):
            break
        if run.retry:
            txn = run.retry.pop(0)
        elif not run.stop_load:
            txn = run.next_txn
            run.next_txn += 1
            run.txns.add(txn)
        else:
            await asyncio.sleep(0.05)
            continue
        amount = 1000 + txn
        target = "%s?command=pay&txn_id=stall-%d&account=%d&sum=%d.00" % (PATH, txn, 1 + txn % 100000, amount)
        sent, answered, cls, detail = await exchange(run, conn, target)
        run.record("pay", "stall-%d" % txn, sent, answered if cls != "timeout" else None, cls, detail)
        if cls == "ok":
            run.paid_ok.add(txn)
        else:
            run.retry.append(txn)
            await asyncio.sleep(0.2)
        await asyncio.sleep(run.a.pay_interval)


async def stall(run, meta):
    a = run.a
    await asyncio.sleep(max(0, a.warm - run.now()))
    meta["stop"] = run.now()
    os.kill(a.db_pid, signal.SIGSTOP)
    try:
        await asyncio.sleep(a.stall)
    finally:
        os.kill(a.db_pid, signal.SIGCONT)
        meta["cont"] = run.now()


async def main_run(a):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    run = Run(a)
    meta = {"warm": a.warm, "stall": a.stall, "timeout": a.timeout}
    open_tasks = []
    settle_until = [0]
    workers = [asyncio.ensure_future(steady(run, i)) for i in range(a.steady)]
    workers += [asyncio.ensure_future(payer(run, i, settle_until)) for i in range(a.payers)]
    workers.append(asyncio.ensure_future(opener(run, open_tasks)))
    try:
        await stall(run, meta)
        await asyncio.sleep(a.after)
    finally:
        try:
            os.kill(a.db_pid, signal.SIGCONT)
        except OSError:
            pass
        meta["load_end"] = run.now()
        run.stop_load = True
        settle_until[0] = run.now() + a.settle
    await asyncio.gather(*workers, *open_tasks, return_exceptions=True)
    meta["end"] = run.now()
    meta["pays"] = len(run.txns)
    meta["pays_ok"] = len(run.paid_ok)
    meta["pays_never_ok"] = sorted(run.txns - run.paid_ok)
    with open(a.out, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["kind", "id", "sent", "answered", "class", "detail"])
        w.writerows(run.rows)
    with open(a.out + ".meta", "w") as f:
        json.dump(meta, f)
    print("load: %d requests written to %s" % (len(run.rows), a.out), file=sys.stderr)


def inversions(seq):
    """Pairs i < j with seq[i] > seq[j] (merge sort)."""
    def sort(s):
        if len(s) <= 1:
            return s, 0
        m = len(s) // 2
        left, x = sort(s[:m])
        right, y = sort(s[m:])
        out, inv, i, j = [], x + y, 0, 0
        while i < len(left) and j < len(right):
            if left[i] <= right[j]:
                out.append(left[i]); i += 1
            else:
                out.append(right[j]); j += 1; inv += len(left) - i
        out += left[i:] + right[j:]
        return out, inv
    return sort(list(seq))[1]


def spearman(xs, ys):
    def ranks(v):
        order = sorted(range(len(v)), key=lambda k: v[k])
        r = [0] * len(v)
        for pos, k in enumerate(order):
            r[k] = pos
        return r
    rx, ry = ranks(xs), ranks(ys)
    n = len(xs)
    if n < 2:
        return float("nan")
    mx = sum(rx) / n
    my = sum(ry) / n
    cov = sum((a - mx) * (b - my) for a, b in zip(rx, ry))
    vx = sum((a - mx) ** 2 for a in rx)
    vy = sum((b - my) ** 2 for b in ry)
    return cov / (vx * vy) ** 0.5 if vx and vy else float("nan")


def pct(v, p):
    if not v:
        return float("nan")
    v = sorted(v)
    return v[min(len(v) - 1, int(p / 100.0 * len(v)))]


def main_report(a):
    meta = json.load(open(a.out + ".meta"))
    rows = []
    with open(a.out) as f:
        for r in csv.DictReader(f):
            r["sent"] = float(r["sent"])
            r["answered"] = float(r["answered"]) if r["answered"] else None
            rows.append(r)
    stop, cont = meta["stop"], meta["cont"]
    limit = meta["timeout"] + 5
    p = print
    p("stall: database stopped at %.2f s for %.2f s (SIGCONT at %.2f s); load to %.2f s; %d requests"
      % (stop, cont - stop, cont, meta["load_end"], len(rows)))
    by = {}
    for r in rows:
        by.setdefault((r["kind"], r["class"]), 0)
        by[(r["kind"], r["class"])] += 1
    p("answers by kind and class: " + ", ".join("%s/%s %d" % (k[0], k[1], v) for k, v in sorted(by.items())))

    # In flight at the stop or arriving during it.
    hit = [r for r in rows if r["sent"] < cont and (r["answered"] is None or r["answered"] >= stop)]
    waits = [(r["answered"] if r["answered"] is not None else meta["end"]) - r["sent"] for r in hit]
    unanswered = [r for r in hit if r["answered"] is None or r["class"] in ("timeout", "conn_error")]
    over = [w for w in waits if w > limit]
    p("in flight at the stop or sent during it: %d; max (answer - sent) %.2f s, p99 %.2f s, p50 %.2f s;"
      " over %d s: %d; without an answer (timeout / connection error): %d"
      % (len(hit), max(waits) if waits else float("nan"), pct(waits, 99), pct(waits, 50), limit, len(over),
         len(unanswered)))
    cls = {}
    for r in hit:
        cls[r["class"]] = cls.get(r["class"], 0) + 1
    p("  their classes: " + ", ".join("%s %d" % kv for kv in sorted(cls.items())))
    during = [r for r in hit if r["answered"] is not None and r["answered"] < cont]
    if during:
        dw = [r["answered"] - r["sent"] for r in during]
        p("  answered during the stall: %d (classes %s), answer - sent min %.2f max %.2f s"
          % (len(during), sorted({r["class"] for r in during}), min(dw), max(dw)))

    # Queued at SIGCONT: sent before it, answered after it.
    q = sorted([r for r in hit if r["answered"] is not None and r["answered"] >= cont
                and r["class"] not in ("timeout", "conn_error")], key=lambda r: r["sent"])
    if q:
        ans = [r["answered"] for r in q]
        inv = inversions(ans)
        pairs = len(q) * (len(q) - 1) // 2
        qc = {}
        for r in q:
            qc[r["class"]] = qc.get(r["class"], 0) + 1
        p("queued at SIGCONT (sent before, answered after): %d (%s); sent %.2f..%.2f s;"
          " answered %.3f..%.3f s after SIGCONT"
          % (len(q), ", ".join("%s %d" % kv for kv in sorted(qc.items())), q[0]["sent"], q[-1]["sent"],
             min(ans) - cont, max(ans) - cont))
        p("  arrival order vs answer order: Spearman %.3f; inverted pairs %d of %d (%.2f%%)"
          % (spearman([r["sent"] for r in q], ans), inv, pairs, 100.0 * inv / pairs if pairs else 0))
        # Inversions by more than a little: sent earlier, answered later by over X ms.
        for x in (0.01, 0.05, 0.5):
            late = sum(1 for i in range(len(q)) for j in range(i + 1, len(q)) if ans[i] - ans[j] > x)
            p("  pairs answered out of arrival order by more than %d ms: %d of %d" % (x * 1000, late, pairs))
        # For each queued one: how many sent after SIGCONT were answered before it.
        new = sorted(r["answered"] for r in rows if r["sent"] >= cont and r["answered"] is not None)
        overtakes = [bisect.bisect_left(new, r["answered"]) for r in q]
        p("  requests sent after SIGCONT answered before a queued one: max %d, mean %.1f"
          % (max(overtakes), sum(overtakes) / len(overtakes)))
        lat_q = [r["answered"] - cont for r in q]
        p("  queued ones answered within (after SIGCONT): p50 %.3f s, p99 %.3f s, max %.3f s"
          % (pct(lat_q, 50), pct(lat_q, 99), max(lat_q)))
    # After SIGCONT: requests sent then, by 1 s (first 5 s by 0.25 s).
    after = [r for r in rows if r["sent"] >= cont]
    p("sent after SIGCONT, by time of sending (s after SIGCONT): count, classes, p50/p99/max answer - sent (ms)")
    edges = [0, 0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4, 5, 7.5, 10, 15, 20, 30, 60]
    for lo, hi in zip(edges, edges[1:]):
        b = [r for r in after if lo <= r["sent"] - cont < hi]
        if not b:
            continue
        lat = [(r["answered"] - r["sent"]) * 1000 for r in b if r["answered"] is not None]
        c = {}
        for r in b:
            c[r["class"]] = c.get(r["class"], 0) + 1
        p("  [%5.2f, %5.2f) %6d  %-28s %8.1f %8.1f %8.1f"
          % (lo, hi, len(b), ",".join("%s:%d" % kv for kv in sorted(c.items())), pct(lat, 50), pct(lat, 99),
             max(lat) if lat else float("nan")))
    # Normal again: from when on every request sent was answered OK within 1 s
    # (and within 100 ms, which load on the machine may delay now and then).
    for bound in (1.0, 0.1):
        bad = [r for r in after if r["class"] != "ok" or r["answered"] is None or r["answered"] - r["sent"] > bound]
        last_bad = max((r["sent"] for r in bad), default=cont)
        p("normal again (every request sent from then on answered OK within %d ms): %.3f s after SIGCONT"
          " (%d later requests)" % (bound * 1000, last_bad - cont, len([r for r in after if r["sent"] > last_bad])))
    last_non_ok = max((r["answered"] for r in rows if r["answered"] is not None and r["class"] != "ok"),
                      default=None)
    if last_non_ok is not None:
        p("last answer other than OK: %.3f s after SIGCONT" % (last_non_ok - cont))
    p("pays: %d transactions, %d answered OK at last, never OK: %s"
      % (meta["pays"], meta["pays_ok"], meta["pays_never_ok"][:20]))


def main_money(a):
    """Orders of the run's transactions against the credits the core got."""
    credits = {}
    with open(a.credits) as f:
        for line in f:
            rec = json.loads(line)
            amt = round(float(rec.get("payment_incurrency", 0)))
            credits[amt] = credits.get(amt, 0) + 1
    orders = []
    with open(a.orders) as f:
        for line in f:
            oid, txn, amount, state = line.rstrip("\n").split("\t")
            orders.append((int(oid), txn, round(float(amount)), state))
    held, intents = {}, set()
    if os.path.exists(a.holds):
        for line in open(a.holds):
            parts = line.split()
            if len(parts) != 2:
                continue
            word, key = parts
            if word in ("unknown", "credited"):
                held[key] = word
            elif word == "written":
                held.pop(key, None)
            elif word.endswith("-intent"):
                intents.add((word.split("-")[0], key))
            elif word.endswith("-closed"):
                intents.discard((word.split("-")[0], key))
            if word in ("unknown", "credited"):
                intents.discard(("credit", key))
    errors = [l for l in open(a.log, errors="replace") if '"level":"error"' in l] if os.path.exists(a.log) else []
    named = set()
    for l in errors:
        named.update(re.findall(r"(?<![0-9])([0-9]+)(?![0-9])", l.split('"msg":"', 1)[-1]))
    txns = {}
    for o in orders:
        txns.setdefault(o[1], []).append(o)
    twice = {k: v for k, v in credits.items() if v > 1}
    states = {}
    for o in orders:
        states[o[3]] = states.get(o[3], 0) + 1
    success_no_credit = [o for o in orders if o[3] == "1" and o[2] not in credits]
    credited_not_done = [o for o in orders if o[2] in credits and o[3] != "1" and str(o[0]) not in held]
    waiting = [o for o in orders if o[3] == "2"]
    w_held = [o for o in waiting if str(o[0]) in held]
    w_named = [o for o in waiting if str(o[0]) in named]
    w_none = [o for o in waiting if str(o[0]) not in held and str(o[0]) not in named]
    print("money: %d orders of %d transactions (states %s); %d credits to the core for %d amounts"
          % (len(orders), len(txns), ", ".join("%s:%d" % kv for kv in sorted(states.items())),
             sum(credits.values()), len(credits)))
    print("  transactions with more than one order: %d; amounts credited more than once: %d %s"
          % (sum(1 for v in txns.values() if len(v) > 1), len(twice), sorted(twice.items())[:10]))
    print("  in success without a credit: %d; credited, not in success and not held: %d %s"
          % (len(success_no_credit), len(credited_not_done), credited_not_done[:5]))
    print("  in wait: %d (held %d, named in an Error line %d, neither %d %s); holds open %s; intents open %s;"
          " Error lines %d"
          % (len(waiting), len(w_held), len(w_named), len(w_none), w_none[:5], sorted(held.items())[:10],
             sorted(intents)[:10], len(errors)))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--port", type=int, required=True)
    r.add_argument("--db-pid", type=int, required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--warm", type=float, default=10)
    r.add_argument("--stall", type=float, default=40)
    r.add_argument("--after", type=float, default=20)
    r.add_argument("--settle", type=float, default=60)
    r.add_argument("--timeout", type=float, default=15, help="the server's db_statement_timeout")
    r.add_argument("--steady", type=int, default=64)
    r.add_argument("--steady-interval", type=float, default=0.02)
    r.add_argument("--open-interval", type=float, default=0.01)
    r.add_argument("--payers", type=int, default=4)
    r.add_argument("--pay-interval", type=float, default=0.05)
    r.add_argument("--request-timeout", type=float, default=90)
    rp = sub.add_parser("report")
    rp.add_argument("--out", required=True)
    m = sub.add_parser("money")
    m.add_argument("--credits", required=True, help="the core's credits, one JSON line each")
    m.add_argument("--orders", required=True, help="id, transaction_id, amount, state (tab-separated)")
    m.add_argument("--holds", required=True)
    m.add_argument("--log", required=True)
    a = ap.parse_args()
    if a.cmd == "run":
        asyncio.run(main_run(a))
    elif a.cmd == "report":
        main_report(a)
    else:
        main_money(a)


if __name__ == "__main__":
    main()
