/*
 * Reads SQL text just far enough to learn which tables it creates and which writes it grants on
 * them. The text is first split into a flat list of words, which WrittenTablesOf walks by index:
 * once over the schema to build the table list, then over the grants to set flags on it. The
 * schema pass has to come first, because a grant only marks tables already listed.
 */
#include "db/written_tables.hpp"

#include <cctype>

namespace db {

namespace {

// The words of SQL text: names and keywords (a name in backquotes without
// them), string literals with their quotes, and every other character but
// white space on its own. Comments from "--" to the end of the line are left
// out.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (text.substr(i, 2) == "--") {
            const std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
        } else if (c == '`' || c == '\'' || c == '"') {
            const std::size_t end = text.find(c, i + 1);
            // A quote that is never closed takes the rest of the text as one word, and the loop
            // then ends.
            const std::size_t stop = end == std::string_view::npos ? text.size() : end;
            out.emplace_back(c == '`' ? text.substr(i + 1, stop - i - 1) : text.substr(i, stop + 1 - i));
            i = stop + 1;
        } else if (isWord(c)) {
            std::size_t end = i;
            while (end < text.size() && isWord(text[end])) ++end;
            out.emplace_back(text.substr(i, end - i));
            i = end;
        } else {
            out.emplace_back(1, c);
            ++i;
        }
    }
    return out;
}

// Only word is upper-cased, so keyword must be given in capitals.
bool is(const std::string& word, std::string_view keyword) {
    if (word.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
    return true;
}

}  // namespace

std::vector<WrittenTable> WrittenTablesOf(std::string_view schema, std::string_view grants) {
    std::vector<WrittenTable> tables;
    // CREATE TABLE [IF NOT EXISTS] [db.]name ( first_column ...
    const std::vector<std::string> s = words(schema);
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        if (!is(s[i], "CREATE") || !is(s[i + 1], "TABLE")) continue;
        std::size_t at = i + 2;
        if (at + 2 < s.size() && is(s[at], "IF") && is(s[at + 1], "NOT") && is(s[at + 2], "EXISTS")) at += 3;
        // Steps over the database name. In "CREATE TABLE IF NOT EXISTS d.t (id", at goes from 2 to
        // 5 and here to 7, the word "t", with "(" at 8 and "id" at 9.
        if (at + 2 < s.size() && s[at + 1] == ".") at += 2;
        if (at + 2 >= s.size() || s[at + 1] != "(") continue;
        WrittenTable table;
        table.name = s[at];
        table.column = s[at + 2];
        tables.push_back(std::move(table));
        i = at + 2;
    }
    // GRANT privilege [, privilege ...] ON [TABLE] [db.]name TO ...
    const std::vector<std::string> g = words(grants);
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (!is(g[i], "GRANT")) continue;
        bool insert = false, update = false, remove = false;
        std::size_t at = i + 1;
        // Stopping at ";" keeps a GRANT without ON from running into the next statement and taking
        // its privileges.
        for (; at < g.size() && !is(g[at], "ON") && g[at] != ";"; ++at) {
            insert = insert || is(g[at], "INSERT") || is(g[at], "ALL");
            update = update || is(g[at], "UPDATE") || is(g[at], "ALL");
            remove = remove || is(g[at], "DELETE") || is(g[at], "ALL");
        }
        if (at + 1 >= g.size() || !is(g[at], "ON")) continue;
        ++at;
        if (at + 1 < g.size() && is(g[at], "TABLE")) ++at;
        if (at + 2 < g.size() && g[at + 1] == ".") at += 2;
        for (WrittenTable& table : tables) {
            if (table.name != g[at]) continue;
            // Flags only accumulate, so several GRANT statements on one table add up. Names are
            // compared with case, unlike the keywords.
            table.insert = table.insert || insert;
            table.update = table.update || update;
            table.remove = table.remove || remove;
        }
        i = at;
    }
    return tables;
}

const std::vector<WrittenTable>& WrittenTables() {
    // Parsed once, on the first call; the reference stays valid until the program exits.
    static const std::vector<WrittenTable> tables = WrittenTablesOf(kSchemaSql, kGrantsSql);
    return tables;
}

}  // namespace db
