#include <cstdio>
int main() { std::puts("cvn-server " CVN_VERSION); }
