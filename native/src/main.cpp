#include "lib.hpp"

int main() { return vendrel::run(); }
