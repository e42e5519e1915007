#pragma once

// The query of a request that reads number fields by name (?fields=A,B&seconds=N), split and
// checked once for every endpoint that takes one.

#include "common/parsed.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace zavrix {

struct QueryOption {
    QString key;
    QString value;
};

// The query's items (key=value), empty ones skipped, to be read one by one so that a reason
// names the first fault.
QStringList queryItems(const QString& query);
// One item, key and value percent-decoded. One without "=" is refused with the words to mend
// it.
Parsed<QueryOption> readQueryOption(const QString& item);

// A fields value, names separated by commas: the number fields' (singles' and longs') indexes
// into kRecordFields in the order named, each once. `purpose` ends the refusal of a field of
// another kind ("... only singles and longs are plotted").
Parsed<std::vector<int>> parseNumberFieldList(const QString& names, const QString& purpose);

} // namespace zavrix
