// The SOAP agent protocol's request reader: the head and every method element
// decode exactly when the document reads, and the time stamps it parses are
// the instants it formats back.

#include <string>

#include "fuzz_target.hpp"
#include "agents/soap/envelope.hpp"

// Reads the input once as a request head and once as a plain XML document, and both must agree on
// whether it reads. Each known method is then looked up in the same bytes and its fields are
// checked.
FUZZ_TARGET(soap_envelope) {
    osmp::soap::Head head;
    std::string error;
    const bool ok = osmp::soap::DecodeHead(data, head, &error);
    xml::Element root;
    FUZZ_CHECK(ok == xml::Parse(data, root, nullptr));
    if (!ok) return;
    for (const char* method : {osmp::soap::kPerformTransaction, osmp::soap::kCheckTransaction,
                               osmp::soap::kCancelTransaction, osmp::soap::kGetStatement,
                               osmp::soap::kGetInformation}) {
        xml::Element m;
        FUZZ_CHECK(osmp::soap::DecodeMethod(data, method, m, &error));
        // A method the document lacks still decodes, and leaves the name empty.
        FUZZ_CHECK(m.name.empty() || m.name == method);
        if (head.method == method) FUZZ_CHECK(osmp::soap::ChildText(m, "username") == head.username);
        for (const char* key : {"clientid", "account"}) (void)osmp::soap::FirstParam(m, key);
        for (const char* field : {"transactionTime", "dateFrom", "dateTo"}) {
            int64_t nanos = 0;
            const std::string text = osmp::soap::ChildText(m, field);
            if (osmp::soap::ParseRFC3339(text, nanos)) {
                int64_t back = 0;
                FUZZ_CHECK(osmp::soap::ParseRFC3339(osmp::soap::FormatUTCNanos(nanos), back));
                // The formatted stamp holds the instant rounded down to a second, while integer
                // division rounds towards zero: -1500000000 gives -1 with a negative remainder, so
                // the expected second is -2.
                FUZZ_CHECK(back / 1000000000 == nanos / 1000000000 - (nanos % 1000000000 < 0 ? 1 : 0));
            }
        }
        (void)osmp::soap::Hundredths(static_cast<double>(osmp::soap::ChildText(m, "amount").size()));
    }
}
