// Command-line entry of the server library: decides from the command line whether the
// process runs the service, the console export server, or one export.
#pragma once

// The body of ZPA_ExportCommand. Returns a status: 0 for success, 1 for a syntax error
// found here, 23/24 for a command line that cannot be parsed, else the status of the step
// that failed.
int exportCommand(int argc, char** argv);
// Prints the usage text to standard output.
void displaySyntax();
