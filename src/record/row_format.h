#pragma once
// The format of a delivery row in the record's file: the columns of the
// table deliveries, named once in row_format.cc, and the one place that
// reads a Row from them and binds a Row to them. The table in a new record's
// schema, the columns every query of rows selects and the statement that
// writes a row are built from that list, so that a new column is one entry
// there (and a migration of the file). Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sqlite.h"
#include "record/delivery_record.h"
#include "upload/delivery.h"

namespace velt::record {

// "CREATE TABLE deliveries(...) WITHOUT ROWID", as a new record holds it.
std::string DeliveriesTable();

// The columns a query of rows selects, for ReadRow ("dir_id, name, ...").
// A query's own columns follow them, from RowColumnCount() on.
std::string RowColumns();
int RowColumnCount();
// Fills `row`, but for its Dir, from the columns RowColumns of the row that
// `st` stands on.
void ReadRow(const platform::SqlStatement& st, Row& row);

// "INSERT OR REPLACE INTO deliveries(...) VALUES(?, ...)": writes a row,
// replacing the row of its name, once BindRow has bound it.
std::string PutRow();
// Binds `row`, of the directory whose id is `dirId`, to the parameters of
// PutRow; a row whose AtNs is 0 gets `nowNs`.
void BindRow(platform::SqlStatement& put, std::int64_t dirId, const Row& row,
             std::int64_t nowNs);

// The text a row keeps for `cause`.
std::string_view CauseText(upload::Delivery::Cause cause);

// Now on the real-time clock, in ns since the epoch: the record's times.
std::int64_t NowNs();

}  // namespace velt::record
