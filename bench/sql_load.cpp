// sql_load: the database limits of the QIWI check, the QIWI pay, the password
// log-in and the customer's profile. Runs the SQL statements that one request runs, straight through MariaDB
// Connector/C, from N threads with one connection each, for a fixed time, and
// prints the same summary line as the wrk scenarios of bench/run.sh:
//
//   BENCH requests=.. duration_us=.. p50_us=.. p99_us=.. max_us=.. connect=.. read=.. write=.. status=.. timeout=..
//
//   --mode check (default): the customer behind an account id with the
//     customer's groups, in one statement, every row read;
//   --mode pay: that, then the duplicate test of a new transaction id, the
//     order inserted with its key, and its state written after the credit
//     (the core's part is not run), each statement on its own (autocommit),
//     as the server runs them;
//   --mode login: the customer behind a login (userN) with the customer's
//     groups, in one statement, the typed password (pwN) compared with the
//     stored one as the server compares them (in constant time; the data set
//     stores clear text), then the customer's accounts;
//   --mode profile: the customer behind a user id with the groups, the
//     accounts, the periodic services of each account, then the tariffs.
//
// Each connection is set up as the server's pool sets up its own (TCP,
// utf8mb4 with utf8mb4_general_ci, strict session, statements prepared once).
//
//   sql_load --port P --database NAME --user U --threads N --seconds S --accounts A [--host H] [--mode M]
//            [--tag T]   (T: the prefix of the pay's transaction ids; A: customers 1..A are picked)
//
// The password comes from the environment variable BENCH_DB_PASS.

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The server's texts, so that the database plans them alike.
const char* kUserByAccount =
    "SELECT u.id, u.login, u.password, u.encrypted, u.full_name, u.actual_address, u.email, ua.id, g.user_id, "
    "g.group_id FROM users u INNER JOIN users_accounts ua ON ua.uid = u.id AND ua.account_id = ? AND "
    "ua.is_deleted = 0 LEFT JOIN users_groups_link g ON g.user_id = u.id WHERE u.is_deleted = 0";
const char* kDuplicate =
    "SELECT id, created, modified, deleted, payment_system_type, payment_system_name, transaction_id, "
    "transaction_time, personal_account_id, amount, iso_currency_code, state, extended_id "
    "FROM payment_orders WHERE transaction_id = ? AND payment_system_name = ?";
const char* kInsertOrder =
    "INSERT INTO payment_orders (created, modified, payment_system_name, personal_account_id, "
    "amount, iso_currency_code, state, payment_system_type, transaction_id, transaction_time) "
    "VALUES (UNIX_TIMESTAMP(), UNIX_TIMESTAMP(), ?, ?, ?, ?, ?, ?, ?, ?)";
const char* kWriteState =
    "UPDATE payment_orders SET modified = UNIX_TIMESTAMP(), state = ?, transaction_id = ?, "
    "transaction_time = ? WHERE id = ?";
const char* kOrderName = "qiwi_push";
// The password log-in's and the profile's.
const char* kUserByLogin =
    "SELECT u.id, u.login, u.password, u.encrypted, u.basic_account, u.email, u.full_name, u.mobile_telephone, "
    "u.actual_address, u.id, g.user_id, g.group_id FROM users u LEFT JOIN users_groups_link g ON g.user_id = u.id "
    "WHERE u.is_deleted = 0 AND u.login = ?";
const char* kUserByID =
    "SELECT u.id, u.login, u.password, u.full_name, u.encrypted, u.mobile_telephone, u.email, u.basic_account, "
    "u.is_juridical, u.actual_address, u.id, g.user_id, g.group_id FROM users u LEFT JOIN users_groups_link g "
    "ON g.user_id = u.id WHERE u.is_deleted = 0 AND u.id = ?";
const char* kAccounts =
    "SELECT a.balance, a.credit, a.int_status, a.vat_rate, a.external_id, a.block_id, ua.account_id, a.id "
    "FROM users_accounts ua LEFT JOIN accounts a ON a.id = ua.account_id AND a.is_deleted = 0 "
    "WHERE ua.is_deleted = 0 AND ua.uid = ?";
const char* kServices =
    "SELECT sd.id AS id, sd.service_name AS name, psd.cost AS cost, coalesce(psl.cost_coef, 1) AS cost_coef "
    "FROM service_links sl INNER JOIN services_data sd ON sd.id = sl.service_id "
    "INNER JOIN periodic_services_data psd ON psd.id = sl.service_id "
    "LEFT JOIN periodic_service_links psl ON psl.id = sl.id WHERE sl.is_deleted = 0 AND sl.account_id = ?";
