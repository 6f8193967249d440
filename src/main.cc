/*
 * Hands the arguments to main_program, whose result becomes the exit status.
 */
#include "driver.h"

int main(int argc, char** argv) { return mmconv::main_program(argc, argv); }
