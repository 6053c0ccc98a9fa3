// The editors of the form's fields that change one value in place on the screen, built on the
// line editor (dialog/line_editor.h). Every editor reports how it was left in LastKey (a
// character code, or the scan code of an extended key) and ExitRequested (Esc).
#pragma once

#include <cstdint>
#include <string>

#include "forms/forms_state.h"

namespace keldar {

// Module initialisation: gives the line editor the form's click handler, the help page of the
// current field (F1) and the variable picker (Alt-V).
void InitForms();

void EditToggle(int x, int y, std::uint8_t& state, std::uint8_t toggle_pair);
void EditInteger(std::int16_t& value, std::int16_t min, std::int16_t max, int x, int y);
void EditReal(double& value, std::uint8_t decimals, std::uint8_t width, int x, int y, double min, double max);
std::string RealFieldText(double value, int width, int decimals);

}  // namespace keldar