const char* kTariffs =
    "SELECT t.id AS id, t.name AS name, atl.id AS tariff_link_id, t_next.name AS next_tariff_name, "
    "atl.account_id AS account_id FROM account_tariff_link atl INNER JOIN tariffs t ON atl.tariff_id = t.id "
    "INNER JOIN tariffs t_next ON atl.next_tariff_id = t_next.id "
    "INNER JOIN users_accounts ua ON ua.account_id = atl.account_id WHERE atl.is_deleted = 0 AND ua.uid = ?";

enum class Mode { Check, Pay, Login, Profile };

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::string database;
    std::string user;
    std::string password;
    int threads = 1;
    double seconds = 5;
    int64_t accounts = 1;
    Mode mode = Mode::Check;
    std::string tag = "sqlpay";
};

struct Worker {
    std::vector<uint32_t> latencies_us;
    uint64_t errors = 0;
    bool connected = false;
    std::string failure;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: sql_load --port P --database NAME --user U --threads N --seconds S --accounts A "
                 "[--host H] [--mode check|pay|login|profile] [--tag T]   (password in BENCH_DB_PASS)\n");
    return 2;
}

// A bound parameter: a BIGINT, a DOUBLE or text.
struct Arg {
    enum class Kind { Int, Double, Text } kind = Kind::Int;
    long long i = 0;
    double d = 0;
    std::string s;
    static Arg Int(long long v) { Arg a; a.i = v; return a; }
    static Arg Double(double v) { Arg a; a.kind = Kind::Double; a.d = v; return a; }
    static Arg Text(std::string v) { Arg a; a.kind = Kind::Text; a.s = std::move(v); return a; }
};

// One prepared statement with its result columns bound to fixed buffers.
class Statement {
public:
    bool Prepare(MYSQL* mysql, const char* sql, std::string& error) {
        stmt_ = mysql_stmt_init(mysql);
        if (stmt_ == nullptr) {
            error = "mysql_stmt_init failed";
            return false;
        }
        my_bool update_max_length = 1;
        mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
        if (mysql_stmt_prepare(stmt_, sql, std::strlen(sql)) != 0) {
            error = mysql_stmt_error(stmt_);
            return false;
        }
        MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
        unsigned columns = meta ? mysql_num_fields(meta) : 0;
        if (meta) mysql_free_result(meta);
        buffers_.assign(columns, std::vector<char>(2048));
        lengths_.assign(columns, 0);
        nulls_.assign(columns, 0);
        results_.assign(columns, MYSQL_BIND{});
        for (unsigned i = 0; i < columns; ++i) {
            results_[i].buffer_type = MYSQL_TYPE_STRING;
            results_[i].buffer = buffers_[i].data();
            results_[i].buffer_length = buffers_[i].size();
            results_[i].length = &lengths_[i];
            results_[i].is_null = &nulls_[i];
        }
        return true;
    }

    // Runs with the parameters; the first column of the first row (an id)
    // goes to *first when given, the rows read to *rowCount, the new row's id
    // to *insertID, the first row's columns as text to *firstRow, column
    // `each` of every row (an id) to *eachRow. False on any error.
    bool Run(std::vector<Arg> args, int64_t* first = nullptr, int* rowCount = nullptr, int64_t* insertID = nullptr,
             std::vector<std::string>* firstRow = nullptr, unsigned each = 0, std::vector<int64_t>* eachRow = nullptr) {
        args_ = std::move(args);
        params_.assign(args_.size(), MYSQL_BIND{});
        lengthsIn_.assign(args_.size(), 0);
        for (size_t i = 0; i < args_.size(); ++i) {
            MYSQL_BIND& b = params_[i];
            switch (args_[i].kind) {
                case Arg::Kind::Int:
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &args_[i].i;
                    break;
                case Arg::Kind::Double:
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &args_[i].d;
                    break;
                case Arg::Kind::Text:
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = args_[i].s.data();
                    b.buffer_length = args_[i].s.size();
                    lengthsIn_[i] = args_[i].s.size();
                    b.length = &lengthsIn_[i];
                    break;
            }
        }
        if (!params_.empty() && mysql_stmt_bind_param(stmt_, params_.data()) != 0) return false;
        if (mysql_stmt_execute(stmt_) != 0) return false;
        if (insertID != nullptr) *insertID = static_cast<int64_t>(mysql_stmt_insert_id(stmt_));
        if (results_.empty()) return true;
        if (mysql_stmt_store_result(stmt_) != 0) return false;
        if (mysql_stmt_bind_result(stmt_, results_.data()) != 0) return false;
        int rows = 0;
        if (eachRow != nullptr) eachRow->clear();
        auto text = [&](unsigned c) {
            return std::string(buffers_[c].data(), std::min<unsigned long>(lengths_[c], buffers_[c].size()));
        };
        for (;;) {
            int rc = mysql_stmt_fetch(stmt_);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return false;
            if (rows == 0 && first != nullptr && !nulls_[0]) *first = std::strtoll(text(0).c_str(), nullptr, 10);
            if (rows == 0 && firstRow != nullptr) {
                firstRow->clear();
                for (unsigned c = 0; c < results_.size(); ++c) firstRow->push_back(nulls_[c] ? std::string() : text(c));
            }
            if (eachRow != nullptr && each < results_.size() && !nulls_[each])
                eachRow->push_back(std::strtoll(text(each).c_str(), nullptr, 10));
            ++rows;
        }
        mysql_stmt_free_result(stmt_);
        if (rowCount != nullptr) *rowCount = rows;
        return true;
    }

