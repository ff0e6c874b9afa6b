// Included by one.cpp and two.cpp only.
#pragma once

#include <string>

inline std::string SharedGreeting() { return "shared"; }
