// What a row of the central store cost: its cost_fen and tariff_version columns, filled from
// the row's own values (TYPE, the call-type word, CDPN, the start, the duration) by the
// site's tariff. The same for rows of outbox entries and of day-file lines.
#pragma once

#include "server/billing/call_rater.h"
#include "server/forward/store_rows.h"

namespace pelmora::forward {

// Sets the row's cost and the tariff's version:
//   - a TYPE the tariff does not charge (IN, FI, LO, CB, ...): 0;
//   - a charged call that a rule rates, or an internal line: what the tariff says (0 free);
//   - a charged call that no rule rates, or whose start or duration the row lacks: NULL.
// A combined call is rated by its whole duration (call_duration; NULL there: no cost), a
// segment and a workbook record by their own. The version is set on every row.
void AddCost(const billing::CallRater& rater, StoreRow* row);

}  // namespace pelmora::forward
