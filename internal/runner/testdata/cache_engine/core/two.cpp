/*
 * Appends its own word to the shared greeting: "shared two".
 */
#include "parts.h"
#include "shared.h"

std::string PartTwo() { return SharedGreeting() + " two"; }
