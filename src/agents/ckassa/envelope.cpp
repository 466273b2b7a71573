// The CKassa envelope: the body unescaped, the request document decoded, the
// request signature checked, the act dispatched; the reply document and its
// signature.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_auth.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/ckassa/document.hpp"
#include "agents/qiwi_family.hpp"
#include "agents/xml_reply.hpp"
#include "http/basic_auth.hpp"
#include "log/redact.hpp"
#include "log/log.hpp"
#include "text/charset.hpp"
#include "text/md5.hpp"
#include "xml/reader.hpp"

namespace osmp {

namespace ckassa {

namespace {

// What the agent puts before the document; skipped unread.
constexpr size_t kPrefixLength = 7;

// Signing cuts requests and replies at these exact literals, so Serialize has to produce the
// params tags without a prefix, attributes or spaces.
constexpr std::string_view kParamsStart = "<params>";
constexpr std::string_view kParamsEnd = "</params>";

// Cuts a namespace prefix, so "a:params" counts as a params element in locateParams and makes the
// document fail there instead of being passed over.
std::string_view localName(std::string_view name) {
    const size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The slash is included so that the name in "<params/>" ends before it.
bool isNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

// Where the content of the document's one params element lies, found by the
// literal markers "<params>" and "</params>" and confirmed by walking the
// markup: the first marker must be the start tag, written exactly so, of the
// only params element, a child of the root, and the second its end tag; a
// marker inside a comment, CDATA, a processing instruction or an attribute
// value is not one. The document has been decoded before, so it is well-formed.
bool locateParams(std::string_view doc, size_t& begin, size_t& end) {
    // A quick refusal before the walk. These are only the first textual matches; the walk below
    // decides whether they are real tags.
    const size_t p = doc.find(kParamsStart), q = doc.find(kParamsEnd);
    if (p == std::string_view::npos || q == std::string_view::npos || q < p + kParamsStart.size()) return false;

    // depth is the number of elements open at the current position. The root starts at 0, so a
    // child of the root is recorded with paramsDepth 1.
    int depth = 0, paramsCount = 0, paramsDepth = -1;
    size_t startAt = std::string_view::npos, startTagEnd = 0, endAt = std::string_view::npos;
    bool paramsOpen = false;
    // Moves i just past the next occurrence of until, or returns false and leaves i alone when
    // there is none.
    auto skipTo = [&](size_t from, std::string_view until, size_t& i) {
        const size_t j = doc.find(until, from);
        if (j == std::string_view::npos) return false;
        i = j + until.size();
        return true;
    };

    // Each branch moves i past the whole construct it recognised, so a '<' inside a comment, CDATA
    // or a quoted value is not taken for a tag. The tests for "<!--" and "<![CDATA[" must come
    // before the one for "<!", which would match both.
    for (size_t i = 0; (i = doc.find('<', i)) != std::string_view::npos;) {
        const std::string_view rest = doc.substr(i);
        if (rest.substr(0, 4) == "<!--") {
            if (!skipTo(i + 4, "-->", i)) return false;
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (!skipTo(i + 9, "]]>", i)) return false;
        } else if (rest.substr(0, 2) == "<?") {
            if (!skipTo(i + 2, "?>", i)) return false;
        } else if (rest.substr(0, 2) == "<!") {
            // A document type declaration, with an internal subset perhaps.
            size_t j = i + 2;
            // A '>' ends the declaration only outside quotes and brackets. In "<!DOCTYPE r
            // [<!ELEMENT a ANY>]>" the first '>' is met with brackets at 1 and passed over; the
            // last one, with brackets back at 0, ends it.
            int brackets = 0;
            char quote = 0;
            for (; j < doc.size(); ++j) {
                const char c = doc[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '[') {
                    ++brackets;
                } else if (c == ']') {
                    --brackets;
                } else if (c == '>' && brackets <= 0) {
                    break;
                }
            }
            if (j >= doc.size()) return false;
            i = j + 1;
        } else if (rest.substr(0, 2) == "</") {
            size_t n = i + 2;
            while (n < doc.size() && !isNameEnd(doc[n])) ++n;
            const size_t close = doc.find('>', n);
            if (close == std::string_view::npos) return false;
            // The decrement comes before the comparison because paramsDepth was taken before the
            // start tag raised depth. A params element recorded at 1 raises depth to 2, and its
            // own end tag brings it back to 1, while end tags of nested elements stop at 2 or
            // more.
            --depth;
            if (paramsOpen && depth == paramsDepth) {
                paramsOpen = false;
                endAt = i;
            }
            i = close + 1;
        } else {
            size_t n = i + 1;
            while (n < doc.size() && !isNameEnd(doc[n])) ++n;
            const std::string_view name = doc.substr(i + 1, n - i - 1);
            size_t j = n;
            // An attribute value may contain '>', so the tag's end is looked for only outside
            // quotes.
            char quote = 0;
            for (; j < doc.size(); ++j) {
                const char c = doc[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= doc.size()) return false;
            // j is at least i + 1 here, so j - 1 is a valid index. A self-closing element does not
            // raise depth, since no end tag will lower it again.
            const bool selfClosing = doc[j - 1] == '/';
            if (localName(name) == "params") {
                // A second params element at any depth is refused, so the bytes that are signed
                // and the element that DecodeRequest reads cannot be two different ones.
                if (++paramsCount > 1) return false;
                startAt = i;
                startTagEnd = j + 1;
                paramsDepth = depth;
                paramsOpen = !selfClosing;
            }
            if (!selfClosing) ++depth;
            i = j + 1;
        }
    }
    // The walk and the literal search must agree on both tags. The startTagEnd test rejects a
    // start tag with attributes or spaces, and endAt is still npos if the element was never
    // closed, which cannot equal q.
    if (paramsCount != 1 || paramsDepth != 1 || startAt != p || startTagEnd != p + kParamsStart.size() || endAt != q)
        return false;
    // In a document that begins "<request><params>", p is 9 and the content starts at 17.
    begin = p + kParamsStart.size();
    end = q;
    return true;
}

// Changes only the letters A to Z, independent of the locale. It lets push accept a request sign
// written in upper-case hexadecimal.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Accepts a null parent so that DecodeRequest can pass on the result of looking up params
// untested; the fields then read as empty.
std::string ChildText(const xml::Element* parent, std::string_view name) {
    if (!parent) return {};
    const xml::Element* e = parent->Child(name);
    return e ? e->text : std::string();
}

// The reply is unsigned because admit sends it before the request's sign has been read, and in one
// case because there is no password.
void writeDisabled(http::Response& resp, const char* text) {
    CKassaResponse r;
    r.ErrCode = "99";
    r.ErrText = text;
    WriteReply(resp, r);
}

}  // namespace

// Hashes the document's bytes as they arrived, before any charset conversion, so the result does
// not depend on how the text decodes. Content "<act>1</act>" with password "P" is hashed as
// "<act>1</act>P".
std::string GetCkassaSign(std::string_view document, std::string_view password) {
    size_t begin = 0, end = 0;
    if (!locateParams(document, begin, end)) return {};
    std::string signedText(document.substr(begin, end - begin));
    signedText += password;
    return text::GetMD5Hash(signedText);
}

// If the markers are not found, only the request's sign and the password are hashed.
std::string SignCkassaResponse(std::string_view reply, std::string_view requestSign, std::string_view password) {
    std::string signedText;
    const size_t p = reply.find(kParamsStart), q = reply.find(kParamsEnd);
    if (p != std::string_view::npos && q != std::string_view::npos && q >= p + kParamsStart.size())
        signedText = reply.substr(p + kParamsStart.size(), q - p - kParamsStart.size());
    signedText += requestSign;
    signedText += password;
    return text::GetMD5Hash(signedText);
}

std::string Serialize(const CKassaResponse& r) {
    XmlElement params("params");
    params.Text("err_code", r.ErrCode).Text("err_text", r.ErrText);
    const std::pair<const char*, const std::string*> optional[] = {
        {"account", &r.Account}, {"client_name", &r.ClientName}, {"balance", &r.Balance}, {"reg_id", &r.RegID}};
    // err_code and err_text are written even when empty; these four are not. Their order is part
    // of the signed bytes.
    for (const auto& [name, value] : optional)
        if (!value->empty()) params.Text(name, *value);
    XmlElement response("response");
    response.Append(std::move(params));
    // The sign goes after params, not inside it, so adding it leaves the signed bytes as they
    // were.
    if (!r.Sign.empty()) response.Text("sign", r.Sign);
    return XmlString(response);
}

bool CharsetReader(std::string_view encoding, std::string_view body, std::string& utf8, std::string* error) {
    if (encoding == "windows-1251") return text::Win1251ToUtf8(body, utf8, error);
    if (error) *error = "unknown charset: " + std::string(encoding);
    return false;
}

// out is filled only after the parse succeeds, so on false it keeps what it held.
bool DecodeRequest(std::string_view document, Request& out, std::string* error) {
    xml::Element root;
    if (!xml::Parse(document, root, error, CharsetReader)) return false;
    const xml::Element* params = root.Child("params");
    out.Act = ChildText(params, "act");
    out.Account = ChildText(params, "account");
    out.Amount = ChildText(params, "pay_amount");
    out.PayID = ChildText(params, "pay_id");
    out.Sign = ChildText(&root, "sign");
    return true;
}

void WriteReply(http::Response& resp, const CKassaResponse& r) { resp.body += Serialize(r); }

void WriteSignedReply(http::Response& resp, CKassaResponse r, const std::string& requestSign,
                      const std::string& password) {
    // The record is serialised twice: once to compute the signature and once, with the sign set,
    // for the body. Both passes must write the same params content, or the agent's check of the
    // signature would fail.
    r.Sign.clear();
    r.Sign = SignCkassaResponse(Serialize(r), requestSign, password);
    WriteReply(resp, r);
}

namespace {

// The start of every request's handling: the declaration, then the entry's
// own refusals. The entry, with its password in *password, when the request
// goes on; none when it is answered.
std::shared_ptr<const core::PaymentSystem> admit(http::Request& req, http::Response& resp, std::string* password) {
    logging::Info("Got CKassa request");
    resp.status = 200;
    resp.headers.Set("Content-Type", std::string(kXmlContentType));
    // Set before any check, because WriteReply appends to it. Whichever step of push returns
    // early, the agent still gets status 200 and the declaration.
    resp.body = std::string(kXmlDeclaration) + "\n";

    const AgentEntry entry = LookUpAgentEntry(req, kName);
    if (entry.status != EntryStatus::Found) {
        writeDisabled(resp, entry.status == EntryStatus::Disabled ? "CKassa payments disabled"
                                                                  : EntryRefusal(entry.status));
        return nullptr;
    }
    *password = entry.ps->Find(kItemPassword);
    // Without a password no signature can be verified, so the agent is told the same as for a
    // disabled entry; only the log shows the difference.
    if (password->empty()) {
        logging::Error("Password does not set");
        writeDisabled(resp, "CKassa payments disabled");
        return nullptr;
    }
    // Returning the shared pointer keeps the settings alive while push and the operations use
    // them.
    return entry.ps;
}

// The request handling; a body above the route's limit is not read (logged
// there) and is answered as a body that cannot be read: the declaration
// alone, after the entry's own refusals (CKassaBodyTooLarge).
void push(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    std::string password;
    const std::shared_ptr<const core::PaymentSystem> ps = admit(req, resp, &password);
    // The refusal is already in the body at this point, so nothing may be added.
    if (!ps) return;

    bool unescaped = false;
    const std::string body = http::PercentDecode(req.body, true, &unescaped);
    // Failure is read from the flag, not from the text returned. From here to the decoding step, a
    // failure leaves the declaration as the whole reply.
    if (!unescaped) {
        logging::Error("Request body is not a valid URL-encoded value");
        return;
    }
    if (body.size() < kPrefixLength) {
        logging::Error("Request body is shorter than " + std::to_string(kPrefixLength) + " bytes");
        return;
    }
    // The prefix is cut after unescaping, so an escaped character counts as one byte of the seven:
    // "%3D" is one, not three. A body of exactly seven bytes leaves an empty document for
    // DecodeRequest.
    const std::string document = body.substr(kPrefixLength);

    Request request;
    std::string error;
    // Decoding has to come before the signature check, since locateParams relies on a well-formed
    // document.
    if (!DecodeRequest(document, request, &error)) {
        logging::Error("decode: " + logging::Bounded(error));
        return;
    }

    const std::string expected = GetCkassaSign(document, password);
    // An empty expected value means that no params content was located. Without this test, a
    // request with an empty sign would compare equal to it.
    if (expected.empty() || !http::ConstantTimeEquals(expected, asciiLower(request.Sign))) {
        logging::Error("Sign is not correct");
        CKassaResponse r;
        r.ErrCode = "13";
        r.ErrText = "Sign is not correct";
        // Sent unsigned, since the request has not been verified.
        WriteReply(resp, r);
        return;
    }

    // The act is compared as text, so "01" is not act 1 and ends in the refusal below. The
    // operations may rely on the signature having been checked by now.
    if (request.Act == "1") return CKassaCheck(resp, document, *ps, password);
    if (request.Act == "2") return CKassaPay(ledger, resp, document, *ps, password);
    if (request.Act == "4") return CKassaCheckPayment(ledger, resp, document, *ps, password);
    if (request.Act == "8") return CKassaRevokePayment(ledger, resp, document, *ps, password);
    CKassaResponse r;
    r.ErrCode = "29";
    r.ErrText = "Param ACT is not valid";
    // The request is verified by this point, so this refusal is signed, unlike those with codes 13
    // and 99.
    WriteSignedReply(resp, r, request.Sign, password);
}

}  // namespace

}  // namespace ckassa

void CKassaPush(ledger::Ledger& ledger, http::Request& req, http::Response& resp) { ckassa::push(ledger, req, resp); }

void CKassaBodyTooLarge(http::Request& req, http::Response& resp) {
    std::string password;
    // The result is dropped on purpose: if the entry is accepted, the declaration that admit wrote
    // is the whole reply, and no payment step is reached.
    ckassa::admit(req, resp, &password);
}

}  // namespace osmp
