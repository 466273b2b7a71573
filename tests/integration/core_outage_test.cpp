// A credit that never reached the core, seen from outside the real program:
// the core's port refuses connections (as while it restarts) when agents pay
// over a QIWI-family protocol, a text protocol, Cyberplat and a SOAP member.
// Each pay is answered as paid, held, and sent once, within seconds of the
// core's return, by whichever server may credit: the same one, one started
// again after a kill or a graceful stop, or a second one that took the lock
// over. A repeat is answered as paid throughout; a cancel before the return
// takes the held credit up, so that it is never sent. What the core refused or
// never answered (a 400 or 500, no reply, a gateway's 502 or 504) is posted
// once and never again.

#include "fakes/agent_failures.hpp"
#include "handover_fixture.hpp"

namespace {

using namespace handovertest;
using namespace std::chrono_literals;

// One protocol's payment of the amount under the agent's transaction n.
struct Protocol {
    std::string name, order;  // its entry, and the name its orders are stored under
    std::string method, type;
    std::function<std::string(int n, int amount)> target, body;
    std::string paid;    // part of the reply to a payment made
    std::string repeat;  // part of the reply to its repeat
};

std::string None(int, int) { return {}; }

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

const std::vector<Protocol>& Protocols() {
    static const std::vector<Protocol> all = {
        {"QIWI", "qiwi_push", "GET", "",
         [](int n, int amount) {
             return "/qiwi?command=pay&account=101&txn_id=Q" + std::to_string(n) + "&sum=" + std::to_string(amount);
         },
         None, "<result>0</result>", "<result>0</result>"},
        {"KassiraNet", "KassiraNet", "GET", "",
         [](int n, int amount) {
             return "/kassiranet?uact=payment&cid=101&duser=agent&dpass=" + std::string(agentfail::kSecret) +
                    "&sum=" + std::to_string(amount) + "&trans=" + std::to_string(n) + "&term=2";
         },
         None, "status=0", "Платеж уже существует"},
        {"Cyberplat", "Cyberplat", "GET", "",
         [](int n, int amount) {
             return "/cyberplat?action=payment&number=101&receipt=C" + std::to_string(n) +
                    "&amount=" + std::to_string(amount);
         },
         None, "<code>0</code>", "already exists"},
        {"Payme", "Payme", "POST", "text/xml", [](int, int) { return std::string("/payme"); },
         [](int n, int amount) { return soaptest::Perform("P" + std::to_string(n), std::to_string(amount * 100), "101"); },
         "<status>0</status>", "<status>201</status>"},
    };
    return all;
}

class CoreOutage : public Handover {
protected:
    void SetUp() override {
        Handover::SetUp();
        core.SetHandler([this](const FakeServer::Recorded& rec) {
            if (rec.path == kSettings) return fakes::Answer(200, json::Encode(agentfail::AgentFailureEntries()));
            if (rec.path != kPayments) return fakes::Answer(404, "");
            std::lock_guard<std::mutex> lock(answersMu);
            for (const auto& [amount, reply] : answers)
                if (Contains(rec.body, "\"payment_incurrency\":" + std::to_string(amount) + ",")) return reply;
            return fakes::Answer(200, "{}");
        });
    }

    // The core answers the credits of that amount so.
    void Answer(int amount, FakeServer::Reply reply) {
        std::lock_guard<std::mutex> lock(answersMu);
        answers[amount] = std::move(reply);
    }

    std::string PayBy(const Protocol& p, unsigned short port, int n, int amount) {
        return Send(port, p.method, p.target(n, amount), p.body(n, amount), p.type);
    }
    // The order of the protocol's payment (its key ends in the transaction).
    std::string OrderOf(const std::string& name, const std::string& keyEnd) {
        const auto rows = tdb.Query("SELECT id FROM payment_orders WHERE payment_system_name = '" + name +
                                    "' AND transaction_id LIKE '%" + keyEnd + "'");
        return rows.size() == 1 ? rows[0].at("id").value_or("") : "";
    }
    std::string RowOf(const std::string& table, const std::string& column, const std::string& id) {
        const auto rows = tdb.Query("SELECT " + column + " FROM " + table + " WHERE order_id = " + id);
        return rows.empty() ? "(none)" : rows[0].at(column).value_or("");
    }

