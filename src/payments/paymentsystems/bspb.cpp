/*
 * Builds TKKPG XML requests, posts them to the bank with a client certificate, and turns the
 * replies into the outcome of a create step or a status check. Both paths share the endpoint, the
 * posting helper and the reply decoder. What links them is the order's transaction id: the create
 * step stores the bank's two ids there, and the status check splits them apart again to ask about
 * the same order. The entry points at the end build a new handler for each call and hand it to the
 * common payment code, which drives it.
 */
#include "payments/paymentsystems/bspb.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/addresses.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "payments/create.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/status.hpp"
#include "xml/reader.hpp"
#include "xml/writer.hpp"

namespace paymentsystems {

namespace {

// An item of the entry: one of those its list names (checked when built).
consteval const char* entryItem(std::string_view name) { return payments::Item(kBSPBNames, name); }

constexpr const char* kEntryName = kBSPBNames.entry;
constexpr const char* kOrderName = kBSPBNames.order;
constexpr const char* kRequestFailed = "BSPB request failed";
constexpr const char* kPath = "/Exec";
constexpr const char* kPort = "5443";

using Node = xml::XmlElement;

// Leaf makes an element that holds text, Parent one that holds children, so nested calls mirror
// the shape of the XML sent.
Node Leaf(std::string name, std::string text) { return Node(std::move(name), std::move(text)); }
Node Parent(std::string name, std::vector<Node> children) {
    Node node(std::move(name));
    node.children = std::move(children);
    return node;
}

// The declaration, a line feed and <TKKPG><Request>...</Request></TKKPG>.
std::string Document(std::vector<Node> request) {
    return xml::XmlDocument(Parent("TKKPG", {Parent("Request", std::move(request))}));
}

// The bank's reply, as far as it is read.
struct bspbReply {
    // "00" is the value both steps take as success; anything else, an empty text included, counts
    // as a refusal.
    std::string Status;
    std::string OrderID;
    std::string SessionID;
    std::string URL;
    std::string OrderStatus;
    std::optional<std::string> OrderIDCarried;  // OrderID, when the reply has the element
};

// A missing element and an empty one both give an empty string, so callers test empty() and need
// no null check.
std::string TextAt(const xml::Element& root, std::initializer_list<std::string_view> path) {
    const xml::Element* e = root.Path(path);
    return e ? e->text : std::string();
}

// Fails on malformed XML or a root other than TKKPG, leaving out untouched. Missing inner elements
// are no failure: they come out empty and the caller must judge them.
bool DecodeReply(const std::string& body, bspbReply& out, std::string* error) {
    xml::Element root;
    if (!xml::Parse(body, root, error)) return false;
    if (root.name != "TKKPG") {
        if (error) *error = "expected element type <TKKPG> but have <" + root.name + ">";
        return false;
    }
    out.Status = TextAt(root, {"Response", "Status"});
    out.OrderID = TextAt(root, {"Response", "Order", "OrderID"});
    out.SessionID = TextAt(root, {"Response", "Order", "SessionID"});
    out.URL = TextAt(root, {"Response", "Order", "URL"});
    out.OrderStatus = TextAt(root, {"Response", "Order", "OrderStatus"});
    // Keeps an absent OrderID apart from an empty one, which the plain string cannot do; Judge
    // passes this value to the paid check.
    if (root.Path({"Response", "Order", "OrderID"})) out.OrderIDCarried = out.OrderID;
    return true;
}

bool endpoint(const core::PaymentSystem& ps, std::string& out) {
    if (!ProviderEndpoint(ps, "bspb_api_url", "bspb_test_api_url", out)) return false;
    out = BSPBWithPort(out) + kPath;
    return true;
}

bool post(const core::PaymentSystem& ps, const std::string& url, const std::string& document, std::string& reply) {
    return DoPostXMLWithCrt(kEntryName, url, document, ps.Find(entryItem("Certificate file path")),
                            ps.Find(entryItem("Certificate private key file path")), reply, nullptr);
}

const payments::AcquirerTraits kTraits{kEntryName, kOrderName, "order id", payments::Refusal::Nothing,
                                       payments::Refusal::PaymentFailed, endpoint};

// Creates the bank's order; its order and session ids, joined by ",", become
// the order's transaction id. A refusal fails the order at once.
class BSPBStart : public payments::Acquirer {
public:
    BSPBStart() : Acquirer(kTraits) {}

