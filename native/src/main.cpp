#include "lib.hpp"

int main() { vendrel::run(); }
