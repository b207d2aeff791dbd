#pragma once
// The program's start-up: base path, edition settings, single-instance
// guard, style and main window. main() only calls it.
int tavrik_main(int argc, char** argv);
