#pragma once
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Builds the text of "rack.json" with a fixed number format, so the same bank gives the same bytes: whole
// numbers without a fraction, every other number in the shortest form that reads back as the same float.
namespace JsonText
{
std::string num(double v);
std::string str(const std::string& s);
std::string arr(const std::vector<std::string>& items);
std::string obj(const std::vector<std::pair<std::string, double>>& fields);
}
