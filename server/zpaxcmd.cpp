// Command-line entry (being built).
#include "zpaxcmd.h"

int exportCommand(int, char**) { return 24; }
void displaySyntax() {}
