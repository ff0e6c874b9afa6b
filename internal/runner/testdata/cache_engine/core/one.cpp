/*
 * Appends its own word to the shared greeting: "shared one".
 */
#include "parts.h"
#include "shared.h"

std::string PartOne() { return SharedGreeting() + " one"; }
