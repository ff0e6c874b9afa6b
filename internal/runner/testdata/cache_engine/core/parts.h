/*
 * Declares four functions, each defined in its own source file.
 */
#pragma once

#include <string>

std::string PartOne();
std::string PartTwo();
std::string PartThree();
std::string PartFour();