    // Every protocol pays while the core is down: each is answered as paid
    // and its repeat too; its order waits, held not sent in the database and
    // recorded as not reached. The order ids, in the protocols' order.
    std::vector<std::string> PayWhileDown(Server& s, int n, int amount) {
        std::vector<std::string> ids;
        for (size_t i = 0; i < Protocols().size(); ++i) {
            const Protocol& p = Protocols()[i];
            SCOPED_TRACE(p.name);
            const int sum = amount + static_cast<int>(i);
            const std::string first = PayBy(p, s.port, n, sum);
            EXPECT_TRUE(Contains(first, p.paid)) << first << s.Log();
            const std::string again = PayBy(p, s.port, n, sum);
            EXPECT_TRUE(Contains(again, p.repeat)) << again;
            const std::string id = OrderOf(p.order, std::to_string(n) + (p.name == "KassiraNet" ? "2" : ""));
            EXPECT_FALSE(id.empty());
            EXPECT_EQ(StateOf(id), "2");
            EXPECT_EQ(RowOf("payment_orders_unsent", "claimed_by", id), "");
            EXPECT_EQ(RowOf("payment_orders_refused", "refusal", id), "not reached");
            EXPECT_TRUE(Contains(s.Log(), "Payment created but not sent to core, try after delay, order id: " + id +
                                              ", "))
                << s.Log();
            ids.push_back(id);
        }
        return ids;
    }
    // Once the core answers, each is credited once, and stays so.
    void ExpectSentOnce(const std::vector<std::string>& ids, int amount, const Server& s) {
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(Protocols()[i].name);
            EXPECT_TRUE(Eventually([&] { return StateOf(ids[i]) == "1"; }, 30s)) << s.Log();
            EXPECT_EQ(CoreGot(amount + static_cast<int>(i)), 1u);
        }
    }
    void ExpectRepeatsPaid(unsigned short port, int n, int amount) {
        for (size_t i = 0; i < Protocols().size(); ++i) {
            const Protocol& p = Protocols()[i];
            const std::string again = PayBy(p, port, n, amount + static_cast<int>(i));
            EXPECT_TRUE(Contains(again, p.repeat)) << p.name << ": " << again;
        }
    }
    // The orders were paid as far as the agents know: Verify checks them.
    void Paid(std::initializer_list<int> amounts) {
        std::lock_guard<std::mutex> lock(mu);
        for (int amount : amounts)
            for (size_t i = 0; i < Protocols().size(); ++i) paid.insert(amount + static_cast<int>(i) - kBase);
    }

    // What the core answers a credit it refuses (400, 500) or leaves
    // unanswered (no reply, a gateway's 502 or 504), and what an agent's own
    // pay so answered records.
    static std::vector<std::pair<FakeServer::Reply, std::string>> CoreFailures() {
        FakeServer::Reply hangUp;
        hangUp.close_without_reply = true;
        return {
            {fakes::Answer(400, "{\"error\":\"account locked\"}"), "refused"},
            {fakes::Answer(500, "{\"error\":\"down\"}"), "refused"},
            {hangUp, "no reply"},
            {fakes::Answer(502, "<html>Bad Gateway</html>"), "no reply"},
            {fakes::Answer(504, "<html>Gateway Time-out</html>"), "no reply"},
        };
    }

    std::mutex answersMu;
    std::map<int, FakeServer::Reply> answers;
};

