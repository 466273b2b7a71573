#pragma once
// The in-memory list of payment-system settings, loaded from the core at
// start and on a period, and the lookups every part of the system uses.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/payment_system.hpp"

namespace core {

// The first entry of that name (byte for byte) whose "Enabled" is "yes" and
// whose group is 0 or one of userGroups; the empty entry (ID 0) when none.
// Never null; the entry stays as it was read while it is held, whatever later
// reloads bring.
std::shared_ptr<const PaymentSystem> GetPaymentSystem(const std::string& name, const std::vector<int64_t>& userGroups);
// The first entry of that id, enabled or not; false with
// "Payment system with id: <id> not found" when none.
bool GetPaymentSystemViaID(int64_t id, PaymentSystem& out, std::string* error);
PaymentSystems GetAllPaymentSystems();
// The whole list as it stands, shared rather than copied: it stays as it was
// read while it is held, whatever later reloads bring.
std::shared_ptr<const PaymentSystems> CurrentPaymentSystems();

// Whether a line about an entry of the list is due: true the first time since
// the list was last loaded (a reply of the core, or a list set by a test) that
// this line is asked for this entry (its id and name). A part that finds an
// item unusable where a request reads it so names it once per load, however
// many requests read it.
bool FirstReportOfLoad(const PaymentSystem& entry, std::string_view line);

// Starts the reloader task (called by Init).
void StartSettingsReloader();
// Waits up to `wait` for the reloader's first load to end, whether the core
// answered or not; true once it has (at once when no reloader was started).
bool WaitFirstSettingsLoad(std::chrono::milliseconds wait);
// One load from the core: GET /settings/payment_systems; on 200 the list is
// replaced as the reply says and a copy is sent on every reload channel.
// True when it loaded a list: a 200 whose body is a JSON list (null: the
// empty list); false when the core was not reached, answered another status,
// or a body that is no list (the list left as it was).
bool GetPaymentSystems();
// Whether a load of the list has ever succeeded in this process (or a test
// set one): until then an agent entry not found is no sign that it is
// disabled.
bool SettingsLoaded();

// Replaces the stored list (start-up tests and tools).
void SetPaymentSystemsForTests(PaymentSystems list);
// The length of the reload period's unit (a minute); tests shorten it.
void SetReloadUnitForTests(std::chrono::milliseconds unit);

}  // namespace core
