// Stand-in until the importers land.
#include "data/readers.h"

namespace keldar {

void ReadTextDictionary() {}
void ReadDbaseDictionary() {}
void ReadDbaseBlock() {}
void ReadWorksheetDictionary() {}
void ReadWorksheetBlock() {}

}  // namespace keldar