// The core down, then back: every pay answered as paid is sent once within
// seconds, its repeats answered as paid before and after; a pass of the
// sender while the core is still down sends nothing and logs the order once.
TEST_F(CoreOutage, ACreditNotReachedIsSentOnceTheCoreAnswers) {
    Prepare(a, "outage");
    StartServing(a);
    core.Close();
    const std::vector<std::string> ids = PayWhileDown(a, 1, 300);
    std::this_thread::sleep_for(11s);  // two passes of the sender with the core still down
    EXPECT_TRUE(core.Requests(kPayments).empty());
    const std::string waiting = "Payment order credits held not sent wait for the core, which is not reached: ";
    EXPECT_EQ(Occurrences(a.Log(), waiting), 1u) << a.Log();
    for (const std::string& id : ids) EXPECT_EQ(StateOf(id), "2");
    ExpectRepeatsPaid(a.port, 1, 300);

    core.Reopen();
    ExpectSentOnce(ids, 300, a);
    for (const std::string& id : ids)
        EXPECT_TRUE(Contains(a.Log(), "Payment order credit held not sent is sent to core now: " + id)) << a.Log();
    ExpectRepeatsPaid(a.port, 1, 300);
    std::this_thread::sleep_for(6s);  // another pass: nothing more
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CoreGot(300 + static_cast<int>(i)), 1u);
    Stop(a);
    Paid({300});
    Verify({&a});
}

// Held across a kill and a start again, then a graceful stop and a start
// again, the core down throughout: sent once when it answers.
TEST_F(CoreOutage, AHeldCreditOutlivesAKillAndAGracefulStop) {
    Prepare(a, "outage_restart");
    StartServing(a);
    core.Close();
    const std::vector<std::string> ids = PayWhileDown(a, 2, 400);
    a.process->Kill();
    StartServing(a);
    Stop(a);
    StartServing(a);
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(core.Requests(kPayments).empty());
    core.Reopen();
    ExpectSentOnce(ids, 400, a);
    Stop(a);
    Paid({400});
    Verify({&a});
}

// The first server answers the pays and loses its lock to a second one while
// the core is down: the second sends them once the core answers, the first
// never does.
TEST_F(CoreOutage, AHeldCreditIsSentByTheServerThatTookTheLockOver) {
    Prepare(a, "outage_a");
    Prepare(b, "outage_b");
    StartServing(a);
    Launch(b);
    ASSERT_TRUE(Eventually([&] { return Contains(b.Log(), "is in use by another server (its instance lock"); }, 30s))
        << b.Log();
    core.Close();
    const std::vector<std::string> ids = PayWhileDown(a, 3, 500);
    KillLockSession();
    ASSERT_TRUE(testenv::WaitForPort(b.port, 60s)) << b.Log();
    ASSERT_TRUE(Eventually([&] { return Contains(a.Log(), "taken by another session"); }, 30s)) << a.Log();
    core.Reopen();
    ExpectSentOnce(ids, 500, b);
    for (const std::string& id : ids)
        EXPECT_TRUE(Contains(b.Log(), "Payment order credit held not sent is sent to core now: " + id)) << b.Log();
    // (The second server's list of payment systems was loaded while the core
    // was down: it serves no agent until the next load.)
    ExpectRepeatsPaid(a.port, 3, 500);
    Stop(a);
    Stop(b);
    Paid({500});
    Verify({&a, &b});
}

// A cancel before the core's return takes the held credit up: the order is
// canceled, the cancel answered so, and the credit never sent.
TEST_F(CoreOutage, ACancelBeforeTheReturnTakesTheHeldCreditUp) {
    struct Cancel {
        std::string protocol, method, type, target, body, ok;
    };
    const std::vector<Cancel> cancels = {
        {"Cyberplat", "GET", "", "/cyberplat?action=cancel&receipt=C4", "", "<code>0</code>"},
        {"Payme", "POST", "text/xml", "/payme", soaptest::Cancel("P4"), "<status>0</status>"},
    };
    Prepare(a, "outage_cancel");
    StartServing(a);
    core.Close();
    const std::vector<std::string> ids = PayWhileDown(a, 4, 600);
    for (const auto& c : cancels) {
        SCOPED_TRACE(c.protocol);
        const std::string reply = Send(a.port, c.method, c.target, c.body, c.type);
        EXPECT_TRUE(Contains(reply, c.ok)) << reply << a.Log();
        const std::string id = OrderOf(c.protocol, "4");
        EXPECT_EQ(StateOf(id), "3");
        EXPECT_EQ(RowOf("payment_orders_unsent", "claimed_by", id).rfind("cancel: ", 0), 0u);
    }
    core.Reopen();
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string& name = Protocols()[i].name;
        const bool canceled = name == "Cyberplat" || name == "Payme";
        SCOPED_TRACE(name);
        if (!canceled) {
            EXPECT_TRUE(Eventually([&] { return StateOf(ids[i]) == "1"; }, 30s)) << a.Log();
        }
    }
    std::this_thread::sleep_for(6s);  // a pass of the sender over what is left
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string& name = Protocols()[i].name;
        const bool canceled = name == "Cyberplat" || name == "Payme";
        EXPECT_EQ(CoreGot(600 + static_cast<int>(i)), canceled ? 0u : 1u) << name;
        EXPECT_EQ(StateOf(ids[i]), canceled ? "3" : "1") << name;
    }
    Stop(a);
    Verify({&a});
}

