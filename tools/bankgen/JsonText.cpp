/*
 * Turns numbers, strings, lists and name/value pairs into JSON text; obj builds on str and num,
 * while arr joins items that must already be JSON text.
 */
#include "JsonText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace JsonText
{
std::string num(double v)
{
    char buf[64];
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 1e9)
    {
        // Negative zero is swapped for 0.0, since "%.0f" would print it as "-0".
        std::snprintf(buf, sizeof buf, "%.0f", v == 0.0 ? 0.0 : v);
        return buf;
    }
    const float f = (float) v;
    for (int digits = 1; digits <= 9; ++digits)
    {
        // 0.1 stops at one digit; nine digits are enough to bring back any finite float.
        std::snprintf(buf, sizeof buf, "%.*g", digits, (double) f);
        if ((float) std::strtod(buf, nullptr) == f)
            break;
    }
    return buf;
}

std::string str(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string arr(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + items[i];
    return out + "]";
}

std::string obj(const std::vector<std::pair<std::string, double>>& fields)
{
    std::string out = "{";
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i ? ", " : "") + str(fields[i].first) + ": " + num(fields[i].second);
    return out + "}";
}
}
