/*
 * Builds the tree of routers that maps each path and method to its handler, and says for each
 * route where it runs and which middlewares stand before it. The root holds one API router, whose
 * children group the partner, callback, customer and captive-portal routes. Handlers that need the
 * ledger are wrapped with it as they are added. Customer routes go through CustomerRoutes, which
 * stamps each with a mark saying whether it acts or reads. Route options then choose between the
 * I/O loop and the workers, so a handler that begins to wait on something new may need different
 * options.
 */
#include "app/routes.hpp"

#include "http/client_address.hpp"
#include "log/redact.hpp"
#include "integrations/rentsoft/api.hpp"
#include "integrations/rentsoft/link.hpp"
#include "integrations/tv24/tv24.hpp"
#include "ledger/driver.hpp"
#include "log/log.hpp"
#include "payments/callbacks/chronopay.hpp"
#include "payments/callbacks/returns.hpp"
#include "payments/callbacks/rfi.hpp"
#include "payments/callbacks/robokassa.hpp"
#include "payments/callbacks/yandex_returns.hpp"
#include "payments/callbacks/tinkoff_notification.hpp"
#include "payments/callbacks/webmoney.hpp"
#include "payments/checker.hpp"
#include "agents/cbtj.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/common.hpp"
#include "agents/cyberplat.hpp"
#include "agents/eleksnet.hpp"
#include "agents/expresspay.hpp"
#include "agents/fsg.hpp"
#include "agents/kassiranet.hpp"
#include "agents/mkb_v2_1.hpp"
#include "agents/osmp_server/server.hpp"
#include "agents/qiwi.hpp"
#include "agents/qiwi_v2.hpp"
#include "agents/rncb.hpp"
#include "agents/sberbank.hpp"
#include "agents/sberbank_v1b.hpp"
#include "agents/sberbank_v3.hpp"
#include "agents/soap/soap.hpp"
#include "agents/universal_qiwi.hpp"
#include "payments/payments.hpp"
#include "portal/captive.hpp"
#include "portal/chat.hpp"
#include "portal/login.hpp"
#include "portal/oauth.hpp"
#include "portal/profile.hpp"
#include "session/session.hpp"
#include "portal/settings.hpp"
#include "portal/sms.hpp"
#include "stats/endpoints.hpp"

