// The two pick lists of the form: the variable picker that Alt-V opens from the line editor
// (names of the open data file inserted into the text being edited) and the drop-down list of a
// Choice field. The picker's position survives from one opening to the next.
#pragma once

#include <cstdint>
#include <string>

#include "forms/forms_state.h"

namespace keldar {

// Inserts chosen variable names into text at cursor (a 1-based text position that moves with
// each insertion), never beyond max_length characters.
void PickVariable(std::string& text, int& cursor, int max_length);
void DrawVariableList();

void EditChoice(int x, int y, std::uint8_t first_item, std::uint8_t last_item, std::uint8_t& selected,
                std::uint8_t open_now);
// The open list of EditChoice; true when an item was chosen (selected then holds it).
bool OpenChoiceList(std::uint8_t first_item, std::uint8_t& selected);

}  // namespace keldar