// The counterparts: what reached the core and was refused (400, 500) or
// left without an answer (no reply, a gateway's 502 or 504) is posted once,
// answered as paid, and never posted again, neither by the sender's passes
// nor by a start again.
TEST_F(CoreOutage, WhatTheCoreRefusedOrLeftUnansweredIsNeverPostedAgain) {
    struct Case {
        int amount;
        FakeServer::Reply reply;
        std::string refusal;
    };
    std::vector<Case> cases;
    for (const auto& [reply, refusal] : CoreFailures())
        cases.push_back({701 + static_cast<int>(cases.size()), reply, refusal});
    for (const auto& c : cases) Answer(c.amount, c.reply);
    Prepare(a, "outage_refused");
    StartServing(a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(Pay(a.port, c.amount - kBase), "0");
        const std::string id = OrderOf("qiwi_push", "h" + std::to_string(c.amount - kBase));
        EXPECT_EQ(StateOf(id), "2");
        EXPECT_EQ(RowOf("payment_orders_refused", "refusal", id), c.refusal);
        EXPECT_EQ(RowOf("payment_orders_unsent", "claimed_by", id), "(none)");
    }
    std::this_thread::sleep_for(6s);  // a pass of the sender
    Stop(a);
    StartServing(a);
    std::this_thread::sleep_for(6s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(Pay(a.port, c.amount - kBase), "0");
        EXPECT_EQ(CoreGot(c.amount), 1u);
    }
    Stop(a);
}

}  // namespace

