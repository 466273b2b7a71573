#pragma once
// What a server has begun with money, where the next server sees it.
//
// The instance lock decides who may begin a credit or a reversal, not what
// was begun: a server that loses the lock (its session killed, the database
// restarted) may still have an order's insert, a credit or a reversal in
// flight, known only to its own process and its own host's hold file. Two
// tables carry what the next holder must see:
//
// - `payment_orders_fence`, one row: its generation is raised by every
//   taking of the instance lock, on the lock's own session, before the taker
//   begins anything. Every write that begins money (an agent's order insert,
//   a begun row below) names the generation its server took the lock at and
//   reads the row in share mode in the same statement or transaction: it is
//   carried out before a later taking raises it (which waits for it), or
//   matches nothing after. So a late write of a server that lost the lock never
//   makes a second order nor begins a credit the new holder cannot see.
// - `payment_orders_begun`: one row per credit or reversal of an order that
//   a server began, written (fenced) before it leaves for the core and
//   removed once its outcome left nothing moved (refused, not reached). A
//   row of another server run stands for money that may have moved: that
//   move is not begun again by anyone; the order is held as of unknown
//   outcome until its state moves on (the outcome written late, or settled
//   by hand). Once the state moved on (a credit's order no longer waits, a
//   reversal's is no longer credited) the row has said all it had to, and is
//   removed in bulk by the held-orders writer.
//
// A process that never took the instance lock (tools, tests of the parts)
// has generation 0 and writes unfenced.

#include <cstdint>
#include <string>
#include <vector>

namespace db {

// This server as the rows it writes name it: its host and pid.
const std::string& ServerName();

// The generation of the fence this process took the instance lock at last;
// 0 when it never took it. Kept when the lock is lost: a write it sends
// after another server took the lock matches nothing.
int64_t FenceGeneration();
void SetFenceGeneration(int64_t generation);

// The statement that raises the fence (one row, id 1) for a taking by
// `heldBy`, and the one that reads the generation it made
// (LAST_INSERT_ID()), both on the lock's session.
std::string RaiseFenceStatement(const std::string& quotedHeldBy);
inline constexpr const char* kFenceGenerationStatement = "SELECT LAST_INSERT_ID()";

// The fence's text in a statement that begins money: a FROM clause reading
// the fence row at this process's generation, in share mode. Empty when
// unfenced (generation 0).
inline constexpr const char* kFencedFrom =
    " FROM payment_orders_fence WHERE id = 1 AND generation = ? LOCK IN SHARE MODE";

// The fence's generation, read in share mode by a transaction that begins
// money: a later raise waits for that transaction's end.
inline constexpr const char* kFenceRead = "SELECT generation FROM payment_orders_fence WHERE id = 1 LOCK IN SHARE MODE";

// The error of a fenced write that matched nothing.
inline constexpr const char* kErrFenced =
    "the instance lock was taken again since this server took it (by another server, or by this one after it was "
    "lost): nothing written";

// The error of an order's insert fenced so (InsertKeyedPaymentOrder).
inline constexpr const char* kErrFencedInsert =
    "Payment order not stored: the instance lock was taken again since this server took it: nothing written";

// The kinds of a begun row.
inline constexpr const char* kBegunCredit = "credit";
inline constexpr const char* kBegunReversal = "reversal";
inline constexpr const char* kBegunCharge = "charge";  // a card charged for the order (a recurrent payment)

enum class Begun {
    Ours,     // written now (or by an earlier try of this run): this run may send it
    Fenced,   // another server took the instance lock: nothing written, nothing may be sent
    Another,  // a row of another server run stands: that move may have left
    Failed,   // the database failed: nothing may be sent
};
// Writes the begun row of the order's move for this run (`by`, a text naming
// the server run), fenced. Another gives who began it in *other.
Begun BeginMove(int64_t orderID, const char* kind, const std::string& by, std::string* other, std::string* error);

// Removes this run's begun row of the order's move (its outcome moved
// nothing). False with the error when the database failed.
bool EndMove(int64_t orderID, const char* kind, const std::string& by, std::string* error);

// The begun rows of other server runs than `by`, at least `seconds` old,
// whose order still stands as it did when they were begun (a credit's
// waits, a reversal's is credited): money that may have moved there, with
// no outcome recorded. False with the error when the database failed.
struct BegunMove {
    int64_t orderID = 0;
    std::string kind;
    std::string by;
};
bool OpenMovesOfOthers(const std::string& by, int64_t seconds, std::vector<BegunMove>& out, std::string* error);

// Removes the begun rows whose order's state has moved on (a credit's order
// no longer waits, a reversal's is no longer credited) or is gone. The rows
// removed in *removed. False with the error when the database failed.
bool EndSettledMoves(int64_t* removed, std::string* error);

}  // namespace db
