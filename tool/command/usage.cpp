/*
 * The usage line, said with every mistake on the command line (and by
 * --help, with the rest of the help in command.cpp).
 */
#include "arguments.h"

const char equalize_usage[] =
    "[-gray] [-verbose] [-each | -smooth N | -stack] "
    "[-clahe [CxR] [-clip F]] [-strength F] [-count] "
    "[-rmap pgmfile | -rhist histfile] [-wmap pgmfile] [-whist histfile] "
    "[-output pnmfile] [pnmfile]";