    // Runs after the order has its id, since the return address carries it. On success it leaves
    // the transaction id and the payment page in p.
    payments::Step Start(payments::NewPayment& p) override {
        const core::PaymentSystem& ps = p.entry;
        const std::string returnUrl =
            portal::GetWebCustomerPortalAPIURL() + "/callbacks/bspb?OrderId=" + std::to_string(p.order.ID);
        const std::string document = Document({
            Leaf("Operation", "CreateOrder"),
            Leaf("Language", ps.Find(entryItem("Language"))),
            Parent("Order",
                   {
                       Leaf("Merchant", ps.Find(entryItem("Merchant code"))),
                       Leaf("OrderType", "Purchase"),
                       Leaf("Amount", MinorUnits(p.request.Amount)),
                       Leaf("Currency", ps.Find(entryItem("Currency for BSPB"))),
                       Leaf("Description", ps.Find(entryItem("Payment description"))),
                       Leaf("ApproveURL", returnUrl),
                       Leaf("CancelURL", returnUrl),
                       Leaf("DeclineURL", returnUrl),
                   }),
        });
        std::string reply, error;
        // Without a usable reply it is unknown whether the bank created the order, so this stop
        // does not ask for the order to be failed, unlike the refusal below.
        if (!post(ps, p.address, document, reply)) {
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed);
        }
        bspbReply created;
        if (!DecodeReply(reply, created, &error)) {
            logging::Error(error);
            return payments::Step::Stop(payments::Refusal::Nothing);
        }
        if (created.Status != "00" || created.OrderID.empty() || created.SessionID.empty()) {
            // A refusal, or a created order without the ids that the status
            // check needs: the order fails at once.
            logging::Error(kRequestFailed);
            return payments::Step::Stop(payments::Refusal::PaymentFailed).FailingOrder();
        }
        // Ids "77" and "AB" are stored as "77,AB". Ask cuts at the first comma, so the order id
        // must come first and the separator must stay the same in both places.
        p.transactionID = created.OrderID + "," + created.SessionID;
        p.answer.FormURL = created.URL + "?ORDERID=" + created.OrderID + "&SESSIONID=" + created.SessionID;
        return payments::Step::Go();
    }
};

// Asks the bank for the status of its order, by the order and session ids
// that the order's transaction id keeps.
class BSPBStatus : public payments::StatusCheck {
public:
    BSPBStatus() : StatusCheck(kTraits) {}

    // Unaskable means the order holds no ids to ask with; NoAnswer means a request was tried but
    // gave no readable reply.
    payments::Asked Ask(const payments::Inquiry& q) override {
        // An order without a transaction id is treated like one with an empty id: no comma is
        // found and the bank is not contacted.
        const std::string txid = q.order.TransactionID.value_or("");
        const size_t comma = txid.find(',');
        if (comma == std::string::npos) {
            logging::Error("Payment order " + std::to_string(q.order.ID) +
                           " has no BSPB order and session id, nothing to ask the bank");
            return payments::Asked::Unaskable;
        }
        bankOrderID_ = txid.substr(0, comma);
        // Takes the text between the first comma and the next, or the end. For "77,AB,x" the
        // commas are at 2 and 5, so 5 - 2 - 1 = 2 characters, "AB". With no second comma the count
        // is huge and substr stops at the end of the string.
        const std::string sessionID = txid.substr(comma + 1, txid.find(',', comma + 1) - comma - 1);
        const std::string document = Document({
            Leaf("Operation", "GetOrderStatus"),
            Leaf("Language", q.entry.Find(entryItem("Language"))),
            Leaf("SessionID", sessionID),
            Parent("Order",
                   {Leaf("Merchant", q.entry.Find(entryItem("Merchant code"))), Leaf("OrderID", bankOrderID_)}),
        });
        std::string reply, error;
        if (!post(q.entry, q.address, document, reply)) {
            logging::Error(kRequestFailed);
            return payments::Asked::NoAnswer;
        }
        if (!DecodeReply(reply, status_, &error)) {
            logging::Error(error);
            return payments::Asked::NoAnswer;
        }
        return payments::Asked::Answered;
    }

    // Reads what Ask stored in status_ and bankOrderID_, so it is meaningful only after Ask
    // returned Answered on the same object.
    payments::Verdict Judge(const payments::Inquiry& q) override {
        // Approval alone does not settle it: the reply's OrderID is also compared with the id that
        // was asked about.
        if (status_.Status == "00" && status_.OrderStatus == "APPROVED")
            return payments::PaidAnswer(kEntryName, q.order.ID)
                .Same("OrderID", status_.OrderIDCarried, bankOrderID_)
                .Paid();
        if (status_.Status != "00") return payments::Verdict::Failed;
        if (status_.OrderStatus == "CANCELED" || status_.OrderStatus == "DECLINED" ||
            status_.OrderStatus == "REFUNDED" || status_.OrderStatus == "ERROR")
            return payments::Verdict::Failed;
        // Any other order state, an unknown or empty one included, leaves the payment open for a
        // later check rather than failing it.
        return payments::Verdict::Waiting;
    }

private:
    std::string bankOrderID_;  // the bank's order the order was asked about
    bspbReply status_;
};

}  // namespace

std::string BSPBWithPort(const std::string& base) {
    const size_t scheme = base.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    size_t hostEnd = base.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = base.size();
    const std::string_view host(base.data() + hostStart, hostEnd - hostStart);
    // A port follows the last ":" unless that ":" lies inside an IPv6 literal.
    const size_t colon = host.rfind(':');
    // In "[::1]" the last colon (2) comes before the bracket (4), so a port is added; in "[::1]:9"
    // it comes after (5), so the address is returned unchanged.
    const size_t bracket = host.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) return base;
    return base.substr(0, hostEnd) + ":" + kPort + base.substr(hostEnd);
}

void BSPB(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body) {
    BSPBStart start;
    payments::StartPayment(ledger, start, req, resp, body);
}

// The checker is local to the call, so a reply kept for one order cannot reach the verdict on
// another.
db::OrderState BSPBCheckPay(db::PaymentOrder order, ledger::Transfer& credit) {
    BSPBStatus check;
    return payments::CheckPaymentStatus(order, check, credit);
}

}  // namespace paymentsystems
