#pragma once

// Argument lists for tests, written as plain literals: the program builds with
// QT_NO_CAST_FROM_ASCII, so a bare "..." is no QString.

#include <QAnyStringView>
#include <QStringList>

#include <initializer_list>

namespace zavrix::test {

inline QStringList textList(std::initializer_list<QAnyStringView> items) {
    QStringList list;
    list.reserve(static_cast<qsizetype>(items.size()));
    for (const QAnyStringView item : items)
        list << item.toString();
    return list;
}

} // namespace zavrix::test
