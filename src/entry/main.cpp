/*
 * Hands the command line to vestrel_main, whose result becomes the process's exit status.
 */
#include "entry/vestrel.h"

int main(int argc, char **argv) { return vestrel_main(argc, argv); }
