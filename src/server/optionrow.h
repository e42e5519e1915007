#pragma once

#include "common/parsed.h"

#include <QString>

#include <functional>
#include <utility>

namespace zavrix {

// One start option of a section: the start's own (the window, the refresh loop) or a
// channel's. The sections' rows make up the server's one option table, which offers each
// option on the command line (--name VALUE, or --name alone for a switch), as a key of the
// settings file (name=VALUE; a switch takes true or false there) and in --help. Options is
// what the section's rows gather while the settings file and the command line are read.
template <typename Options> struct OptionRow {
    QString name;
    QString valueName; // empty: a switch
    QString description;
    // Stores the value, or says why it is bad in words that complete "--name ..." or
    // "name ...". A switch set on the command line receives "true".
    std::function<Checked(const QString& value, Options& options)> apply;
    // Given more than once, each value adds to the ones before (on the command line; the
    // settings file takes one line with the values separated by commas).
    bool repeatable = false;
};

// The value in double quotes, as the options' reasons show what was given.
QString quotedValue(const QString& value);

// A switch's value: true or 1, false or 0 (either case).
Parsed<bool> readSwitch(const QString& value);

// Applies each item of a list separated by commas, without the blanks around it, in order;
// the first item that is refused ends it with its reason.
Checked forEachListItem(const QString& value,
                        const std::function<Checked(const QString& item)>& apply);

template <typename Options>
OptionRow<Options> switchRow(const QString& name, const QString& description,
                             bool Options::*member) {
    return {name, {}, description, [member](const QString& value, Options& options) {
                const Parsed<bool> on = readSwitch(value);
                if (!on)
                    return Checked::failure(on.reason());
                options.*member = *on;
                return accepted();
            }};
}

// An option that may be given more than once; apply adds each value to the ones before.
template <typename Options>
OptionRow<Options>
repeatableRow(const QString& name, const QString& valueName, const QString& description,
              std::function<Checked(const QString& value, Options& options)> apply) {
    OptionRow<Options> row{name, valueName, description, std::move(apply)};
    row.repeatable = true;
    return row;
}

} // namespace zavrix