namespace {

// The core's return, as agents and the sender meet it: a blip, a batch
// larger than one pass, a server started while the core was away, and the
// credits the core refuses or leaves unanswered once it is back.
class CoreReturn : public CoreOutage {
protected:
    // QIWI pays of transactions h<first>..h<first + n - 1> while the core is
    // down: each answered as paid and held; their order ids.
    std::vector<std::string> HeldPays(int first, int n) {
        std::vector<std::string> ids;
        for (int txn = first; txn < first + n; ++txn) {
            EXPECT_EQ(Pay(a.port, txn), "0") << a.Log();
            ids.push_back(OrderOf("qiwi_push", "h" + std::to_string(txn)));
            EXPECT_EQ(RowOf("payment_orders_unsent", "claimed_by", ids.back()), "");
            std::lock_guard<std::mutex> lock(mu);
            paid.insert(txn);
        }
        return ids;
    }
    // Credits held by a server gone for good, waiting in the database: n
    // orders of transactions h<first>...
    void HeldByAGoneServer(int first, int n) {
        std::string orders, unsent, refused;
        for (int txn = first; txn < first + n; ++txn) {
            const std::string id = std::to_string(100000 + txn);
            core::CorePayment payment;
            payment.AccountID = 101;
            payment.PaymentIncurrency = kBase + txn;
            payment.CurrencyID = 810;
            payment.Method = 1;
            payment.PaymentExtNumber = id;
            const std::string sep = txn == first ? "" : ", ";
            orders += sep + "(" + id + ", 'qiwi_push', 'h" + std::to_string(txn) + "', 101, " +
                      std::to_string(kBase + txn) + ", 810, 2)";
            unsent += sep + "(" + id + ", '" + core::HeldCredit(payment) + "', 'gone-host pid 1')";
            refused += sep + "(" + id + ", 'not reached')";
            std::lock_guard<std::mutex> lock(mu);
            paid.insert(txn);
        }
        tdb.Exec("INSERT INTO payment_orders (id, payment_system_name, transaction_id, personal_account_id, amount, "
                 "iso_currency_code, state) VALUES " + orders);
        tdb.Exec("INSERT INTO payment_orders_unsent (order_id, credit, held_by) VALUES " + unsent);
        tdb.Exec("INSERT INTO payment_orders_refused (order_id, refusal) VALUES " + refused);
    }
};

// For a few seconds after the outage the core's port takes connections and
// closes them at once: the sender's question before a pass meets it, so at
// most one held credit is left in doubt (named), and the others are sent
// once when the core answers.
TEST_F(CoreReturn, ABlipAsTheCoreComesBackLeavesAtMostOneCreditInDoubt) {
    Prepare(a, "return_blip");
    StartServing(a);
    core.Close();
    const std::vector<std::string> ids = HeldPays(1, 10);
    {
        SlammingPort blip(core.Port());
        std::this_thread::sleep_for(7s);  // a pass of the sender, at least, meets it
        EXPECT_GT(blip.Accepted(), 0u);
    }
    core.Reopen();
    size_t inDoubt = 0;
    for (const std::string& id : ids) {
        const auto settled = [&] {
            return StateOf(id) == "1" || RowOf("payment_orders_refused", "refusal", id) == "no reply";
        };
        EXPECT_TRUE(Eventually(settled, 30s)) << a.Log();
        inDoubt += StateOf(id) != "1";
    }
    EXPECT_LE(inDoubt, 1u) << a.Log();
    std::this_thread::sleep_for(6s);  // another pass: nothing more
    for (int txn = 1; txn <= 10; ++txn) {
        const std::string& id = ids[txn - 1];
        EXPECT_EQ(CoreGot(kBase + txn), StateOf(id) == "1" ? 1u : 0u) << id;
    }
    Stop(a);
    {
        // The one in doubt is not paid as far as Verify knows: it is named, never sent again.
        std::lock_guard<std::mutex> lock(mu);
        for (int txn = 1; txn <= 10; ++txn)
            if (StateOf(ids[txn - 1]) != "1") paid.erase(txn);
    }
    Verify({&a});
}

// More held credits than one pass sends: all are sent once after the core's
// return, each pass after a full batch followed at once, never a back-off
// pause. PORTAL_HELD_BURST sets how many (the time until the last one is
// printed).
TEST_F(CoreReturn, ABatchLargerThanOnePassIsSentWithoutABackOffPause) {
    const int n = std::stoi(testenv::Env("PORTAL_HELD_BURST", "450"));
    core.Close();
    HeldByAGoneServer(1, n);
    Prepare(a, "return_batch");
    StartServing(a);
    core.Reopen();
    const auto back = Clock::now();
    ASSERT_TRUE(Eventually([&] { return core.Requests(kPayments).size() >= static_cast<size_t>(n); }, 280s))
        << core.Requests(kPayments).size() << " sent";
    const auto last = Clock::now();
    std::cout << "[ handover ] " << n << " held credits sent, the last "
              << std::chrono::duration_cast<std::chrono::milliseconds>(last - back).count()
              << " ms after the core's return" << std::endl;
    EXPECT_TRUE(Eventually([&] {
        return tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE state = 1")[0]["n"] == std::to_string(n);
    }, 30s));
    const std::string log = a.Log();
    EXPECT_GE(Occurrences(log, "a full batch sent, the next pass begins at once"), static_cast<size_t>((n - 1) / 200))
        << log;
    EXPECT_EQ(Occurrences(log, "Held payment orders left for a later try"), 0u) << log;
    Stop(a);
    Verify({&a});
}

// A server started while the core is away has no settings: a repeat of a pay
// answered as paid before is answered the internal error (the agent asks
// again), never refused; within seconds of the core's return (its list is
// asked for again every few seconds, settings_reload_delay 0 as well) the
// repeats are answered as paid and new pays are paid.
TEST_F(CoreReturn, AServerStartedWhileTheCoreIsAwayServesWithinSecondsOfItsReturn) {
    Prepare(a, "return_settings");
    StartServing(a);
    for (size_t i = 0; i < Protocols().size(); ++i) {
        const Protocol& p = Protocols()[i];
        const std::string first = PayBy(p, a.port, 7, 900 + static_cast<int>(i));
        EXPECT_TRUE(Contains(first, p.paid)) << p.name << ": " << first;
    }
    Stop(a);
    core.Close();
    StartServing(a);
    for (size_t i = 0; i < Protocols().size(); ++i) {
        const Protocol& p = Protocols()[i];
        for (int n : {7, 8}) {  // a repeat of a paid pay, and a new pay
            const std::string reply = PayBy(p, a.port, n, (n == 7 ? 900 : 950) + static_cast<int>(i));
            EXPECT_FALSE(Contains(reply, "disabled") || Contains(reply, "отключена")) << p.name << ": " << reply;
            EXPECT_FALSE(Contains(reply, p.paid) && n == 8) << p.name << ": " << reply;
        }
    }
    EXPECT_TRUE(Contains(a.Log(), "answered the internal error: the payment-system settings are not loaded yet"))
        << a.Log();
    core.Reopen();
    for (size_t i = 0; i < Protocols().size(); ++i) {
        const Protocol& p = Protocols()[i];
        SCOPED_TRACE(p.name);
        const auto repeatPaid = [&] { return Contains(PayBy(p, a.port, 7, 900 + static_cast<int>(i)), p.repeat); };
        EXPECT_TRUE(Eventually(repeatPaid, 30s)) << a.Log();
        EXPECT_TRUE(Contains(PayBy(p, a.port, 8, 950 + static_cast<int>(i)), p.paid));
    }
    Stop(a);
    Paid({900, 950});
    Verify({&a});
}

// The counterparts, for held credits: once the core is back, one it refuses
// (400, 500) or leaves unanswered (no reply, a gateway's 502 or 504) is posted
// once and never again, neither by later passes nor after a start again; a
// silence ends the pass and the credits behind it go at the next one.
TEST_F(CoreReturn, AHeldCreditTheCoreRefusesOrLeavesUnansweredIsPostedOnce) {
    struct Case {
        int txn;
        FakeServer::Reply reply;
        std::string state;
    };
    std::vector<Case> cases;
    for (const auto& failure : CoreFailures())
        cases.push_back({801 + static_cast<int>(cases.size()), failure.first, "2"});
    cases.push_back({806, fakes::Answer(200, "{}"), "1"});
    for (const auto& c : cases) Answer(kBase + c.txn, c.reply);
    Prepare(a, "return_refused");
    StartServing(a);
    core.Close();
    const std::vector<std::string> ids = HeldPays(801, static_cast<int>(cases.size()));
    core.Reopen();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].txn);
        EXPECT_TRUE(Eventually([&] { return CoreGot(kBase + cases[i].txn) == 1; }, 60s)) << a.Log();
    }
    std::this_thread::sleep_for(6s);  // another pass
    Stop(a);
    StartServing(a);
    std::this_thread::sleep_for(6s);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.txn);
        EXPECT_EQ(CoreGot(kBase + c.txn), 1u);
        EXPECT_EQ(StateOf(ids[i]), c.state);
        // Refused or unanswered: left waiting (its not-reached row stands), named for the operator.
        if (c.state == "2") {
            EXPECT_EQ(RowOf("payment_orders_refused", "refusal", ids[i]), "not reached");
            EXPECT_TRUE(ErrorLineNames(a.Log(), std::stoll(ids[i]))) << ids[i];
        }
        EXPECT_EQ(Pay(a.port, c.txn), "0");  // its repeat: answered as paid
    }
    Stop(a);
}

}  // namespace
