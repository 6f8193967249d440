/*
 * Runs tree_program with a null seam and exits with its status.
 */
#include "tree_driver.h"

int main(int argc, char** argv) { return mmconv::tree_program(argc, argv); }
