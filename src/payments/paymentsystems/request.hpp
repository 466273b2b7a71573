#pragma once
// The requests of the provider modules to their providers, and the one
// encoder of query and form parameters they share.
//
// Every request function returns true with the complete reply body, whatever
// the reply's status: the caller decodes what came and judges it by its
// content. On failure it returns false with the reason, and the body is empty.
// The name is the provider's, used only in log lines. The address is logged
// without its query, where several providers carry credentials.
//
// Server certificates are always verified against the system's trusted roots,
// plus the roots of the file named by `payment_providers_ca_file` when it is
// set. Every request is bounded by `payment_providers_timeout` seconds
// (kDefaultProviderTimeoutSeconds when unset).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/payment_system.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace paymentsystems {

inline constexpr long kDefaultProviderTimeoutSeconds = 60;

// Keeps the providers' settings record (addresses, CA file, time-out, the
// front end's address) that each request reads; calling it again replaces it.
void Configure(const config::ProviderSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::ProviderSettings> CurrentSettings();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// GET through the process-wide shared client; no headers of its own.
bool DoGet(const std::string& name, const std::string& url, std::string& reply, std::string* error);
// POST with Content-Type "application/json" on a new client.
bool DoPost(const std::string& name, const std::string& url, const std::string& body, std::string& reply,
            std::string* error);
// POST with exactly the caller's headers, each set under the canonical form of
// its name (a later pair replaces an earlier one of the same name).
bool DoPostWithHeaders(const std::string& name, const std::string& url, const HeaderList& headers,
                       const std::string& body, std::string& reply, std::string* error);
// POST with Content-Type "application/xml" on a new client.
bool DoPostXML(const std::string& name, const std::string& url, const std::string& body, std::string& reply,
               std::string* error);
// As DoPostXML, presenting the client certificate of the two PEM files; they
// are read and checked to be a pair before anything is sent.
bool DoPostXMLWithCrt(const std::string& name, const std::string& url, const std::string& body,
                      const std::string& certFile, const std::string& keyFile, std::string& reply,
                      std::string* error);

// The time-out of one provider request in seconds, from payment_providers_timeout.
long ProviderTimeoutSeconds();

// A request to a provider on a new client: the extra trusted roots and the
// time-out above; no headers yet. For the providers that send their own.
http::ClientRequest ProviderRequest(const std::string& method, const std::string& url);

// The provider address that the entry's test mode chooses: the setting
// productionKey when "Test mode(yes,no)" is exactly "no", else testKey, without
// a trailing "/". False when that setting is empty, which Error "Config param
// '<key>' is not assigned" names once per load of the settings. production
// tells which one was taken.
bool ProviderEndpoint(const core::PaymentSystem& ps, const char* productionKey, const char* testKey,
                      std::string& out, bool* production = nullptr);

// A whole-number setting item; 0 when it is not one.
int64_t WholeOrZero(const std::string& text);

// Writes the customer's new order in `wait` for the entry: its id and type,
// orderName, the account and amount asked for, the entry's
// "Internal currency ID". False (an Error line naming the provider and the
// account) when it could not be stored: the provider is then never asked.
bool InsertWaitingOrder(const core::PaymentSystem& ps, const std::string& provider, const std::string& orderName,
                        int64_t account, double amount, db::PaymentOrder& order);

// The outcome of a customer or account-owner lookup. A database failure is
// never told as an account or customer that does not exist: a create step
// answers it with status 400 and kInternalErrorText, a status check keeps the
// order waiting.
using Lookup = db::Lookup;
inline constexpr const char* kInternalErrorText = "Internal error";

// Sorts a finder's outcome: Found; Missing (kErrNoRows: missingLine logged at
// Error, when not empty); Failed (any other error: failedLine, ": " and the
// error logged at Error).
Lookup SortLookup(bool found, const std::string& error, const std::string& missingLine,
                  const std::string& failedLine);

// The entry of that name for the session customer's groups (none without a
// session: only group 0).
core::PaymentSystem CustomerEntry(const http::Request& req, const std::string& name);

// The customer's payment request, decoded strictly; false, with the
// decoder's text logged at Error, when the body does not decode.
bool DecodeAcquireRequest(const std::string& body, dictionary::AcquireRequest& request);

// The settings entry an order was made under (its payment_system_type).
// False, with the lookup's error logged, when there is none.
bool EntryOfOrder(const db::PaymentOrder& order, core::PaymentSystem& ps);

// Answers the customer's payment start: the amount, our order id and the
// provider's payment page, as JSON with status 200. False (logged, nothing
// written) when the answer cannot be encoded.
bool WritePaymentPage(http::Response& resp, const dictionary::AcquireResponse& answer);

// A provider's JSON reply, decoded strictly; false, with the decoder's text
// logged at Error, when it does not decode.
template <class T>
bool DecodeJSONReply(const std::string& reply, T& out) {
    std::string error;
    if (json::Unmarshal(reply, out, json::Mode::Strict, &error)) return true;
    logging::Error(error);
    return false;
}

// A member of a provider's JSON reply read as json::Raw (of whatever type the
// provider writes it): a string's text, a number or boolean as written, an
// object or array as its JSON text; nullopt when the reply does not carry it
// (absent or null).
std::optional<std::string> RawMember(const json::Raw& member);

// A query component: letters, digits and "-", "_", ".", "~" kept, a blank as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string Encode(std::string_view value);

// An amount in hundredths as the providers take it: times 100, rounded to the
// nearest whole number (a half to the even one), written without decimals.
std::string MinorUnits(double amount);

// Builds "name=value&name=value..." in the order the parameters are added.
class Params {
public:
    // The value encoded with Encode.
    Params& Add(std::string_view name, std::string_view value);
    // The value inserted as it is.
    Params& AddAsIs(std::string_view name, std::string_view value);
    const std::string& String() const { return text_; }

private:
    void separate();
    std::string text_;
};

// Header name in canonical form ("content-type" -> "Content-Type"); a name
// holding a byte that no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The body of a JSON POST as the log shows it: the object's members sorted by
// name, one per line, no indentation, ": " after each name; credential members
// hidden. "null" for anything that is not a JSON object.
std::string NormalizedJsonForLog(std::string_view body);

}  // namespace paymentsystems
