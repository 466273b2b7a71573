#include "payments/payments.hpp"

#include "common/strconv.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace payments {

void Init() {
    int64_t delay = 0;
    std::string error;
    if (!common::ParseInt(config::Get("payment_orders_checker_delay"), delay, &error)) {
        logging::Error("Error in init payments module: " + error);
        return;
    }
    if (delay == 0) {
        logging::Debug("Payment orders checker turned off");
        return;
    }
    logging::Debug("Payment orders checker started");
}

}  // namespace payments
