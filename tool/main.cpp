/*
 * Hands the whole run to equalize_main and returns its exit status.
 */
#include "command.h"

int
main(int argc, char **argv)
{
	return equalize_main(argc, argv);
}