namespace app {

namespace {

const std::vector<std::string> GET{"GET"};
const std::vector<std::string> POST{"POST"};
const std::vector<std::string> PUT{"PUT"};
const std::vector<std::string> DELETE{"DELETE"};

// Routes that never wait on the database, the core or a provider (the
// middlewares included): they answer on the server's I/O thread.
const http::RouteOptions kOnLoop{http::kSmallBodyLimit, true, nullptr, {}};

// An agent route whose requests that the predicate picks (the checks, and the
// payments whose only other waits are made on workers) run as fibers on the
// I/O loop; the others on workers.
http::RouteOptions checksOnLoop(bool (*onLoop)(const http::Request&)) {
    // Sets the predicate alone and leaves the other options at their defaults. The parameter is a
    // plain function pointer, so a lambda passed here cannot capture anything.
    http::RouteOptions options;
    options.database_on_loop = onLoop;
    return options;
}

// A customer route whose every request waits on nothing but the database (and
// on work it hands to a worker): it runs as a fiber on the I/O loop, as the
// agents' checks do. Routes that call the core or a provider stay on workers.
const http::RouteOptions kDatabaseOnly = checksOnLoop([](const http::Request&) { return true; });

}  // namespace

// Registers a route marked as acting, together with the function that answers for a customer who
// is gone. Where the handler runs is a separate choice: most rows here keep the default options
// and run on workers, while rentsoft_url acts and still takes kDatabaseOnly.
void CustomerRoutes::Acts(std::string tmpl, std::vector<std::string> methods, http::Handler h, portal::Refusal refusal,
                          http::RouteOptions options) {
    // Overwrites any mark the caller put in options, so the kind of a route follows from the
    // method used to add it. The options are taken by value, which keeps shared constants such as
    // kDatabaseOnly unmarked.
    options.mark = portal::CustomerRoute{true, refusal};
    auth_.Handle(std::move(tmpl), std::move(methods), std::move(h), std::move(options));
}

// Registers a route marked as reading. Its mark holds a null refusal, because a read is served
// from the customer record of the log-in and has no refusal to give.
void CustomerRoutes::Reads(std::string tmpl, std::vector<std::string> methods, http::Handler h,
                           http::RouteOptions options) {
    options.mark = portal::CustomerRoute{false, nullptr};
    auth_.Handle(std::move(tmpl), std::move(methods), std::move(h), std::move(options));
}

void DummyRoute(http::Request&, http::Response& resp) {
    resp.status = 200;
    resp.body = "{}\n";
}

// Only logs: the response parameter is unnamed and stays untouched, so the status the client sees
// is decided outside this handler. The body passes through RedactBody before it reaches the log;
// keep that step if the line changes.
void NotFound(http::Request& req, http::Response&) {
    logging::Debug("Request error: not found, " + http::RequestForLog(req));
    logging::Debug("Body:" + logging::RedactBody(req.body));
}

// Logs the request without its body and, like NotFound, leaves the response alone.
void MethodNotAllowed(http::Request& req, http::Response&) {
    logging::Debug("Request error: not allowed, " + http::RequestForLog(req));
}

// The whole table, in the order routes are tried. Rows of parts not built
// yet are added at their place as those parts arrive. The handlers that move
// money or take its locks are bound to the ledger here (bound: http::With).
std::shared_ptr<http::Router> InitRouting(ledger::Ledger& ledger, const AuthRoutesHook& authHook) {
    // Turns a handler that also needs the ledger into one the router can hold. The lambda is gone
    // when InitRouting returns, but the handlers it made go on using the ledger, which is why the
    // ledger has to outlive the router.
    const auto bound = [&ledger](auto handler) { return http::With(ledger, handler); };
    auto root = std::make_shared<http::Router>();
    // Added at the root, so it stands before the whole tree, the kOnLoop routes included. It
    // therefore must not wait on the database, the core or a provider, or it would hold up the I/O
    // thread.
    root->Use(portal::BasicMiddleware);
    root->SetNotFound(NotFound, kOnLoop);
    root->SetMethodNotAllowed(MethodNotAllowed, kOnLoop);

    // Sub returns a reference into the tree owned by root, so these references are of use only
    // while root lives. Paths are written in full at each level, prefix included; a row moved to
    // another router needs its path changed too.
    http::Router& api = root->Sub("/customer_api");
    api.Handle("/customer_api/", GET, DummyRoute, kOnLoop);
    api.Handle("/customer_api/is_logged", GET, DummyRoute, kOnLoop);
    // This log-in runs as a fiber on the I/O loop because the database is all it waits on. The
    // three log-ins after it keep the default options and run on workers.
    api.Handle("/customer_api/login", POST, portal::Login, kDatabaseOnly);
    api.Handle("/customer_api/login_phone", POST, portal::LoginByPhone);
    api.Handle("/customer_api/captive_login", POST, portal::LoginCaptive);
    api.Handle("/customer_api/login_hotspot", POST, portal::LoginHotspot);
    api.Handle("/customer_api/phone_format", GET, portal::GetPhoneFormat, kDatabaseOnly);
    // Google sign-in
    portal::initOAUTH(api);

    http::Router& sms = api.Sub("/customer_api/sms");
    // SMS relay
    sms.Handle("/customer_api/sms/send_smsc", GET, portal::SendSMSC);

    // A sibling of the customer router, not a child: the origin, logging and live-customer
    // middlewares added further down do not stand before these partner routes.
    http::Router& integrations = api.Sub("/customer_api/integrations");
    // partner APIs
    integrations.Handle("/customer_api/integrations/rentsoft", POST, rentsoft::Rentsoft);
    integrations.Handle("/customer_api/integrations/24tv/auth", POST, tv24::AuthCustomer);
    integrations.Handle("/customer_api/integrations/24tv/packet", POST, tv24::Packet);
    integrations.Handle("/customer_api/integrations/24tv/cont", POST, tv24::Cont);
    integrations.Handle("/customer_api/integrations/24tv/delete_subscription", POST, tv24::DeleteSubscription);

    // Also outside the customer router, so a provider's call needs no customer session to reach
    // its handler. The handlers here are bound to the ledger and, having default options, run on
    // workers.
    http::Router& callbacks = api.Sub("/customer_api/callbacks");
    // provider returns and notifications, the immediate check
    callbacks.Handle("/customer_api/callbacks/robokassa", GET, bound(callbacks::Robokassa));
    callbacks.Handle("/customer_api/callbacks/tinkoff", GET, bound(callbacks::Tinkoff));
    // A separate path and handler from the GET route above: the two take different methods and
    // neither stands in for the other.
    callbacks.Handle("/customer_api/callbacks/tinkoff_notification", POST, bound(callbacks::TinkoffNotification));
    callbacks.Handle("/customer_api/callbacks/alfabank", GET, bound(callbacks::Alfabank));
    callbacks.Handle("/customer_api/callbacks/yandex", GET, bound(callbacks::Yandex));
    callbacks.Handle("/customer_api/callbacks/webmoney", GET, bound(callbacks::Webmoney));
    callbacks.Handle("/customer_api/callbacks/rfi", POST, bound(callbacks::RFI));
    // What an RFI return could not store on its order is kept, and stored later.
    ledger::KeptTransactions(ledger).StoreWith(callbacks::StoreKeptTransactionIDs);
    callbacks.Handle("/customer_api/callbacks/checkpayment", GET, bound(payments::CheckPaymentImmediately));
    callbacks.Handle("/customer_api/callbacks/yookassav3", GET, bound(callbacks::YouKassaV3));
    // Takes both methods with one handler. The agent route osmp/pscb further down shares the last
    // path segment but leads to a different handler, osmp::PSCBPush.
    callbacks.Handle("/customer_api/callbacks/pscb", {"GET", "POST"}, bound(callbacks::PSCB));
    callbacks.Handle("/customer_api/callbacks/psbank", GET, bound(callbacks::PSBank));
    callbacks.Handle("/customer_api/callbacks/bspb", GET, bound(callbacks::BSPB));
    callbacks.Handle("/customer_api/callbacks/chronopay", GET, bound(callbacks::ChronoPay));
    http::Router& osmp = callbacks.Sub("/customer_api/callbacks/osmp");
    // payment-agent protocols
    const http::RouteOptions document = osmp_server::AgentDocumentRoute();
    // Account checks told apart by the query run on the loop, and so do the
    // payments of the protocols that say command=pay; other payments run on
    // workers. The protocols that name the check only in the body (Eleksnet,
    // the SOAP members, CKassa) stay on workers whole.
    const http::RouteOptions commandCheckPay = checksOnLoop(osmp::IsCheckOrPayCommand);
    // Shared by the pscb, pscbec, unikassa and kassiranet rows, so a change to this predicate
    // moves requests between loop and workers for all four protocols.
    const http::RouteOptions kassaCheck = checksOnLoop(osmp::IsKassiraNetCheck);
    osmp.Handle("/customer_api/callbacks/osmp/qiwi", GET, bound(osmp::QiwiPush), commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/qiwiv2", GET, bound(osmp::QiwiV2Push), commandCheckPay);
    // The path variable lets one handler serve several payment systems. The rows with and without
    // the closing slash are separate routes, so a change to one has to be repeated in the other.
    osmp.Handle("/customer_api/callbacks/osmp/universal_qiwi/{PaymentSystemName}/", GET, bound(osmp::UniversalQiwiPush),
                commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/universal_qiwi/{PaymentSystemName}", GET, bound(osmp::UniversalQiwiPush),
                commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/fsg", GET, bound(osmp::FSGPush), commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/sberbank", GET, bound(osmp::SberbankPush), commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/sberbankv1b", GET, bound(osmp::SberbankV1Push), commandCheckPay);
    // Has a predicate of its own instead of commandCheckPay: the requests it picks run on the loop
    // and the rest, payments among them, go to workers. The CBTJ, Cyberplat and RNCB rows follow
    // the same pattern, each with its own check.
    osmp.Handle("/customer_api/callbacks/osmp/sberbankv3", GET, bound(osmp::SberbankV3Push),
                checksOnLoop(osmp::IsSberbankV3Check));
    osmp.Handle("/customer_api/callbacks/osmp/eleksnet", POST, bound(osmp::EleksnetPush));
    osmp.Handle("/customer_api/callbacks/osmp/pscb", GET, bound(osmp::PSCBPush), kassaCheck);
    osmp.Handle("/customer_api/callbacks/osmp/pscbec", GET, bound(osmp::PSCBECPush), kassaCheck);
    osmp.Handle("/customer_api/callbacks/osmp/commerzbanktajikistan", GET, bound(osmp::CBTJPush),
                checksOnLoop(osmp::IsCBTJCheck));
    // The options in document come from osmp_server rather than from this table. Six rows share
    // them: three for Uzpaynet, then payme, clickuz and capital_bank_uz.
    osmp.Handle("/customer_api/callbacks/osmp/uzpaynet", POST, bound(osmp::UzpaynetPush), document);
    osmp.Handle("/customer_api/callbacks/osmp/universal_uzpaynet/{PaymentSystemName}/", POST,
                bound(osmp::UniversalUzpaynetPush), document);
    osmp.Handle("/customer_api/callbacks/osmp/universal_uzpaynet/{PaymentSystemName}", POST,
                bound(osmp::UniversalUzpaynetPush), document);
    osmp.Handle("/customer_api/callbacks/osmp/unikassa", GET, bound(osmp::UnikassaPush), kassaCheck);
    osmp.Handle("/customer_api/callbacks/osmp/kassiranet", GET, bound(osmp::KassiraNetPush), kassaCheck);
    osmp.Handle("/customer_api/callbacks/osmp/payme", POST, bound(osmp::PaymePush), document);
    osmp.Handle("/customer_api/callbacks/osmp/clickuz", POST, bound(osmp::ClickUZPush), document);
    // Builds its own options instead of sharing document, because it hands AgentDocumentRoute a
    // function of its own, CKassaBodyTooLarge.
    osmp.Handle("/customer_api/callbacks/osmp/ckassa", POST, bound(osmp::CKassaPush),
                osmp_server::AgentDocumentRoute(osmp::CKassaBodyTooLarge));
    osmp.Handle("/customer_api/callbacks/osmp/cyberplat", GET, bound(osmp::CyberplatPush),
                checksOnLoop(osmp::IsCyberplatCheck));
    osmp.Handle("/customer_api/callbacks/osmp/expresspay", GET, bound(osmp::ExpressPayPush), commandCheckPay);
    osmp.Handle("/customer_api/callbacks/osmp/rncb", GET, bound(osmp::RNCBPush), checksOnLoop(osmp::IsRNCBCheck));
    osmp.Handle("/customer_api/callbacks/osmp/capital_bank_uz", POST, bound(osmp::CapitalBankUZPush), document);
    osmp.Handle("/customer_api/callbacks/osmp/mkbv2_1", GET, bound(osmp::MKBv21Push), commandCheckPay);

    // Middlewares added here cover the customer routes only. LiveCustomerMiddleware goes in
    // through UseWithRoute because its decision depends on the route: the mark left by Acts or
    // Reads tells it whether the customer must still be live and how to refuse. A route added to
    // authRouter directly would carry no such mark, so add rows through auth.
    http::Router& authRouter = api.Sub("/customer_api/auth");
    authRouter.Use(portal::OriginMiddleware);
    authRouter.Use(portal::LoggingMiddleware);
    authRouter.UseWithRoute(portal::LiveCustomerMiddleware);
    // Each row says whether it acts for the customer or reads.
    CustomerRoutes auth(authRouter);
    // Has its own refusal function, so that a customer who is gone gets an answer in the form this
    // route's client expects. Several rows below do the same, while plain account actions share
    // RefuseAccountAction.
    auth.Acts("/customer_api/auth/makepayment", POST, bound(payments::MakePayment), payments::RefuseMakePayment);
    auth.Reads("/customer_api/auth/is_prohibit_penny", GET, portal::GetIsProhibitPenny, kDatabaseOnly);
    auth.Reads("/customer_api/auth/min_payment", GET, portal::GetMinPayment, kDatabaseOnly);
    auth.Reads("/customer_api/auth/profile", GET, portal::GetProfile, kDatabaseOnly);
    // One path may carry both kinds: GET on profile reads and PUT acts, each row with its own mark
    // and options.
    auth.Acts("/customer_api/auth/profile", PUT, portal::PutProfile, portal::RefuseProfileEdit);
    auth.Reads("/customer_api/auth/total_bonus", GET, portal::GetTotalBonus, kDatabaseOnly);
    auth.Reads("/customer_api/auth/is_bonus_enabled", GET, portal::GetIsBonusEnabled, kDatabaseOnly);
    // A GET that is nevertheless marked as acting. The kind follows from what the handler does,
    // such as calling the core or a partner, and not from the HTTP method, so check the handler
    // before choosing Reads for a new GET.
    auth.Acts("/customer_api/auth/requiredpayment", GET, portal::GetRequiredPayment, portal::RefuseRequiredPayment);
    auth.Reads("/customer_api/auth/services", GET, portal::GetServices, kDatabaseOnly);
    auth.Acts("/customer_api/auth/turbomode", POST, portal::PostTurboMode, portal::RefuseAccountAction);
    auth.Reads("/customer_api/auth/settings", GET, portal::GetPaymentSystemsSettings, kDatabaseOnly);
    auth.Reads("/customer_api/auth/is_allowed_edit_profile", GET, portal::GetAllowEditProfileSettings, kDatabaseOnly);
    auth.Reads("/customer_api/auth/allowed_reports", GET, portal::GetShowReportsSettings, kDatabaseOnly);
    auth.Reads("/customer_api/auth/allowed_docs", GET, portal::GetShowDocsSettings, kDatabaseOnly);
    auth.Reads("/customer_api/auth/allowed_activating_card", GET, portal::GetAllowedActivatingCard, kDatabaseOnly);
    auth.Acts("/customer_api/auth/changeaccountintstatus", POST, portal::PostChangeAccountIntStatus,
              portal::RefuseAccountAction);
    auth.Reads("/customer_api/auth/movefunds", GET, portal::GetMoveFundsSettings, kDatabaseOnly);
    auth.Acts("/customer_api/auth/movefunds", POST, portal::PostMoveFunds, portal::RefuseAccountAction);
    // The one Reads row in this table without kDatabaseOnly, so it runs on a worker. Giving it
    // that option is right only if its handler waits on nothing but the database.
    auth.Reads("/customer_api/auth/switchtariffsettings", GET, portal::GetSwitchTariffSettings);
    auth.Acts("/customer_api/auth/tariffs", POST, portal::PostTariffs, portal::RefuseAccountAction);
    auth.Reads("/customer_api/auth/tariffs", GET, portal::GetTariffs, kDatabaseOnly);
    // A second path to the same handler as tariffs; a change in GetTariffs shows on both.
    auth.Reads("/customer_api/auth/switch_tariffs", GET, portal::GetTariffs, kDatabaseOnly);
    auth.Reads("/customer_api/auth/promisedpaymentsettings", GET, portal::GetPromisedPaymentsSettings, kDatabaseOnly);
    auth.Acts("/customer_api/auth/promisedpayment", POST, portal::PostPromisedPayment, portal::RefuseAccountAction);
    auth.Acts("/customer_api/auth/cardpayment", POST, portal::PostCardPayment, portal::RefuseCardPayment);
    auth.Acts("/customer_api/auth/voluntarysuspensionsettings", GET, portal::GetVoluntarySuspensionSettings,
              portal::RefuseSuspensionSettings);
    auth.Acts("/customer_api/auth/enablesuspend", POST, portal::PostSuspendAccount, portal::RefuseAccountAction);
    auth.Acts("/customer_api/auth/disablesuspend", POST, portal::PostResumeAccount, portal::RefuseAccountAction);
    // RefuseAsWithoutSession answers a customer who is gone in the same way as a request that has
    // no session. The rentsoft_url, chat, docs and download_doc rows use it too.
    auth.Acts("/customer_api/auth/servicelinks/slink_shaping", GET, portal::SlinkShaping,
              portal::RefuseAsWithoutSession);
    // statistics
    auth.Reads("/customer_api/auth/statistics", GET, stats::GetStatistics, kDatabaseOnly);
    auth.Reads("/customer_api/auth/block_statistics", GET, stats::GetBlockStatistics, kDatabaseOnly);
    auth.Reads("/customer_api/auth/sessions", GET, stats::GetSessionsStatistics, kDatabaseOnly);
    auth.Reads("/customer_api/auth/traffic", GET, stats::GetTrafficStatistics, kDatabaseOnly);
    auth.Reads("/customer_api/auth/full_statistics", GET, stats::GetFullStatistics, kDatabaseOnly);
    auth.Reads("/customer_api/auth/telephony", GET, stats::GetTelephony, kDatabaseOnly);
    // hotspot keep-alive
    auth.Acts("/customer_api/auth/keep_alive_hs_session", PUT, portal::KeepAliveSession, portal::RefuseKeepAlive);
    auth.Acts("/customer_api/auth/sir_connect_service", POST, portal::PostSIRConnectService,
              portal::RefuseAccountAction);
    auth.Reads("/customer_api/auth/is_allowed_sir_connect_service", GET, portal::GetSIRConnectService, kDatabaseOnly);
    auth.Reads("/customer_api/auth/independent_connect_services", GET, portal::GetIndependentConnectServices,
               kDatabaseOnly);
    // Shares its path with the GET row above and the DELETE row below; the two changing methods
    // need a live customer, the listing does not.
    auth.Acts("/customer_api/auth/independent_connect_services", POST, portal::PostIndependentConnectServices,
              portal::RefuseAccountAction);
    auth.Acts("/customer_api/auth/independent_connect_services", DELETE, portal::DeleteIndependentConnectServices,
              portal::RefuseAccountAction);
    // software-rental link
    auth.Acts("/customer_api/auth/rentsoft_url", GET, rentsoft::GetRentsoftURL, portal::RefuseAsWithoutSession,
              kDatabaseOnly);
    auth.Reads("/customer_api/auth/rentsoft_is_enabled", GET, rentsoft::GetRentsoftIsEnabled, kDatabaseOnly);
    // tech-support chat
    auth.Acts("/customer_api/auth/chat", {}, portal::PostChatMsg, portal::RefuseAsWithoutSession);
    auth.Reads("/customer_api/auth/chat_msgs", {}, portal::GetNewChatMsgs, kDatabaseOnly);
    auth.Reads("/customer_api/auth/chat_settings", GET, portal::GetChatSettings, kDatabaseOnly);
    auth.Acts("/customer_api/auth/docs", GET, portal::GetUserDocs, portal::RefuseAsWithoutSession);
    auth.Acts("/customer_api/auth/download_doc", GET, portal::DownloadDoc, portal::RefuseAsWithoutSession);
    auth.Reads("/customer_api/auth/allowed_24tv", GET, portal::GetIsEnabled24TV, kDatabaseOnly);
    auth.Acts("/customer_api/auth/24tv_subscriptions", GET, portal::Get24TVSubscriptions,
              portal::Refuse24TVSubscriptions);
    // Runs after the built-in rows, and routes are tried in order, so a hook cannot take over a
    // path and method already in the table. An empty hook tests false and is skipped; calling it
    // would throw. The hook gets a reference to the local auth object and must not keep it after
    // returning.
    if (authHook) authHook(auth);

    // Outside the customer router, so these routes can be reached before a customer has logged in.
    http::Router& captive = api.Sub("/customer_api/captive_portal");
    // captive portal
    captive.Handle("/customer_api/captive_portal/client_tariffs", GET, portal::GetTariffUserData);
    captive.Handle("/customer_api/captive_portal/register_client", POST, portal::PostAddClient);
    captive.Handle("/customer_api/captive_portal/client_login_action", {"PUT", "POST"}, portal::PutLoginClient);
    // One level deeper, but with no middleware of its own: it groups the paths and changes nothing
    // in how they are handled.
    http::Router& mikrotik = captive.Sub("/customer_api/captive_portal/mikrotik");
    mikrotik.Handle("/customer_api/captive_portal/mikrotik/register", POST, portal::PostAddClientMikrotik);
    mikrotik.Handle("/customer_api/captive_portal/mikrotik/login", {}, portal::LoginMikrotik);

    // chat push
    api.HandlePrefix("/customer_api/notify_ts_chat", GET, portal::NotifyChat);
    // Runs directly on the I/O thread, so GetConnectionsData has to answer without waiting. The
    // chat push route before it has default options and may wait on a worker.
    api.HandlePrefix("/customer_api/server_stat", GET, portal::GetConnectionsData, kOnLoop);
    return root;
}

}  // namespace app
