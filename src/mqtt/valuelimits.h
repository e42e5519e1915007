#pragma once

#include "common/parsed.h"
#include "flightdata/valuewatch.h"

#include <QString>

#include <map>
#include <vector>

namespace zavrix {

// How often and how finely the topics follow the values: deadbands per field, a rate for the
// whole tree and rates per field. Empty: every change of every value goes out at each tick.
struct ValueLimits {
    static constexpr int kMaxHz = 1000;

    int rateHz = 0;                 // every value at most this often; 0: no limit
    std::map<int, float> deadbands; // kRecordFields index -> deadband (singles only)
    std::map<int, int> rates;       // kRecordFields index -> Hz, over rateHz

    bool empty() const { return rateHz == 0 && deadbands.empty() && rates.empty(); }
    // Takes what `later` sets, over what this sets: the command line over the settings file.
    void merge(const ValueLimits& later);
    // The values the topics carry, in topic order: every scalar and text field, and each slot
    // of an array field (all kMaxRwrSlots of them; a layout with fewer lacks the rest), each
    // with its field's deadband and rate.
    std::vector<WatchedValue> watchedValues() const;
};

// "FIELD=VALUE", or several separated by commas ("KIAS=1,Pitch=0.001"): the deadband of a
// single field (or of every slot of a single array), 0 or more. Integers and texts have none.
Parsed<ValueLimits> parseDeadbands(const QString& text);
// "HZ" for every value, "FIELD=HZ" for one field, or several separated by commas
// ("10,KIAS=50"): whole numbers from 1 to kMaxHz.
Parsed<ValueLimits> parseRates(const QString& text);

} // namespace zavrix
