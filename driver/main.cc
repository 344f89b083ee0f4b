// twk: the program's entry point.
#include "driver/main_dlg.h"

int main(int argc, char** argv) { return ProgramMain(argc, argv); }
