/*
 * Entry point: runs the application with its embedded UI table.
 */
#include "lib.hpp"

int main() { vendrel::run(vendrel::embedded_ui()); }
