/*
 * Passes the command line to Execute; if that returns, main returns 0.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { velt::cmd::Execute(argc, argv); }
