#pragma once
// How stored rows become values again, the same whichever database kept them: traces
// and runs are kept as their JSON text, changes as their kind and JSON data. The text is read
// after the database is let go (no lock or connection is held while parsing).

#include <string>
#include <vector>

#include "core/change_log.h"
#include "core/error.h"
#include "core/json.h"
#include "runs/record.h"

namespace storage {

// One stored trace's JSON form.
core::Result<core::OrderedJSON> ParseStoredTrace(const std::string& text);

// Stored traces as the JSON array the traces endpoint writes, in the given order.
core::Result<core::OrderedJSON> StoredTraceList(const std::vector<std::string>& texts);

// Fills each change's Data from the stored text at the same position.
core::Result<> FillStoredChanges(std::vector<core::Change>& changes, const std::vector<std::string>& texts);

// One stored run record (runs::ToStoredJSON's text).
core::Result<runs::Record> ParseStoredRun(const std::string& text);

// Stored run records, in the given order.
core::Result<std::vector<runs::Record>> ParseStoredRuns(const std::vector<std::string>& texts);

}  // namespace storage
