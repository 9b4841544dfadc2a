// The web view's page: one HTML document with its style and script inside
// (it fetches nothing from elsewhere, so it works offline), and the report
// that is the same page with the records embedded in it.
//
// Every text of a record (source, computer, strings, description) reaches the
// page only as data: the script puts it into the document as text, never as
// markup, and embedded JSON cannot end the script element that holds it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "describe.h"
#include "records.h"

namespace exevt {

// JSON text made safe to stand inside a <script> element: '<', '>', '&',
// U+2028 and U+2029 written as \u escapes (they can only occur inside
// strings, where the escape means the same character).
std::string ScriptSafeJson(const std::string &json);

// A record as the JSON object --json writes for it (same field names).
std::string RecordJson(const Record &record, Describer &describer);

// The description of a record as the text viewer shows it.
Description DescribeRecord(const Record &record, Describer &describer);

// The report: the page with `records` embedded (as --json objects) and the
// script answering from them, so that the one file shows, filters, sorts and
// counts them without a server. `title` names the log.
void RenderHtmlReport(const std::vector<Record> &records, Describer &describer, const std::string &title,
                      std::ostream &out);

}  // namespace exevt
