// The commands of tabulon, one file each.
#pragma once

namespace tabulon {

int ImportCommand(int argc, char** argv);  // tabulon import FILE.csv OUT [options]
int BrowseCommand(int argc, char** argv);  // tabulon browse [FILE]
int RunCommand(int argc, char** argv);     // tabulon run DATAFILE --x NAMES --y NAMES [options]
int LinkCommand(int argc, char** argv);    // tabulon link ... (writes the link file only)

}  // namespace tabulon
