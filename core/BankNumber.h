#pragma once
#include <juce_core/juce_core.h>

#include <cmath>
#include <limits>

// Number conversions of the factory bank's JSON values. They follow the JSON value's own conversions
// (text is read as a number, true is 1, anything that is no number is 0) but never leave the target type:
// an integer field truncates toward zero and saturates at the int range, a float field that overflows
// becomes an infinity of its sign.
struct BankNumber
{
    static int toInt(const juce::var& v)
    {
        if (v.isInt())
            return (int) v;
        if (v.isInt64())
        {
            const juce::int64 x = (juce::int64) v;
            return (int) juce::jlimit<juce::int64>(std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), x);
        }
        return saturate(toDouble(v));
    }

    static float toFloat(const juce::var& v) { return narrow(toDouble(v)); }

    static double toDouble(const juce::var& v)
    {
        if (v.isString())
            return v.toString().getDoubleValue();
        return (double) v;
    }

    // A double truncated toward zero into the int range; NaN gives 0.
    static int saturate(double d)
    {
        if (std::isnan(d))
            return 0;
        if (d >= 2147483647.0)
            return std::numeric_limits<int>::max();
        if (d <= -2147483648.0)
            return std::numeric_limits<int>::min();
        return (int) d;
    }

    static float narrow(double d)
    {
        constexpr double top = (double) std::numeric_limits<float>::max();
        if (d > top)
            return std::numeric_limits<float>::infinity();
        if (d < -top)
            return -std::numeric_limits<float>::infinity();
        return (float) d;
    }

    // The value of a settings key of an object, or null when the key is absent. The names are compared as
    // text: making an Identifier of the key would take the framework's process-wide string-pool lock, which
    // processors loading the bank on several threads at once would queue on.
    static const juce::var* find(const juce::DynamicObject& settings, const char* key)
    {
        for (const auto& p : const_cast<juce::DynamicObject&>(settings).getProperties()) // read only
            if (p.name.toString() == key)
                return &p.value;
        return nullptr;
    }

    // A settings key of an object read as a float, or the default when the key is absent.
    static float property(const juce::DynamicObject& settings, const char* key, float defaultValue)
    {
        const juce::var* v = find(settings, key);
        return v != nullptr ? toFloat(*v) : defaultValue;
    }
};
