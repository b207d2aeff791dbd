// TavrikTools, the desktop token manager.
#include "app_main.h"

int main(int argc, char** argv) { return tavrik_main(argc, argv); }
