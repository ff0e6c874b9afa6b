/*
 * Prints the results of four functions from parts.h on one comma-separated line.
 */
#include <iostream>

#include "parts.h"

int main() {
  std::cout << PartOne() << ", " << PartTwo() << ", " << PartThree() << ", " << PartFour() << "\n";
  return 0;
}