    ~Statement() {
        if (stmt_ != nullptr) mysql_stmt_close(stmt_);
    }

private:
    MYSQL_STMT* stmt_ = nullptr;
    std::vector<Arg> args_;
    std::vector<MYSQL_BIND> params_;
    std::vector<unsigned long> lengthsIn_;
    std::vector<std::vector<char>> buffers_;
    std::vector<unsigned long> lengths_;
    std::vector<my_bool> nulls_;
    std::vector<MYSQL_BIND> results_;
};

// The typed password against the stored one, as the server compares them:
// equal lengths, then every byte, in constant time.
bool PasswordMatches(const std::string& stored, const std::string& typed) {
    if (stored.size() != typed.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < typed.size(); ++i)
        diff |= static_cast<unsigned char>(stored[i] ^ typed[i]);
    return diff == 0;
}

bool Simple(MYSQL* mysql, const char* sql, std::string& error) {
    if (mysql_real_query(mysql, sql, std::strlen(sql)) != 0) {
        error = mysql_error(mysql);
        return false;
    }
    if (MYSQL_RES* r = mysql_store_result(mysql)) mysql_free_result(r);
    return true;
}

void Run(const Options& o, int index, Worker& w, std::atomic<int>& ready, std::atomic<bool>& go,
         std::atomic<bool>& stop) {
    mysql_thread_init();
    MYSQL* mysql = mysql_init(nullptr);
    {
        Statement byAccount, duplicate, insert, writeState, byLogin, byID, accounts, services, tariffs;
        const bool pay = o.mode == Mode::Pay;
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (mysql_real_connect(mysql, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(),
                               o.port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
            w.failure = mysql_error(mysql);
        } else if (Simple(mysql, "SET NAMES utf8mb4 COLLATE utf8mb4_general_ci", w.failure) &&
                   Simple(mysql,
                          "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), "
                          "'STRICT_TRANS_TABLES')",
                          w.failure) &&
                   (o.mode == Mode::Login || o.mode == Mode::Profile ||
                    byAccount.Prepare(mysql, kUserByAccount, w.failure)) &&
                   (!pay || (duplicate.Prepare(mysql, kDuplicate, w.failure) &&
                             insert.Prepare(mysql, kInsertOrder, w.failure) &&
                             writeState.Prepare(mysql, kWriteState, w.failure))) &&
                   (o.mode != Mode::Login || (byLogin.Prepare(mysql, kUserByLogin, w.failure) &&
                                              accounts.Prepare(mysql, kAccounts, w.failure))) &&
                   (o.mode != Mode::Profile || (byID.Prepare(mysql, kUserByID, w.failure) &&
                                                accounts.Prepare(mysql, kAccounts, w.failure) &&
                                                services.Prepare(mysql, kServices, w.failure) &&
                                                tariffs.Prepare(mysql, kTariffs, w.failure)))) {
            w.connected = true;
        }
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (w.connected) {
            std::mt19937_64 rng(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1));
            std::uniform_int_distribution<int64_t> pick(1, o.accounts);
            w.latencies_us.reserve(1 << 16);
            uint64_t count = 0;
            std::vector<std::string> userRow;
            std::vector<int64_t> accountIDs;
            while (!stop.load(std::memory_order_relaxed)) {
                auto t0 = std::chrono::steady_clock::now();
                const int64_t account = pick(rng);
                int64_t userId = 0;
                int rows = 0;
                bool ok = false;
                if (o.mode == Mode::Login) {
                    // The password column is the third.
                    const std::string n = std::to_string(account);
                    ok = byLogin.Run({Arg::Text("user" + n)}, &userId, &rows, nullptr, &userRow) && rows > 0 &&
                         userRow.size() > 2 && PasswordMatches(userRow[2], "pw" + n) &&
                         accounts.Run({Arg::Int(userId)});
                } else if (o.mode == Mode::Profile) {
                    // The account's id is the accounts' seventh column.
                    ok = byID.Run({Arg::Int(account)}, &userId, &rows) && rows > 0 &&
                         accounts.Run({Arg::Int(userId)}, nullptr, nullptr, nullptr, nullptr, 6, &accountIDs);
                    for (size_t i = 0; ok && i < accountIDs.size(); ++i) ok = services.Run({Arg::Int(accountIDs[i])});
                    ok = ok && tariffs.Run({Arg::Int(userId)});
                } else {
                    ok = byAccount.Run({Arg::Int(account)}, &userId, &rows) && rows > 0;
                }
                if (ok && pay) {
                    const std::string key = o.tag + "-" + std::to_string(index) + "-" + std::to_string(++count);
                    int64_t orderID = 0;
                    int found = 0;
                    ok = duplicate.Run({Arg::Text(key), Arg::Text(kOrderName)}, nullptr, &found) && found == 0 &&
                         insert.Run({Arg::Text(kOrderName), Arg::Int(account), Arg::Double(10), Arg::Int(810),
                                     Arg::Int(2), Arg::Int(0), Arg::Text(key), Arg::Int(0)},
                                    nullptr, nullptr, &orderID) &&
                         writeState.Run({Arg::Int(1), Arg::Text(key), Arg::Int(0), Arg::Int(orderID)});
                }
                auto t1 = std::chrono::steady_clock::now();
                if (!ok) {
                    ++w.errors;
                    continue;
                }
                w.latencies_us.push_back(static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
            }
        }
    }
    mysql_close(mysql);
    mysql_thread_end();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        std::string v = argv[++i];
        if (a == "--host") o.host = v;
        else if (a == "--port") o.port = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        else if (a == "--database") o.database = v;
        else if (a == "--user") o.user = v;
        else if (a == "--threads") o.threads = std::atoi(v.c_str());
        else if (a == "--seconds") o.seconds = std::atof(v.c_str());
        else if (a == "--accounts") o.accounts = std::atoll(v.c_str());
        else if (a == "--mode" && v == "check") o.mode = Mode::Check;
        else if (a == "--mode" && v == "pay") o.mode = Mode::Pay;
        else if (a == "--mode" && v == "login") o.mode = Mode::Login;
        else if (a == "--mode" && v == "profile") o.mode = Mode::Profile;
        else if (a == "--tag") o.tag = v;
        else return Usage();
    }
    if (const char* p = std::getenv("BENCH_DB_PASS")) o.password = p;
    if (o.database.empty() || o.user.empty() || o.threads < 1 || o.seconds <= 0 || o.accounts < 1) return Usage();

    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "sql_load: mysql_library_init failed\n");
        return 1;
    }
    std::vector<Worker> workers(static_cast<size_t>(o.threads));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    for (int i = 0; i < o.threads; ++i) {
        threads.emplace_back(Run, std::cref(o), i, std::ref(workers[static_cast<size_t>(i)]), std::ref(ready),
                             std::ref(go), std::ref(stop));
    }
    while (ready.load() < o.threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto start = std::chrono::steady_clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop.store(true);
    auto end = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    mysql_library_end();

    std::vector<uint32_t> all;
    uint64_t errors = 0;
    uint64_t refused = 0;
    for (auto& w : workers) {
        if (!w.connected) {
            ++refused;
            std::fprintf(stderr, "sql_load: a connection failed: %s\n", w.failure.c_str());
        }
        errors += w.errors;
        all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
    }
    auto percentile = [&](double p) -> uint64_t {
        if (all.empty()) return 0;
        size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(all.size() - 1) + 0.5);
        std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
        return all[k];
    };
    uint64_t p50 = percentile(50);
    uint64_t p99 = percentile(99);
    uint64_t mx = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    auto duration_us = std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
    std::printf("BENCH requests=%zu duration_us=%lld p50_us=%llu p99_us=%llu max_us=%llu "
                "connect=%llu read=0 write=0 status=%llu timeout=0\n",
                all.size(), static_cast<long long>(duration_us), static_cast<unsigned long long>(p50),
                static_cast<unsigned long long>(p99), static_cast<unsigned long long>(mx),
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(errors));
    return refused == static_cast<uint64_t>(o.threads) ? 1 : 0;
}
