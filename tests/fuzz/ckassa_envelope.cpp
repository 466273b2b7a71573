// The CKassa request as the envelope reads it: the body unescaped, the
// 7-byte prefix skipped, the document decoded through the charset reader and
// its signature text located.

#include <string>

#include "fuzz_target.hpp"
#include "http/message.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/ckassa/document.hpp"

FUZZ_TARGET(ckassa_envelope) {
    // Half the inputs as the raw body, half as the document itself.
    std::string document;
    if (!data.empty() && (data[0] & 1)) {
        bool unescaped = false;
        const std::string body = http::PercentDecode(data.substr(1), true, &unescaped);
        if (!unescaped || body.size() < 7) return;
        document = body.substr(7);
    } else {
        document = std::string(data.substr(data.empty() ? 0 : 1));
    }
    osmp::ckassa::Request request;
    std::string error;
    if (!osmp::ckassa::DecodeRequest(document, request, &error)) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    const std::string sign = osmp::ckassa::GetCkassaSign(document, "secret");
    if (!sign.empty()) {
        FUZZ_CHECK(sign.size() == 32);
        FUZZ_CHECK(document.find("<params>") != std::string::npos && document.find("</params>") != std::string::npos);
    }
    osmp::ckassa::CKassaResponse reply;
    reply.ErrCode = request.Act;
    reply.ErrText = request.PayID;
    reply.Account = request.Account;
    const std::string serialized = osmp::ckassa::Serialize(reply);
    FUZZ_CHECK(osmp::ckassa::SignCkassaResponse(serialized, request.Sign, "secret").size() == 32);
    // The reply reads back with the values it was given.
    osmp::ckassa::Request back;
    FUZZ_CHECK(osmp::ckassa::DecodeRequest(serialized, back, &error));
    FUZZ_CHECK(back.Account == request.Account);
}
