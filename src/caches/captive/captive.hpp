#pragma once
// The in-memory view of hotspot customers and the watchdog that closes their
// idle sessions in the core.
//
// Two caches map a login to a shared HotSpotUser record: the hotspot-user
// cache (captiveUsers: every hotspot login, filled from the hotspot service
// links at start and by the hotspot log-ins; the watchdog scans it) and the
// registration-attempt cache (customerTryRegistry: customers who asked the
// captive portal for registration by SMS). Entries never expire and are never
// removed. One record may be held by both caches at once.
//
// The hotspot record lock guards the fields of every held record: change
// fields only while holding it, and copy a record under it (CopyRecord)
// before sending it to the core, so that no core call is made while it is held.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrent/expiring_map.hpp"
#include "core/hotspot.hpp"

namespace captive {

using Record = std::shared_ptr<core::HotSpotUser>;
using captiveUserCache = concurrent::ExpiringMap<Record>;
using customerTryRegisterCache = concurrent::ExpiringMap<Record>;

// Start of the process, before the command line is read: creates the
// hotspot-user cache, starts the watchdog, creates the registration-attempt
// cache. A second call does nothing.
void Init();

captiveUserCache& CaptiveUsers();
customerTryRegisterCache& CustomerTryRegistry();

// The process-wide hotspot record lock.
std::mutex& HotspotRecordLock();
// A copy of the record's fields, taken under the hotspot record lock.
core::HotSpotUser CopyRecord(const Record& record);

// Hotspot-user cache: the record held under login (null when none); store a
// record under its Login (replacing what that login held), without expiry;
// every record held.
Record GetCaptiveUser(const std::string& login);
void StoreCaptiveUser(const Record& record);
std::vector<Record> CaptiveUsersSnapshot();

// Registration-attempt cache: the same.
Record GetTryRegistry(const std::string& login);
void StoreTryRegistry(const Record& record);

// Stores the record under its Login only when the registration-attempt cache
// already holds that login.
void UpdTryRegistryCustomer(const Record& record);

// Once the database is up: a record (login and password, nothing else) per
// live hotspot service link. A failing read is logged at Error and leaves the
// cache as it is.
void FillCacheUsers();

// One pass of the watchdog at the pass time now: every record idle for the
// idle period or longer (whole Unix seconds) whose key and address are both
// set is closed in the core. The record stays cached.
void CheckIdleSessions(const core::Timestamp& now);

// The watchdog's body: a pass at once, then one per pass period, until
// StopWatchdog (the process itself never stops it).
void CheckKeepAliveSession();

// The periods: 60 seconds between passes and 90 seconds of idleness by
// default. Tests shorten them (before or while the watchdog runs).
void SetWatchdogPeriods(std::chrono::milliseconds pass, std::chrono::seconds idle);
// Starts the watchdog task unless it runs (Init does this).
void StartWatchdog();
// Stops the watchdog task and waits for it (tests; the end of the process).
void StopWatchdog();

}  // namespace captive
