#include "cmd/root.h"

int main(int argc, char** argv) { return velt::cmd::Execute(argc, argv); }
